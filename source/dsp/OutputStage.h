#pragma once

#include "StereoSpace.h"

#include <juce_audio_basics/juce_audio_basics.h>

// Last stage of the chain: the stereo space blended onto the dry signal by
// the smoothed wet amount spaceMix, then the soft limiter, which the block
// frame switches off while every knob is at zero.
class OutputStage
{
public:
    void prepare (double sampleRate);
    void setDamping (float age) noexcept;
    // The wet amount in [0, 0.8]; spaceMix ramps to it over 50 ms, a step per sample.
    void setMix (float target) noexcept;
    void setLimiting (bool on) noexcept;
    // Channels 0 and 1 at most, whatever the count. The space runs at every
    // mix, and on silence without channels, so that a tail that fades in
    // already holds the recent signal.
    void process (float* const* channels, int numChannels, int numSamples) noexcept;
    // process on channels stageChannels has counted: numChannels of them (0 to 2).
    template <int numChannels>
    void processChannels (float* const* channels, int numSamples) noexcept;

    // The limiter alone: a soft knee at 0.89 reaching 1, on channels 0 and 1 at most.
    static void limit (float* const* channels, int numChannels, int numSamples) noexcept;

private:
    template <typename>
    friend struct OutputStageView; // the tests' and benchmarks' view of the state

    // Whether a sample it wrote lies past the limiter's knee.
    template <int numChannels>
    bool mixSpace (float* left, float* right, int numSamples) noexcept;
    // One chunk of mixSpace, clearing the lanes of `within` (a lane mask) where a sample lies past the knee.
    template <int numChannels, typename Mask>
    void mixChunk (float* left, float* right, int count, Mask& within) noexcept;

    static constexpr int chunk = 64; // frames the space takes at a time

    StereoSpace space;
    juce::SmoothedValue<float> spaceMix; // the space's wet amount
    bool limiting = true;
};
