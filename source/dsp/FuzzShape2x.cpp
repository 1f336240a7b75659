#include "FuzzShape2x.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

void PeakHold::prepare (double fs) noexcept
{
    holdSamples = std::max (1, (int) (0.025 * fs));
    release = ::expf (-1.0f / (0.2f * (float) fs));
    counter = 0;
    value = 0.0f;
}

void FuzzShape2x::prepare (double rate) noexcept
{
    sampleRate = rate;

    // The low-pass between the clips runs at the doubled rate.
    for (auto& filter : lp)
    {
        filter.setCutoff (4500.0f, 2.0 * rate);
        filter.state = 0.0f;
    }

    for (auto& h : upFlat)
        h.fill (0.0f);
    for (auto& h : evenFlat)
        h.fill (0.0f);
    for (auto& h : oddFlat)
        h.fill (0.0f);
    upPos.fill (0);
}

void FuzzShape2x::moveToFront (int c) noexcept
{
    const auto ch = (size_t) c;
    const int p = upPos[ch];
    std::memmove (upFlat[ch].data(), upFlat[ch].data() + p, upHistory * sizeof (float));
    std::memmove (evenFlat[ch].data(), evenFlat[ch].data() + p, evenHistory * sizeof (float));
    std::memmove (oddFlat[ch].data(), oddFlat[ch].data() + p, oddHistory * sizeof (float));
    upPos[ch] = 0;
}

float FuzzShape2x::curve (float s, float bias, const FuzzParams& params) noexcept
{
    const float u = (s + bias) * params.drive;
    const float y = kneeClipAsymmetric (u, params.posThreshold1, params.negThreshold1);
    const float v = y * params.stageGain;
    return kneeClipAsymmetric (v, params.posThreshold2, params.negThreshold2);
}

void FuzzShape2x::curveInPlace (float* s, int n, float bias, const FuzzParams& params) noexcept
{
    for (int i = 0; i < n; ++i)
        s[i] = (s[i] + bias) * params.drive;
    kneeClipAsymmetricArray (s, n, params.posThreshold1, params.negThreshold1);
    for (int i = 0; i < n; ++i)
        s[i] = s[i] * params.stageGain;
    kneeClipAsymmetricArray (s, n, params.posThreshold2, params.negThreshold2);
}

namespace
{
    [[gnu::always_inline]] inline float shapeWith (OnePole& lowpass, float s, float bias, const FuzzParams& params) noexcept
    {
        const float u = (s + bias) * params.drive;
        float y = kneeClipAsymmetric (u, params.posThreshold1, params.negThreshold1);
        y = lowpass.process (y);
        const float v = y * params.stageGain;
        const float z = kneeClipAsymmetric (v, params.posThreshold2, params.negThreshold2);
        return z * params.compensation;
    }
}

float FuzzShape2x::shape (int channel, float s, float bias, const FuzzParams& params) noexcept
{
    return shapeWith (lp[(size_t) channel], s, bias, params);
}

float FuzzShape2x::process (int channel, float x, float bias, const FuzzParams& params) noexcept
{
    const auto c = (size_t) channel;
    makeRoom (channel, 1);
    const int p = upPos[c];

    float* const up = upFlat[c].data() + p + upHistory; // up[−j]: the input j samples back
    up[0] = x;

    // The even sub-sample is the input itself, 24 samples back; the odd one
    // lies half a base sample later, centred 23.5 samples back.
    const float even = up[-24];
    float odd = 0.0f;
    for (int j = 0; j < upLength; ++j)
        odd += oddTaps[(size_t) j] * up[-j];

    // Even first: the low-pass between the clips sees the sub-samples in time order.
    const float zE = shape (channel, even, bias, params);
    const float zO = shape (channel, odd, bias, params);

    float* const downE = evenFlat[c].data() + p + evenHistory;
    float* const downO = oddFlat[c].data() + p + oddHistory;
    downE[0] = zE;
    downO[0] = zO;
    upPos[c] = p + 1;

    // The odd value just written waits for the next call, which lines both
    // branches up on the same centre, 48 base samples back.
    float sum = downE[-24];
    for (int j = 0; j < upLength; ++j)
        sum += oddTaps[(size_t) j] * downO[-1 - j];
    return 0.5f * sum;
}

namespace
{
    // out[i] = start[i] + Σ over j = 0 .. 47, in ascending order, of oddTaps[j] · x[i − j],
    // for i = 0 .. n − 1 (x reaches 47 values back), then halved where `halved`.
    // `out`, `start` and x may hold up to seven values past n, which are
    // computed and ignored.
    template <bool halved>
    void orderedOddSums4 (const float* x, const float* start, int n, float* out) noexcept
    {
        const auto& taps = FuzzShape2x::oddTaps;
        for (int i = 0; i < n; i += 4)
        {
            FloatLanes sum = loadLanes (start + i);
            for (int j = 0; j < FuzzShape2x::upLength; ++j)
                sum = sum + broadcast (taps[(size_t) j]) * loadLanes (x + i - j);
            if constexpr (halved)
                sum = 0.5f * sum;
            storeLanes (out + i, sum);
        }
    }

#if defined(__x86_64__)
    // The same sums, eight successive samples in the lanes of one AVX register:
    // each lane still multiplies and adds separately, in the same order.

    // The same pointer, which the optimiser can no longer relate to any other.
    inline const float* hiddenFromOptimiser (const float* p) noexcept
    {
        asm(""
            : "+r"(p));
        return p;
    }

    // Up to four groups of eight samples anywhere, each in its own register,
    // so that each tap is fetched once for all of them and their chains of
    // additions overlap. Each group is named (an array of them would live on
    // the stack), and the taps go eight to a pass: the loop's own count and
    // pointers would otherwise cost nearly as much as the sums.
    template <int groups, bool halved>
    __attribute__ ((target ("avx"))) inline void orderedOddSumGroups (const float* const* x, const float* const* start,
                                                                      float* const* out) noexcept
    {
        static_assert (groups >= 1 && groups <= 4);
        constexpr int unrolled = 8;
        static_assert (FuzzShape2x::upLength % unrolled == 0);
        // Hidden from the optimiser: with groups eight samples apart, GCC
        // would carry one pass's loads over to the next pass's neighbouring
        // group (predictive commoning), which takes more registers than there are.
        const float* x0 = hiddenFromOptimiser (x[0]);
        const float* x1 = hiddenFromOptimiser (x[groups > 1 ? 1 : 0]);
        const float* x2 = hiddenFromOptimiser (x[groups > 2 ? 2 : 0]);
        const float* x3 = hiddenFromOptimiser (x[groups > 3 ? 3 : 0]);
        FloatLanes8 s0 {}, s1 {}, s2 {}, s3 {};
        loadLanes (s0, start[0]);
        if constexpr (groups > 1)
            loadLanes (s1, start[1]);
        if constexpr (groups > 2)
            loadLanes (s2, start[2]);
        if constexpr (groups > 3)
            loadLanes (s3, start[3]);

        const float* const tapsEnd = FuzzShape2x::oddTaps.data() + FuzzShape2x::upLength;
        for (const float* t = FuzzShape2x::oddTaps.data(); t != tapsEnd; t += unrolled)
        {
            for (int k = 0; k < unrolled; ++k)
            {
                FloatLanes8 v;
                loadLanes (v, x0 - k);
                s0 = s0 + t[k] * v;
                if constexpr (groups > 1)
                {
                    loadLanes (v, x1 - k);
                    s1 = s1 + t[k] * v;
                }
                if constexpr (groups > 2)
                {
                    loadLanes (v, x2 - k);
                    s2 = s2 + t[k] * v;
                }
                if constexpr (groups > 3)
                {
                    loadLanes (v, x3 - k);
                    s3 = s3 + t[k] * v;
                }
            }
            x0 -= unrolled, x1 -= unrolled, x2 -= unrolled, x3 -= unrolled;
        }

        if constexpr (halved)
            s0 = 0.5f * s0, s1 = 0.5f * s1, s2 = 0.5f * s2, s3 = 0.5f * s3;
        storeLanes (out[0], s0);
        if constexpr (groups > 1)
            storeLanes (out[1], s1);
        if constexpr (groups > 2)
            storeLanes (out[2], s2);
        if constexpr (groups > 3)
            storeLanes (out[3], s3);
    }

    // orderedOddSums for channels 0 .. numChannels − 1 at once: 32 samples of
    // a channel at a time, then the groups of eight left over, two of each
    // channel at a time, so that a short chunk's few groups still overlap
    // (those of both channels together).
    template <int numChannels, bool halved>
    __attribute__ ((target ("avx"))) void orderedOddSums8 (const float* const* x, const float* const* start, int n, float* const* out) noexcept
    {
        // A chunk of one group per channel (a short block's) goes straight to its sums.
        if (n <= 8)
        {
            if constexpr (numChannels > 0)
                orderedOddSumGroups<numChannels, halved> (x, start, out);
            return;
        }
        const int whole = n & ~31;
        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < whole; i += 32)
            {
                const float* const groupX[] = { x[c] + i, x[c] + i + 8, x[c] + i + 16, x[c] + i + 24 };
                const float* const groupStart[] = { start[c] + i, start[c] + i + 8, start[c] + i + 16, start[c] + i + 24 };
                float* const groupOut[] = { out[c] + i, out[c] + i + 8, out[c] + i + 16, out[c] + i + 24 };
                orderedOddSumGroups<4, halved> (groupX, groupStart, groupOut);
            }

        int i = whole;
        if constexpr (numChannels == 2)
        {
            for (; i + 8 < n; i += 16)
            {
                const float* const groupX[] = { x[0] + i, x[0] + i + 8, x[1] + i, x[1] + i + 8 };
                const float* const groupStart[] = { start[0] + i, start[0] + i + 8, start[1] + i, start[1] + i + 8 };
                float* const groupOut[] = { out[0] + i, out[0] + i + 8, out[1] + i, out[1] + i + 8 };
                orderedOddSumGroups<4, halved> (groupX, groupStart, groupOut);
            }
            if (i < n)
            {
                const float* const groupX[] = { x[0] + i, x[1] + i };
                const float* const groupStart[] = { start[0] + i, start[1] + i };
                float* const groupOut[] = { out[0] + i, out[1] + i };
                orderedOddSumGroups<2, halved> (groupX, groupStart, groupOut);
            }
        }
        else if constexpr (numChannels == 1)
        {
            for (; i + 8 < n; i += 16)
            {
                const float* const groupX[] = { x[0] + i, x[0] + i + 8 };
                const float* const groupStart[] = { start[0] + i, start[0] + i + 8 };
                float* const groupOut[] = { out[0] + i, out[0] + i + 8 };
                orderedOddSumGroups<2, halved> (groupX, groupStart, groupOut);
            }
            if (i < n)
            {
                const float* const groupX[] = { x[0] + i };
                const float* const groupStart[] = { start[0] + i };
                float* const groupOut[] = { out[0] + i };
                orderedOddSumGroups<1, halved> (groupX, groupStart, groupOut);
            }
        }
    }

    // The AVX2 code runs only where AVX is there; the baseline code asks once.
 #if defined(__AVX2__)
    constexpr bool hasAvx = true;
 #else
    const bool hasAvx = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx");
    }();
 #endif
#endif

    // orderedOddSums4<halved> (x[c], start[c], n, out[c]) for c in [0, numChannels).
    template <int numChannels, bool halved = false>
    void orderedOddSums (const float* const* x, const float* const* start, int n, float* const* out) noexcept
    {
#if defined(__x86_64__)
        if (hasAvx)
            return orderedOddSums8<numChannels, halved> (x, start, n, out);
#endif
        for (int c = 0; c < numChannels; ++c)
            orderedOddSums4<halved> (x[c], start[c], n, out[c]);
    }
}

namespace
{
    // The clips' groups of lanes: eight with AVX2, four without.
    using GroupLanes = WideLanes;
    using GroupMask = WideMask;
    constexpr int groupWidth = wideLaneCount;

    // 0, 1, 2, ... in the lanes of a group.
    inline GroupMask laneNumbers() noexcept
    {
#if defined(__AVX2__)
        return GroupMask { 0, 1, 2, 3, 4, 5, 6, 7 };
#else
        return GroupMask { 0, 1, 2, 3 };
#endif
    }

    // −1 in the lanes of a group that hold one of the `left` elements still to come, 0 past them.
    inline GroupMask lanesBefore (int left) noexcept { return laneNumbers() < left; }

    // The tangent's argument of each lane of x, and −1 where x is past the
    // knee (0 below it); with `partial`, the lanes outside `inRange` hold no
    // element and count as below the knee.
    template <bool partial, typename Knee>
    inline void argumentLanes (const GroupLanes& x, GroupLanes& argument, GroupMask& pastLanes, const GroupMask& inRange,
                               Knee knee) noexcept
    {
        const GroupLanes t = knee.thresholds (x);
        const GroupLanes a = absLanes<GroupLanes, GroupMask> (x);
        argument = (a - t) / knee.widths (t);
        notAtMostLanes (pastLanes, a, t); // true for a NaN, which the scalar form passes to tanhf too
        if constexpr (partial)
            pastLanes = pastLanes & inRange;
    }

    // What a clip's first pass takes for a group of array a at i: the
    // array's own floats, ...
    struct AsStored
    {
        static constexpr bool rewritten = false;
        void load (GroupLanes&, int, int) const noexcept {}
    };
    // ... or the shaper's driven sub-samples, (from[a][i] + bias[i]) · drive,
    // which the pass writes into the array as it goes.
    struct Driven
    {
        static constexpr bool rewritten = true;
        const float* const* from;
        const float* bias;
        float drive;
        void load (GroupLanes& x, int a, int i) const noexcept
        {
            GroupLanes s, b;
            loadLanes (s, from[a] + i);
            loadLanes (b, bias + i);
            x = (s + b) * drive;
        }
    };

    // x from the group of v[a] at i, as `source` gives it.
    template <typename Source>
    inline void sourceLanes (GroupLanes& x, float* const* v, int a, int i, const Source& source) noexcept
    {
        if constexpr (Source::rewritten)
        {
            source.load (x, a, i);
            storeLanes (v[a] + i, x);
        }
        else
        {
            loadLanes (x, v[a] + i);
        }
    }

    // out[i] = dry[i] + m · (wet[i] − dry[i]) for i in [0, count), with m from
    // the index, not by accumulation, so that the block ends on its target.
    // The output overlaps neither input (which a local restrict pointer
    // would not tell the compiler, a parameter does).
    inline void mixInto (float* __restrict out, const float* __restrict dry, const float* __restrict wet, int count,
                         int firstIndex, float mixStart, float mixStep) noexcept
    {
        for (int i = 0; i < count; ++i)
        {
            const float m = mixStart + (float) (firstIndex + i) * mixStep;
            out[i] = dry[i] + m * (wet[i] - dry[i]);
        }
    }

    // What a clip's second pass does with a clipped group z of array a at
    // i: stores it back, as it is or with the shaper's compensation, ...
    struct Unscaled
    {
        static constexpr bool onlyClips = true; // nothing to do where no element passes the knee
        template <bool partial>
        void finish (float* const* v, int a, int i, const GroupLanes& z) const noexcept
        {
            storeLanes (v[a] + i, z);
        }
    };
    struct Scaled
    {
        static constexpr bool onlyClips = false;
        float gain;
        template <bool partial>
        void finish (float* const* v, int a, int i, const GroupLanes& z) const noexcept
        {
            storeLanes (v[a] + i, z * gain);
        }
    };
    // ... or blends it with the dry path into the output, as mixInto does:
    // a partial group goes back into its array and is blended from there.
    struct Mixed
    {
        static constexpr bool onlyClips = false;
        // Copies, which the stores into out cannot change.
        const float* dry[2];
        float* out[2];
        FuzzMixRamp ramp;
        int n;
        template <bool partial>
        void finish (float* const* v, int a, int i, const GroupLanes& z) const noexcept
        {
            if constexpr (partial)
            {
                storeLanes (v[a] + i, z);
                mixInto (out[a] + i, dry[a] + i, v[a] + i, n - i, ramp.firstIndex + i, ramp.start, ramp.step);
            }
            else
            {
                GroupLanes d, index;
                loadLanes (d, dry[a] + i);
                toFloatLanes (index, laneNumbers() + (ramp.firstIndex + i));
                const GroupLanes m = ramp.start + index * ramp.step;
                storeLanes (out[a] + i, d + m * (z - d));
            }
        }
    };

    // The second pass where no element is past the knee: every group
    // finished as it is, which is what the clip would leave of it.
    template <int numArrays, typename Finish>
    inline void finishGroups (float* const* v, int n, const Finish& finish) noexcept
    {
        const int whole = n & ~(groupWidth - 1);
        for (int i = 0; i < whole; i += groupWidth)
            for (int a = 0; a < numArrays; ++a)
            {
                GroupLanes x;
                loadLanes (x, v[a] + i);
                finish.template finish<false> (v, a, i, x);
            }
        if (whole < n)
            for (int a = 0; a < numArrays; ++a)
            {
                GroupLanes x;
                loadLanes (x, v[a] + whole);
                finish.template finish<true> (v, a, whole, x);
            }
    }

    // One group of lanes of v[a] at i clipped with the tangents in th, then
    // finished; with `partial`, the lanes outside `inRange` are kept as they
    // were (and finished too).
    template <bool partial, typename Knee, typename Finish>
    inline void clippedLanes (float* const* v, int a, int i, const GroupLanes& th, const GroupMask& inRange, Knee knee,
                              const Finish& finish) noexcept
    {
        GroupLanes x;
        loadLanes (x, v[a] + i);
        const GroupLanes t = knee.thresholds (x);
        const GroupLanes y = t + knee.widths (t) * th;
        const GroupLanes signedY = x < 0.0f ? -y : y;
        GroupMask keep = absLanes<GroupLanes, GroupMask> (x) <= t;
        if constexpr (partial)
            keep = keep | ~inRange;
        const GroupLanes z = keep ? x : signedY;
        finish.template finish<partial> (v, a, i, z);
    }

    constexpr int mostClipped = 4 * FuzzShape2x::maxChunk; // elements of all arrays, rounded up to groups

    // clipArraysInLanes below is kneeClipInLanes with the count of arrays
    // fixed, so that each step takes a group of lanes from every array in
    // turn, the arrays' pointers held in registers: an array costs no loop of
    // its own. It is inlined into its callers, the shaper's chunk among them,
    // whose set-up and registers it then shares instead of a call's; the
    // shaper's drive and compensation ride on its two passes (`source` and
    // `finish`), which saves each its own pass over the sub-samples, and so
    // does the stage's mix on the output clip's second pass.

#if defined(__AVX2__)
    // The arguments past the knee packed as the first pass makes them (a few
    // instructions a group), the choice of each group kept as the bits of a
    // byte, and the tangents put back group by group in the same order while
    // the second pass clips: one call for the tangents of exactly the
    // elements past the knee, and nothing else kept between the passes.
    template <bool partial, int numArrays, typename Knee, typename Source>
    inline void gatherGroups (float* const* v, int i, float* gathered, int& count, std::uint8_t*& bits,
                              const GroupMask& inRange, Knee knee, const Source& source) noexcept
    {
        for (int a = 0; a < numArrays; ++a)
        {
            GroupLanes x, argument;
            GroupMask pastLanes;
            sourceLanes (x, v, a, i, source);
            argumentLanes<partial> (x, argument, pastLanes, inRange, knee);
            const unsigned chosen = laneBits (pastLanes);
            *bits++ = (std::uint8_t) chosen;
            count += packLanes (gathered + count, argument, chosen);
        }
    }

    template <bool partial, int numArrays, typename Knee, typename Finish>
    inline void clipGroups (float* const* v, int i, const float* tangents, int& taken, const std::uint8_t*& bits,
                            const GroupMask& inRange, Knee knee, const Finish& finish) noexcept
    {
        for (int a = 0; a < numArrays; ++a)
        {
            GroupLanes th;
            taken += unpackLanes (th, tangents + taken, *bits++);
            clippedLanes<partial> (v, a, i, th, inRange, knee, finish);
        }
    }

    // With `oneGroup`, n is at most a group's width (a short block's chunk),
    // which the optimiser then knows: every loop below is a single step.
    template <bool oneGroup, int numArrays, typename Knee, typename Source, typename Finish>
    [[gnu::always_inline]] inline void clipArraysInGroups (float* const* arrays, int n, Knee knee, const Source& source,
                                                           const Finish& finish) noexcept
    {
        static_assert (numArrays >= 0 && numArrays <= 4);
        alignas (32) float gathered[mostClipped + 8];
        std::uint8_t groupBits[mostClipped / groupWidth];
        if constexpr (oneGroup)
            n = std::min (n, groupWidth);
        const int whole = n & ~(groupWidth - 1); // n is never negative
        float* v[(size_t) std::max (numArrays, 1)] = {};
        for (int a = 0; a < numArrays; ++a)
            v[a] = arrays[a];

        int count = 0;
        std::uint8_t* bits = groupBits;
        for (int i = 0; i < whole; i += groupWidth)
            gatherGroups<false, numArrays> (v, i, gathered, count, bits, GroupMask {}, knee, source);
        if (whole < n)
            gatherGroups<true, numArrays> (v, whole, gathered, count, bits, lanesBefore (n - whole), knee, source);

        // With none past the knee, only the finish is left to do.
        if (count == 0)
        {
            if constexpr (! Finish::onlyClips)
                finishGroups<numArrays> (v, n, finish);
            return;
        }
        std::memset (gathered + count, 0, 8 * sizeof (float));
        tanhfArray (gathered, gathered, (count + 7) & ~7);

        int taken = 0;
        const std::uint8_t* chosen = groupBits;
        for (int i = 0; i < whole; i += groupWidth)
            clipGroups<false, numArrays> (v, i, gathered, taken, chosen, GroupMask {}, knee, finish);
        if (whole < n)
            clipGroups<true, numArrays> (v, whole, gathered, taken, chosen, lanesBefore (n - whole), knee, finish);
    }

    template <int numArrays, typename Knee, typename Source = AsStored, typename Finish = Unscaled>
    [[gnu::always_inline]] inline void clipArraysInLanes (float* const* arrays, int n, Knee knee, const Source& source = {},
                                                          const Finish& finish = {}) noexcept
    {
        if (n <= groupWidth)
            clipArraysInGroups<true, numArrays> (arrays, n, knee, source, finish);
        else
            clipArraysInGroups<false, numArrays> (arrays, n, knee, source, finish);
    }
#else
    // The share of elements past the knee (in eighths) below which gathering
    // them for the tangents costs less than the tangents of all.
    constexpr int gatherBelowEighths = 4;

    // One group of lanes from v: the tangent's argument (0 below the knee)
    // into arg, −1 past the knee and 0 below it into past, and the count past
    // it added to counts lane by lane.
    template <bool partial, typename Knee, typename Source>
    inline void argumentsInto (float* const* v, int a, int i, float* arg, int* past, GroupMask& counts, const GroupMask& inRange,
                               Knee knee, const Source& source) noexcept
    {
        GroupLanes x, argument;
        GroupMask pastLanes;
        sourceLanes (x, v, a, i, source);
        argumentLanes<partial> (x, argument, pastLanes, inRange, knee);
        storeLanes (arg, pastLanes ? argument : GroupLanes {});
        storeLanes (past, pastLanes);
        counts -= pastLanes;
    }

    template <int numArrays, typename Knee, typename Source = AsStored, typename Finish = Unscaled>
    [[gnu::always_inline]] inline void clipArraysInLanes (float* const* arrays, int n, Knee knee, const Source& source = {},
                                                          const Finish& finish = {}) noexcept
    {
        static_assert (numArrays >= 0 && numArrays <= 4);
        constexpr int most = mostClipped + 8;
        alignas (32) float arg[most];
        alignas (32) int past[most];
        const int padded = (n + 7) & ~7;         // whole groups of lanes for each array
        const int whole = n & ~(groupWidth - 1); // n is never negative
        float* v[(size_t) std::max (numArrays, 1)] = {};
        for (int a = 0; a < numArrays; ++a)
            v[a] = arrays[a];

        // The arguments of every array into arg and past, zeros on to `padded`.
        GroupMask counts {};
        for (int i = 0; i < whole; i += groupWidth)
            for (int a = 0; a < numArrays; ++a)
                argumentsInto<false> (v, a, i, arg + padded * a + i, past + padded * a + i, counts, GroupMask {}, knee, source);
        for (int i = whole; i < padded; i += groupWidth)
            for (int a = 0; a < numArrays; ++a)
                argumentsInto<true> (v, a, i, arg + padded * a + i, past + padded * a + i, counts, lanesBefore (n - i), knee, source);
        int pastCount = 0;
        for (int lane = 0; lane < groupWidth; ++lane)
            pastCount += counts[lane];
        // With none past the knee, only the finish is left to do.
        const int total = padded * numArrays;
        if (pastCount == 0)
        {
            if constexpr (! Finish::onlyClips)
                finishGroups<numArrays> (v, n, finish);
            return;
        }
        if (8 * pastCount < gatherBelowEighths * n * numArrays)
        {
            alignas (32) float gathered[most];
            int where[most];
            int m = 0;
            for (int j = 0; j < total; ++j)
            {
                gathered[m] = arg[j];
                where[m] = j;
                m -= past[j];
            }
            std::memset (gathered + m, 0, 8 * sizeof (float));
            tanhfArray (gathered, gathered, (m + 7) & ~7);
            for (int j = 0; j < m; ++j)
                arg[where[j]] = gathered[j];
        }
        else
        {
            tanhfArray (arg, arg, total);
        }

        for (int i = 0; i < whole; i += groupWidth)
            for (int a = 0; a < numArrays; ++a)
            {
                GroupLanes th;
                loadLanes (th, arg + padded * a + i);
                clippedLanes<false> (v, a, i, th, GroupMask {}, knee, finish);
            }
        if (whole < n)
            for (int a = 0; a < numArrays; ++a)
            {
                GroupLanes th;
                loadLanes (th, arg + padded * a + whole);
                clippedLanes<true> (v, a, whole, th, lanesBefore (n - whole), knee, finish);
            }
    }
#endif

    template <typename Knee>
    void clipArraysInLanes (float* const* arrays, int numArrays, int n, Knee knee) noexcept
    {
        if (n <= 0)
            return;
        switch (numArrays)
        {
            case 1: clipArraysInLanes<1> (arrays, n, knee); break;
            case 2: clipArraysInLanes<2> (arrays, n, knee); break;
            case 3: clipArraysInLanes<3> (arrays, n, knee); break;
            case 4: clipArraysInLanes<4> (arrays, n, knee); break;
            default: break;
        }
    }
}

void kneeClipInLanes (float* const* arrays, int numArrays, int n, kneeclip::Symmetric knee) noexcept
{
    clipArraysInLanes (arrays, numArrays, n, knee);
}

void kneeClipInLanes (float* const* arrays, int numArrays, int n, kneeclip::Asymmetric knee) noexcept
{
    clipArraysInLanes (arrays, numArrays, n, knee);
}

template <int numArrays>
void kneeClipAndMixInLanes (float* const* wet, const float* const* dry, float* const* out, int n, kneeclip::Symmetric knee,
                            FuzzMixRamp ramp) noexcept
{
    if constexpr (numArrays > 0)
        clipArraysInLanes<numArrays> (wet, n, knee, AsStored {},
                                      Mixed { { dry[0], numArrays > 1 ? dry[1] : nullptr }, { out[0], numArrays > 1 ? out[1] : nullptr }, ramp, n });
}

template void kneeClipAndMixInLanes<0> (float* const*, const float* const*, float* const*, int, kneeclip::Symmetric, FuzzMixRamp) noexcept;
template void kneeClipAndMixInLanes<1> (float* const*, const float* const*, float* const*, int, kneeclip::Symmetric, FuzzMixRamp) noexcept;
template void kneeClipAndMixInLanes<2> (float* const*, const float* const*, float* const*, int, kneeclip::Symmetric, FuzzMixRamp) noexcept;

void FuzzShape2x::processChunk (float* const* channels, int numChannels, const float* bias, int n, const FuzzParams& params) noexcept
{
    forChannelCount (numChannels, [&] (auto count) { processChunk<decltype (count)::value> (channels, bias, n, params); });
}

template <int numChannels>
void FuzzShape2x::processChunk (float* const* channels, const float* bias, int n, const FuzzParams& params) noexcept
{
    for (int c = 0; c < numChannels; ++c)
        std::memcpy (inputSlots (c, n), channels[c], (size_t) n * sizeof (float));
    float padded[maxChunk] = {}; // the bias with the room processStaged reads past n
    std::memcpy (padded, bias, (size_t) n * sizeof (float));
    float shaped[2][maxChunk];
    float* const out[2] = { shaped[0], shaped[1] };
    processStaged<numChannels> (out, padded, n, params);
    for (int c = 0; c < numChannels; ++c)
        std::memcpy (channels[c], shaped[c], (size_t) n * sizeof (float));
}

template <int numChannels>
void FuzzShape2x::processStaged (float* const* out, const float* bias, int n, const FuzzParams& params) noexcept
{
    static constexpr float zero[maxChunk + pad] = {};

    // Per channel, the chunk's first new slot in each history: up[i − j] is
    // the input j samples before x[i]. The slots past the chunk hold earlier
    // values (or the zeros they started with), which the lanes past n take
    // and drop.
    float* up[2] = {};
    float* even[2] = {};
    float* odd[2] = {};
    for (int c = 0; c < numChannels; ++c)
    {
        const auto ch = (size_t) c;
        const int p = upPos[ch];
        up[c] = upFlat[ch].data() + p + upHistory;
        even[c] = evenFlat[ch].data() + p + evenHistory;
        odd[c] = oddFlat[ch].data() + p + oddHistory;
    }

    // The shaping of shapeWith, one step at a time over the whole chunk, in
    // the histories' new slots: the even sub-sample is the input 24 samples
    // back, the odd one the interpolator's sum. The clips are memoryless, so
    // each runs over all sub-samples of both channels in one batch; only the
    // low-pass between them carries from sub-sample to sub-sample, even
    // before odd.
    {
        const float* const x[2] = { up[0], up[1] };
        const float* const start[2] = { zero, zero };
        orderedOddSums<numChannels> (x, start, n, odd);
    }
    // The drive in the first clip's pass over the arguments, whose lanes
    // past n take the bias's padding (what they write past n stays unused).
    float* const subSamples[4] = { even[0], odd[0], even[1], odd[1] };
    const float* drivenFrom[4] = {};
    for (int c = 0; c < numChannels; ++c)
    {
        drivenFrom[2 * c] = up[c] - 24;
        drivenFrom[2 * c + 1] = odd[c];
    }
    clipArraysInLanes<2 * numChannels> (subSamples, n, kneeclip::Asymmetric { params.posThreshold1, params.negThreshold1 },
                                        Driven { drivenFrom, bias, params.drive });

    // The channels side by side, so that their low-passes' chains overlap;
    // the filters in locals, which the histories' stores cannot touch.
    OnePole lowpass[2] = { lp[0], lp[1] };
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < numChannels; ++c)
        {
            even[c][i] = lowpass[c].process (even[c][i]) * params.stageGain;
            odd[c][i] = lowpass[c].process (odd[c][i]) * params.stageGain;
        }
    for (int c = 0; c < numChannels; ++c)
        lp[(size_t) c] = lowpass[c];
    // The compensation in the second clip's pass.
    clipArraysInLanes<2 * numChannels> (subSamples, n, kneeclip::Asymmetric { params.posThreshold2, params.negThreshold2 },
                                        AsStored {}, Scaled { params.compensation });

    // Decimator: half the even value of 24 samples ago plus the odd values of 1 to 48 samples ago.
    {
        const float* x[2] = {};
        const float* start[2] = {};
        for (int c = 0; c < numChannels; ++c)
        {
            x[c] = odd[c] - 1;
            start[c] = even[c] - evenHistory;
        }
        orderedOddSums<numChannels, true> (x, start, n, out);
    }
    for (int c = 0; c < numChannels; ++c)
        upPos[(size_t) c] += n;
}

FuzzBlockControls FuzzBlockControls::forAmount (float f) noexcept
{
    FuzzBlockControls c;

    const float d = f > 0.0f ? ::powf (std::min (1.0f, f), 0.6f) : 0.0f;
    c.d = d;

    auto& p = c.params;
    p.drive = ::powf (5.0f, d);
    p.stageGain = ::exp2f (2.0f * d);
    // The negative side clips earlier, which gives the fuzz its asymmetry.
    p.posThreshold1 = ::exp2f (-d);
    p.negThreshold1 = ::exp2f (-d) * (1.0f - 0.4f * d);
    p.posThreshold2 = ::powf (0.35f, d);
    p.negThreshold2 = (1.0f - 0.4f * d) * ::powf (0.35f, d);
    c.biasScale = -0.07f * d;

    // Measured with the bias of an envelope of 0.5, so that the gain does not
    // follow the signal.
    const float scanBias = 0.5f * c.biasScale;

    // Both scans take their sines and curves as whole arrays first, then reduce in order.
    float curveOfRamp[129];
    for (int i = 0; i <= 128; ++i)
        curveOfRamp[i] = 2.0f * (float) i * 0.0078125f - 1.0f;
    FuzzShape2x::curveInPlace (curveOfRamp, 129, scanBias, p);

    float peak = 0.0f;
    for (int i = 0; i <= 128; ++i)
        peak = std::max (peak, std::fabs (curveOfRamp[i]));

    float sine[256], curveOfSine[256];
    for (int i = 0; i < 256; ++i)
        sine[i] = (float) i * dspconst::twoPi / 256.0f;
    sinfArray (sine, sine, 256);
    for (int i = 0; i < 256; ++i)
    {
        sine[i] = 0.5f * sine[i];
        curveOfSine[i] = sine[i];
    }
    FuzzShape2x::curveInPlace (curveOfSine, 256, scanBias, p);

    double sumZ = 0.0, sumS = 0.0;
    for (int i = 0; i < 256; ++i)
    {
        const float s = sine[i];
        const float z = curveOfSine[i];
        sumZ += (double) (z * z);
        sumS += (double) (s * s);
    }
    const auto ratio = (float) std::sqrt (std::max (sumZ, 1e-20) / std::max (sumS, 1e-20));

    // Holds the peak at 1 − 0.14·d and never lets the test sine get louder than dry.
    p.compensation = std::min ((1.0f - 0.14f * d) / std::max (peak, 0.0001f), 1.0f / std::max (ratio, 0.0001f));

    c.toneCutoff = 20000.0f * ::exp2f (-3.0f * f);
    c.mixTarget = std::clamp (f / 0.08f, 0.0f, 1.0f);
    return c;
}

template void FuzzShape2x::processChunk<0> (float* const*, const float*, int, const FuzzParams&) noexcept;
template void FuzzShape2x::processChunk<1> (float* const*, const float*, int, const FuzzParams&) noexcept;
template void FuzzShape2x::processChunk<2> (float* const*, const float*, int, const FuzzParams&) noexcept;
template void FuzzShape2x::processStaged<0> (float* const*, const float*, int, const FuzzParams&) noexcept;
template void FuzzShape2x::processStaged<1> (float* const*, const float*, int, const FuzzParams&) noexcept;
template void FuzzShape2x::processStaged<2> (float* const*, const float*, int, const FuzzParams&) noexcept;
