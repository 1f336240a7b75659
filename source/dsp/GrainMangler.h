#pragma once

#include "Primitives.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cstdint>
#include <vector>

// Tempo-synced grains mixed back onto the signal: a pitched pair playing the
// recent past an octave up and a repeat pair replaying it from one to 2.6
// grain lengths back. Each pair crossfades under squared-sine windows half a
// grain apart. The GRAIN knob picks the grain length and, smoothed, the wet amount.
class GrainMangler
{
public:
    // Grain lengths in beats; the last entry is never selected.
    static constexpr std::array<float, 8> stepBeats { 0.5f, 0.375f, 0.25f, 0.1875f, 0.125f, 0.08333f, 0.0625f, 0.0f };

    void prepare (double rate);
    void setTempo (double samplesPerBeat) noexcept;
    void setAmount (float grain) noexcept;
    void processFrame (float* frame, int numChannels) noexcept;
    // processFrame on numFrames successive frames of channelData[0] and,
    // with two channels, channelData[1], in place.
    void process (float* const* channelData, int numChannels, int numFrames) noexcept;
    // process on channels stageChannels has counted: `channels` of them (0 to 2).
    template <int channels>
    void processChannels (float* const* channelData, int numFrames) noexcept;

    // Index into stepBeats chosen by an unsmoothed GRAIN fraction.
    static int stepIndexFor (float grain) noexcept;
    // Grain length in samples for a beat fraction at the current beat length and rate.
    int stepFor (float beats) const noexcept;

private:
    template <typename>
    friend struct GrainManglerView; // the tests' and benchmarks' view of the state

    double sampleRate = 44100.0;
    int bufferLength = 0;
    int bufferMask = 0;
    int writeIndex = 0;
    int maxStep = 4096;
    int step = 2048;
    float beatSamples = 22050.0f;
    std::vector<float> recordFrames; // the input, both channels interleaved (stereoring)
    // Kept in lanes between blocks, channel c's filters in lane c (lanes 2
    // and 3 idle) and grain n's phase and offset in lane n; prepare sets them.
    OnePoleLanes wetLowpass = inBothLanes<OnePoleLanes> (OnePole {});
    DcBlockerLanes outputDc = inBothLanes<DcBlockerLanes> (DcBlocker {});
    FloatLanes grainPhase { 0.0f, 0.5f, 0.0f, 0.5f };
    FloatLanes grainOffset {};
    std::uint64_t seed = 4711;
    juce::SmoothedValue<float> amount;
};
