#pragma once

#include "Primitives.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

// First stage of the chain: thickens the input with a sub-octave, an
// octave-up and a three-voice unison layer, all read from one band-limited
// copy of the input. BLEED brings them in one after another; the dry path is
// never delayed.
class Layers
{
public:
    static constexpr std::array<float, 6> unisonRate { 0.093f, 0.127f, 0.171f, 0.109f, 0.143f, 0.157f }; // Hz, entry 3c + v
    static constexpr std::array<float, 3> unisonBaseMs { 9.3f, 15.1f, 22.4f };

    // Layer amounts and loudness compensation for a clamped amount s.
    struct Gains
    {
        float unison, subOctave, octaveUp, loudness;
    };
    static Gains gainsFor (float s) noexcept;

    void prepare (double rate);
    void setAmount (float bleed) noexcept;
    void processFrame (float* frame, int numChannels) noexcept;
    // processFrame on numFrames successive frames of channelData[0] and,
    // with two channels, channelData[1], in place.
    void process (float* const* channelData, int numChannels, int numFrames) noexcept;
    // process on channels stageChannels has counted: `channels` of them (0 to 2).
    template <int channels>
    void processChannels (float* const* channelData, int numFrames) noexcept;

private:
    template <typename>
    friend struct LayersView; // the tests' and benchmarks' view of the state

    double sampleRate = 44100.0;
    int bufferLength = 0;
    int bufferMask = 0;
    int writeIndex = 0;
    int downPeriod = 2048;
    int upPeriod = 2048;
    std::vector<float> delayFrames; // the conditioned input, both channels interleaved (stereoring)
    // The filters of both channels in lanes, as a block runs them: channel c in lane c, lanes 2 and 3 idle.
    DcBlockerLanes outputDc = inBothLanes<DcBlockerLanes> (DcBlocker {});
    SvfLowpassLanes inputLowpass = inBothLanes<SvfLowpassLanes> (SvfLowpass {});
    OnePoleLanes lowCut = inBothLanes<OnePoleLanes> (OnePole {});
    // The four taps' phases in lanes: sub-octave A and B, then octave-up A and B;
    // only the octave-up taps draw offsets.
    FloatLanes tapPhase { 0.0f, 0.5f, 0.0f, 0.5f };
    FloatLanes tapOffset {};
    // The voices' oscillators, drifts and hold counters: channel c's voice v in
    // lane v of [c], lane 3 idle (its counter stays 0, below any hold).
    FloatLanes unisonPhase[2] = {};
    FloatLanes unisonDrift[2] = {};
    FloatLanes unisonTarget[2] = {};
    IntLanes unisonCounter[2] = {};
    int holdSamples = 1024;
    float driftCoef = 0.001f;
    std::uint64_t seed = 60607;
    juce::SmoothedValue<float> amount;

    // Factors that depend only on the rate and the periods, kept from preparation, in the lanes they are used in.
    FloatLanes tapStep { 0.5f / 2048.0f, 0.5f / 2048.0f, -1.0f / 2048.0f, -1.0f / 2048.0f };
    FloatLanes tapLength { 2048.0f, 2048.0f, 2048.0f, 2048.0f };
    FloatLanes voiceStep[2] = {};
    FloatLanes voiceBase[2] = {};
    IntLanes voiceHold { 1024, 1024, 1024, std::numeric_limits<int>::max() };
    float unisonDepthScale = 0.008f * 44100.0f;

    // gainsFor of the last smoothed amount, which rests at one value between ramps.
    Gains lastGains {};
    std::uint32_t lastGainsAmountBits = 0;
    bool lastGainsValid = false;

private:
    const Gains& gainsForAmount (float sRaw) noexcept;
};
