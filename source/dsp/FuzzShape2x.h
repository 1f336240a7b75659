#pragma once

// The fuzz stage's oversampled core and its helpers: a half-band
// interpolator, a two-stage asymmetric soft clip at twice the rate with a
// one-pole low-pass between the clips, and the matching half-band decimator.

#include "Primitives.h"

#include <array>

// Shaper settings, filled once per block from the fuzz amount.
struct FuzzParams
{
    float drive = 1.0f;     // gain before the first clip
    float stageGain = 1.0f; // gain before the second clip
    float posThreshold1 = 1.0f;
    float negThreshold1 = 1.0f;
    float posThreshold2 = 1.0f;
    float negThreshold2 = 1.0f;
    float compensation = 1.0f; // final gain
};

// Peak envelope with an immediate attack, a hold, then an exponential release.
struct PeakHold
{
    int holdSamples = 1024;
    int counter = 0;
    float release = 0.999f;
    float value = 0.0f;

    // 25 ms hold and a 200 ms release time constant.
    void prepare (double fs) noexcept;

    float process (float p) noexcept
    {
        if (p >= value)
        {
            value = p;
            counter = holdSamples;
        }
        else if (counter > 0)
        {
            --counter;
        }
        else
        {
            value = value * release;
        }
        return value;
    }
};

class FuzzShape2x
{
public:
    static constexpr int upLength = 48;
    static constexpr int oddLength = 49;
    static constexpr int evenLength = 25;

    // Odd phase of a 97-point Kaiser (β = 9) half-band low-pass scaled to unit
    // sum, times two. The even phase is the bare centre tap.
    static constexpr std::array<float, 48> oddTaps {
        -2.50976336e-05f, 7.03013939e-05f, -0.000152942826f, 0.00029095888f, -0.000507180754f, 0.000829857599f,
        -0.00129314349f, 0.00193759031f, -0.00281073689f, 0.00396795524f, -0.00547382236f, 0.00740446243f,
        -0.00985160191f, 0.0129296184f, -0.0167878829f, 0.0216328334f, -0.0277687982f, 0.0356776491f,
        -0.0461864434f, 0.0608594529f, -0.0830626264f, 0.121582396f, -0.208717018f, 0.635451734f,
        0.635451734f, -0.208717018f, 0.121582396f, -0.0830626264f, 0.0608594529f, -0.0461864434f,
        0.0356776491f, -0.0277687982f, 0.0216328334f, -0.0167878829f, 0.0129296184f, -0.00985160191f,
        0.00740446243f, -0.00547382236f, 0.00396795524f, -0.00281073689f, 0.00193759031f, -0.00129314349f,
        0.000829857599f, -0.000507180754f, 0.00029095888f, -0.000152942826f, 7.03013939e-05f, -2.50976336e-05f
    };

    void prepare (double rate) noexcept;

    // One base-rate sample of channel 0 or 1; the output is 48 samples late.
    float process (int channel, float x, float bias, const FuzzParams& params) noexcept;

    // The same as `process` called in turn for the samples 0 .. n − 1 of
    // channels[0 .. numChannels − 1] (at most two), with bias[i] for sample i,
    // in place; n is at most maxChunk. The histories lie flat (below), so
    // that the 48-tap sums of successive samples, each still summed in
    // ascending tap order, run side by side, and each clip takes its
    // hyperbolic tangents for the whole chunk in one batch.
    static constexpr int maxChunk = 128;
    void processChunk (float* const* channels, int numChannels, const float* bias, int n, const FuzzParams& params) noexcept;
    // The same with the channel count (0, 1 or 2) fixed.
    template <int numChannels>
    void processChunk (float* const* channels, const float* bias, int n, const FuzzParams& params) noexcept;

    // processChunk in two steps, for a caller that makes its input in place:
    // inputSlots makes room for n samples of channel c and gives the slots
    // to write them to; processStaged then shapes channels 0 .. numChannels − 1
    // from their slots into out[c], which has room for n rounded up to a
    // multiple of eight (the lanes past n are written too); bias holds as
    // many floats (those past n are taken and dropped).
    float* inputSlots (int c, int n) noexcept
    {
        makeRoom (c, n);
        return upFlat[(size_t) c].data() + upPos[(size_t) c] + upHistory;
    }
    template <int numChannels>
    void processStaged (float* const* out, const float* bias, int n, const FuzzParams& params) noexcept;

    // The two clips alone, without the inter-stage low-pass and without the
    // compensation gain: what the compensation scans measure.
    static float curve (float s, float bias, const FuzzParams& params) noexcept;
    // s[i] = curve (s[i], bias, params) for i in [0, n), the clips batched.
    static void curveInPlace (float* s, int n, float bias, const FuzzParams& params) noexcept;

private:
    template <typename>
    friend struct FuzzShape2xView; // the tests' view of the state

    double sampleRate = 44100.0;
    std::array<OnePole, 2> lp {};

    // The histories, flat: slots upPos[c] .. upPos[c] + history − 1 of
    // channel c's upFlat, evenFlat and oddFlat hold its last values, oldest
    // first, and each new sample's values are written right behind them, so
    // that a chunk reads and writes them in place. The window moves on by one slot
    // a sample; where a chunk would run past the end, the histories move
    // back to the front first (once every few chunks).
    static constexpr int upHistory = upLength - 1;     // inputs
    static constexpr int evenHistory = evenLength - 1; // shaped even sub-samples
    static constexpr int oddHistory = oddLength - 1;   // shaped odd sub-samples
    static constexpr int span = 2 * maxChunk;          // slots the window moves through
    static constexpr int pad = 8;                      // room for the lanes past a chunk
    std::array<std::array<float, upHistory + span + pad>, 2> upFlat {};
    std::array<std::array<float, evenHistory + span + pad>, 2> evenFlat {};
    std::array<std::array<float, oddHistory + span + pad>, 2> oddFlat {};
    std::array<int, 2> upPos {}; // the window's start, in all three

    float shape (int channel, float s, float bias, const FuzzParams& params) noexcept;
    // Makes room for n more samples in channel c's window.
    void makeRoom (int c, int n) noexcept
    {
        if (upPos[(size_t) c] + n > span)
            moveToFront (c);
    }
    // Moves channel c's histories back to the front of their arrays.
    void moveToFront (int c) noexcept;
};

// kneeClip (kneeclip::Symmetric) or kneeClipAsymmetric on elements [0, n)
// of arrays[0 .. numArrays − 1], in place, bit for bit; numArrays times n
// rounded up to eight is at most 4 · FuzzShape2x::maxChunk. Each array holds
// n rounded up to eight floats: the last group of lanes reads the floats
// past n and stores them back unchanged. Every argument is taken in lanes,
// without a branch on the sign (which the fuzz's samples flip at random).
// With AVX2 the elements past the knee are always gathered for the tangents
// and put back, by tables of lane indices; without, gathering them one by
// one pays only where fewer than half pass, and otherwise every lane takes
// its tangent (0 for those below the knee).
void kneeClipInLanes (float* const* arrays, int numArrays, int n, kneeclip::Symmetric knee) noexcept;
void kneeClipInLanes (float* const* arrays, int numArrays, int n, kneeclip::Asymmetric knee) noexcept;

// The fuzz stage's blend of element i of a chunk: m = start + (float) (firstIndex + i) · step.
struct FuzzMixRamp
{
    float start = 0.0f;
    float step = 0.0f;
    int firstIndex = 0;
};

// kneeClipInLanes (wet, numArrays, n, knee), then for i in [0, n) of each
// array a: out[a][i] = dry[a][i] + m · (wet[a][i] − dry[a][i]), with m from
// the ramp, each element as the two steps form it apart. The mix rides on
// the clip's second pass, whole groups of lanes straight into out; wet
// holds n rounded up to eight floats, which it may be left holding
// anything, and out is written in [0, n) only. n is at least 1.
template <int numArrays>
void kneeClipAndMixInLanes (float* const* wet, const float* const* dry, float* const* out, int n, kneeclip::Symmetric knee,
                            FuzzMixRamp ramp) noexcept;

// Everything the fuzz stage derives from its block amount f.
struct FuzzBlockControls
{
    float d = 0.0f;         // drive amount, f^0.6
    FuzzParams params;      // compensation included
    float biasScale = 0.0f; // bias per unit of envelope, never positive
    float toneCutoff = 20000.0f;
    float mixTarget = 0.0f;

    // Includes the compensation scans: 385 curve evaluations and 256 sines.
    static FuzzBlockControls forAmount (float f) noexcept;
};
