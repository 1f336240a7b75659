#pragma once

#include "FuzzShape2x.h"
#include "Primitives.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cstdint>

// Second stage of the chain: the oversampled shaper biased by a peak
// envelope, behind a two-section tone low-pass and ahead of a DC blocker and
// a soft clip, blended with the dry signal delayed to match. The shaper's
// half-band filters delay the wet path, and with it the stage, by 48 samples.
class FuzzStage
{
public:
    // The shaper's delay, which the dry path matches.
    static constexpr int delaySamples = 48;
    static constexpr int latencySamples() noexcept { return delaySamples; }

    void prepare (double sampleRate);
    // The amount in [0, 1]; the stage ramps to it over 30 ms in block-sized steps.
    void setAmount (float amount) noexcept;
    // Channels 0 and 1 at most, whatever the count; without a channel array
    // the envelope, the ramp and the dry index still run on silence.
    void process (float* const* channels, int numChannels, int numSamples) noexcept;
    // process on channels stageChannels has counted: numChannels of them (0 to 2),
    // fixed so that every per-channel loop is unrolled.
    template <int numChannels>
    void processChannels (float* const* channels, int numSamples) noexcept;

private:
    template <typename>
    friend struct FuzzStageView; // the tests' and benchmarks' view of the state

    FuzzShape2x shaper;
    // The DC blockers of both channels in lanes, a channel to a lane, as the block's loop runs them.
    DcBlockerLanes fuzzDc = inBothLanes<DcBlockerLanes> (DcBlocker {});
    // The tone: two sections per channel, 0 feeding 1, all four at one
    // cutoff, so one filter holds their coefficients (its own states unused).
    // The states lie a channel to a lane, as the block's loop runs them.
    SvfLowpass toneCoefficients;
    struct ToneStates
    {
        FloatLanes s1 {}, s2 {};
    };
    std::array<ToneStates, 2> toneStates {};
    PeakHold fuzzEnv;
    std::array<std::array<float, delaySamples + 1>, 2> fuzzDry {}; // the dry path's 48-sample delay
    int fuzzDryPos = 0;
    float fuzzMix = 0.0f;
    juce::SmoothedValue<float> fuzzAmount;
    // The block controls (scans included) of the last block's amount, a pure
    // function of it: a block at the same amount reuses them, and the tone
    // sections already hold its cutoff. Cleared by every preparation.
    FuzzBlockControls fuzzControls;
    std::uint32_t fuzzControlsAmountBits = 0;
    bool fuzzControlsValid = false;
};
