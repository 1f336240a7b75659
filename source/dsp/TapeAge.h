#pragma once

#include "Primitives.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cstdint>
#include <vector>

// Fourth stage of the chain: a worn tape machine. Each channel runs through a
// short line whose read point wobbles with wow, two flutters and a slow random
// drift; the level dips with the wow, and an asymmetric soft clip with
// loudness make-up and a darkening low-pass follow. At an age of exactly 0
// the stage is a plain 4-sample delay, which is part of the reported latency.
class TapeAge
{
public:
    // Hz, entry 3c + k: channel c's wow, flutter 1 and flutter 2.
    static constexpr std::array<float, 6> rate { 0.19f, 4.9f, 7.3f, 0.23f, 5.7f, 8.1f };

    // The delay at age 0, and the read point's least distance behind the write point at any age.
    static constexpr int latencySamples() noexcept { return 4; }

    void prepare (double newSampleRate);
    void setAge (float amount) noexcept;
    // Channels 0 and 1 at most, whatever the count.
    void process (float* const* channels, int numChannels, int numSamples) noexcept;
    // process on channels stageChannels has counted: numChannels of them (0 to 2).
    template <int numChannels>
    void processChannels (float* const* channels, int numSamples) noexcept;

private:
    template <typename>
    friend struct TapeAgeView; // the tests' and benchmarks' view of the state

    static constexpr int maxChunkFrames = 32;
    int chunkFrames = maxChunkFrames; // frames a chunk may hold at the rate prepared

    double sampleRate = 44100.0;
    int size = 0;
    int mask = 0;
    int writePos = 0;
    float drive = 1.0f;
    float threshold = 1.0f;
    float makeup = 1.0f;
    // The darkening low-pass of both channels in lanes, as a block runs it: channel c in lane c, lanes 2 and 3 idle.
    OnePoleLanes lp = inBothLanes<OnePoleLanes> (OnePole {});
    std::array<std::vector<float>, 2> buffer;
    // Channel c's wow, flutter 1 and flutter 2 phases in lanes 3c + j, as in
    // rate (lanes 6 and 7 idle), and what prepare derives from the rate: the
    // phases' steps a frame and the modulation depths in samples.
    FloatLanes8 phase {};
    FloatLanes8 phaseStep {};
    float wowSamples = 0.0f, flutter1Samples = 0.0f, flutter2Samples = 0.0f, driftSamples = 0.0f;
    int holdCounter[2] = {};
    float randTarget[2] = {};
    float randValue[2] = {};
    int holdSamples = 1024;
    float randCoef = 0.001f;
    std::uint64_t seed = 8675309;
    juce::SmoothedValue<float> age;

    // What setAge derives from a clamped age at a rate (the make-up scan is
    // the costly part), kept for the next call with the same two.
    struct AgeSettings
    {
        std::uint32_t ageBits = 0;
        std::uint64_t rateBits = 0;
        bool valid = false;
        float threshold = 1.0f, lpCoef = 0.5f, makeup = 1.0f;
    };
    AgeSettings lastAgeSettings;
};
