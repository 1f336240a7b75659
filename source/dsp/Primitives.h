#pragma once

// The small building blocks every stage shares. The arithmetic is exact by
// design: single precision, in the order written, with the C library's own
// single-precision functions, so that a stage's output is reproducible bit
// for bit.

#include "ExactMath.h"
#include "Lanes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace dspconst
{
    inline constexpr float pi = 3.14159265358979323846f;
    inline constexpr float twoPi = 6.28318530717958647692f;
}

// The exact bit pattern of a value, the key of a cache of a pure function of
// it: unlike ==, it tells −0 from +0 and finds a NaN equal to itself.
inline std::uint32_t bitsOf (float v) noexcept { return std::bit_cast<std::uint32_t> (v); }
inline std::uint64_t bitsOf (double v) noexcept { return std::bit_cast<std::uint64_t> (v); }

// Delay buffers whose length depends on the rate are powers of two, so the
// write index wraps with a mask.
inline int nextPowerOfTwo (int n) noexcept
{
    int p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

// One-pole low-pass: state += coef × (x − state).
struct OnePole
{
    float coef = 0.5f;
    float state = 0.0f;

    float process (float x) noexcept
    {
        state = state + coef * (x - state);
        return state;
    }

    // coef for a −3 dB point near fc at the rate the filter runs at; fc is
    // kept within [1 Hz, 0.45 × rate] so the filter stays stable and smooth.
    void setCutoff (float fc, double rate) noexcept
    {
        const float fr = (float) rate;
        if (fc < 1.0f)
            fc = 1.0f;
        else
            fc = std::min (fc, 0.45f * fr);
        coef = 1.0f - ::expf (-dspconst::twoPi * fc / fr);
    }
};

// One step of the state-variable low-pass, on a float or on lanes of them.
template <typename T>
inline T svfLowpassStep (T x, T g, T k, T h, T& s1, T& s2) noexcept
{
    const T v = (x - (g + k) * s1 - s2) * h;
    const T b = g * v + s1;
    const T l = g * b + s2;
    s1 = g * v + b;
    s2 = g * b + l;
    return l;
}

// Two-pole state-variable low-pass (topology-preserving), quality 0.707.
struct SvfLowpass
{
    double sampleRate = 44100.0;
    float g = 0.1f;
    float k = 1.4f;
    float h = 1.0f;
    float s1 = 0.0f;
    float s2 = 0.0f;

    void prepare (double rate, float fc) noexcept
    {
        sampleRate = rate;
        setCutoff (fc);
        s1 = 0.0f;
        s2 = 0.0f;
    }

    // The states are left alone, so the cutoff can move while the filter runs.
    void setCutoff (float fc) noexcept
    {
        // The limit is formed in double; tan stays well away from its pole.
        const float limited = fc < 10.0f ? 10.0f : (float) std::min ((double) fc, sampleRate * 0.5 * 0.95);
        g = ::tanf (dspconst::pi * limited / (float) sampleRate);
        k = 1.41442716f;
        h = 1.0f / (g * g + (g * k + 1.0f));
    }

    float process (float x) noexcept { return svfLowpassStep (x, g, k, h, s1, s2); }
};

// First-order DC-blocking high-pass with a 12 Hz corner once prepared.
struct DcBlocker
{
    float r = 0.999f;
    float x1 = 0.0f;
    float y1 = 0.0f;

    void prepare (double fs) noexcept
    {
        r = 1.0f + (-75.3982239f / (float) fs); // −2π × 12 as a float
        x1 = 0.0f;
        y1 = 0.0f;
    }

    float process (float x) noexcept
    {
        const float y = x - x1 + r * y1;
        x1 = x;
        y1 = y;
        return y;
    }
};

// Soft knee: unchanged up to t, then a tanh curve that approaches t + w with
// slope 1 at the knee. tanh is only evaluated beyond the knee.
inline float kneeClip (float x, float t, float w) noexcept
{
    const float a = std::fabs (x);
    if (a <= t)
        return x;
    const float y = t + w * ::tanhf ((a - t) / w);
    return x < 0.0f ? -y : y;
}

// Asymmetric form: each polarity has its own threshold, the knee width is 0.45 of it.
inline float kneeClipAsymmetric (float x, float tPos, float tNeg) noexcept
{
    const float t = x < 0.0f ? tNeg : tPos;
    return kneeClip (x, t, 0.45f * t);
}

// kneeClip and kneeClipAsymmetric on a whole array, in place: every element
// gets exactly the float the scalar form returns, but the hyperbolic tangents
// of the elements past their knee are gathered and taken in one batched call.
// The knee supplies the threshold for an element and the width for a threshold.
namespace kneeclip
{
    struct Symmetric
    {
        float t, w;
        float threshold (float) const noexcept { return t; }
        float width (float) const noexcept { return w; }
        // The same, lane by lane, each lane the scalar arithmetic.
        template <typename F>
        F thresholds (const F&) const noexcept
        {
            return F {} + t;
        }
        template <typename F>
        F widths (const F&) const noexcept
        {
            return F {} + w;
        }
    };

    struct Asymmetric
    {
        float tPos, tNeg;
        float threshold (float x) const noexcept { return x < 0.0f ? tNeg : tPos; }
        float width (float t) const noexcept { return 0.45f * t; }
        template <typename F>
        F thresholds (const F& x) const noexcept
        {
            return x < 0.0f ? F {} + tNeg : F {} + tPos;
        }
        template <typename F>
        F widths (const F& t) const noexcept
        {
            return 0.45f * t;
        }
    };

    inline constexpr int clipBatch = 128; // a multiple of the tangent's widest group of lanes
    inline constexpr int mostArrays = 2;

    template <typename Knee>
    inline bool pastKnee (float x, Knee knee) noexcept
    {
        return ! (std::fabs (x) <= knee.threshold (x)); // a NaN is: the scalar form passes it to tanhf too
    }

    // Clears the lanes of `within` where an element of v[0 .. n − 1] is past
    // the knee, in lanes: for a short block, which a counting loop's set-up
    // and reduction would cost more. Several arrays share one reduction.
    template <typename Knee>
    inline void clearPastKnee (const float* v, int n, Knee knee, IntLanes& within) noexcept
    {
        int i = 0;
        for (; i + 8 <= n; i += 8)
        {
            const FloatLanes x = loadLanes (v + i), y = loadLanes (v + i + 4);
            within &= (absLanes<FloatLanes, IntLanes> (x) <= knee.thresholds (x)) & (absLanes<FloatLanes, IntLanes> (y) <= knee.thresholds (y));
        }
        for (; i + 4 <= n; i += 4)
        {
            const FloatLanes x = loadLanes (v + i);
            within &= absLanes<FloatLanes, IntLanes> (x) <= knee.thresholds (x);
        }
        for (; i < n; ++i)
            within[0] &= pastKnee (v[i], knee) ? 0 : -1;
    }

    template <typename Knee>
    inline float clipArgument (float x, Knee knee) noexcept
    {
        const float t = knee.threshold (x);
        return (std::fabs (x) - t) / knee.width (t);
    }

    template <typename Knee>
    inline float clipped (float x, float tanhOfArgument, Knee knee) noexcept
    {
        const float t = knee.threshold (x);
        const float y = t + knee.width (t) * tanhOfArgument;
        return x < 0.0f ? -y : y;
    }

    // Elements [0, n) of arrays x[0 .. numArrays − 1] (two at most): each
    // batch's elements past the knee, from all the arrays, take their
    // tangents in one call. Apart from clipInPlace, which decides most short
    // blocks without it.
    template <typename Knee>
    [[gnu::noinline]] void clipBatches (float* const* x, int arrays, int n, Knee knee) noexcept
    {
        constexpr int batch = clipBatch;
        alignas (32) float arg[mostArrays * batch];
        float* where[mostArrays * batch];

        for (int start = 0; start < n; start += batch)
        {
            const int count = std::min (batch, n - start);

            // Counted by the compiler's widest lanes: a long batch's test is cheapest so.
            int past = 0;
            for (int a = 0; a < arrays; ++a)
            {
                const float* const v = x[a] + start;
                for (int i = 0; i < count; ++i)
                    past += pastKnee (v[i], knee) ? 1 : 0;
            }
            if (past == 0)
                continue;

            // Only the clipped elements, gathered (cheaper than passing all in lanes, even when most clip).
            int m = 0;
            for (int a = 0; a < arrays; ++a)
            {
                float* const v = x[a] + start;
                for (int i = 0; i < count; ++i)
                {
                    where[m] = v + i;
                    m += pastKnee (v[i], knee) ? 1 : 0;
                }
            }
            const int padded = (m + 7) & ~7; // whole groups of lanes: no remainder goes to the library one by one
            for (int j = 0; j < m; ++j)
                arg[j] = clipArgument (*where[j], knee);
            for (int j = m; j < padded; ++j)
                arg[j] = 0.0f;
            tanhfArray (arg, arg, padded);
            for (int j = 0; j < m; ++j)
                *where[j] = clipped (*where[j], arg[j], knee);
        }
    }

    // clipBatches, for a block of one batch or less only once it has shown that something clips.
    template <typename Knee>
    inline void clipInPlace (float* const* x, int numArrays, int n, Knee knee) noexcept
    {
        const int arrays = std::clamp (numArrays, 0, mostArrays);
        if (n <= clipBatch)
        {
            IntLanes within { -1, -1, -1, -1 };
            for (int a = 0; a < arrays; ++a)
                clearPastKnee (x[a], n, knee, within);
            if (! anyLaneSet (~within))
                return;
        }
        clipBatches (x, arrays, n, knee);
    }
}

// kneeClip (x[i], t, w) for i in [0, n), in place.
inline void kneeClipArray (float* x, int n, float t, float w) noexcept
{
    kneeclip::clipInPlace (&x, 1, n, kneeclip::Symmetric { t, w });
}

// kneeClipArray on x[0] and, with two arrays, x[1]: a short block's two
// channels then share their calls for the tangents.
inline void kneeClipArrays (float* const* x, int numArrays, int n, float t, float w) noexcept
{
    kneeclip::clipInPlace (x, numArrays, n, kneeclip::Symmetric { t, w });
}

// kneeClipAsymmetric (x[i], tPos, tNeg) for i in [0, n), in place.
inline void kneeClipAsymmetricArray (float* x, int n, float tPos, float tNeg) noexcept
{
    kneeclip::clipInPlace (&x, 1, n, kneeclip::Asymmetric { tPos, tNeg });
}

// 48-bit linear congruential generator (multiplier 0x5DEECE66D, increment 11).
// Returns a float in [0, 1): rounding u near 2^32 to float could give 1.0,
// hence the ceiling.
inline float nextRandom (std::uint64_t& state) noexcept
{
    const std::uint64_t t = state * 25214903917ull + 11ull;
    state = t & 0xFFFFFFFFFFFFull;
    const auto u = (std::uint32_t) (t >> 16);
    return std::min ((float) u * 0x1p-32f, 0.99999988f);
}

// Four-point Catmull-Rom read D samples behind write index w (slot w holds the
// sample written this frame). The caller keeps D within [2, L − 4].
inline float readCubic (const float* buffer, int length, int w, float D) noexcept
{
    const int i = (int) D;
    const float t = 1.0f - (D - (float) i);

    auto slot = [buffer, length] (int index) {
        int m = index % length;
        if (m < 0)
            m += length;
        return buffer[m];
    };

    const float p0 = slot (w - i - 2);
    const float p1 = slot (w - i - 1);
    const float p2 = slot (w - i);
    const float p3 = slot (w - i + 1);

    const float c1 = 0.5f * (p2 - p0);
    const float c2 = p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3;
    const float c3 = 0.5f * (p3 - p0) + 1.5f * (p1 - p2);
    return ((c3 * t + c2) * t + c1) * t + p1;
}

inline float readCubic (const std::vector<float>& buffer, int w, float D) noexcept
{
    return readCubic (buffer.data(), (int) buffer.size(), w, D);
}

// readCubic on a buffer whose length is a power of two, with `mask` = length − 1:
// for such lengths the mask is the same non-negative modulo, without a division.
inline float readCubicMasked (const float* buffer, int mask, int w, float D) noexcept
{
    const int i = (int) D;
    const float t = 1.0f - (D - (float) i);

    const float p0 = buffer[(w - i - 2) & mask];
    const float p1 = buffer[(w - i - 1) & mask];
    const float p2 = buffer[(w - i) & mask];
    const float p3 = buffer[(w - i + 1) & mask];

    const float c1 = 0.5f * (p2 - p0);
    const float c2 = p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3;
    const float c3 = 0.5f * (p3 - p0) + 1.5f * (p1 - p2);
    return ((c3 * t + c2) * t + c1) * t + p1;
}

// The four samples from index b on of a ring of mask + 1 samples (a power
// of two), wrapping past its end; one load where they lie in a row.
inline FloatLanes loadFourWrapped (const float* buffer, int b, int mask) noexcept
{
    if (b <= mask - 3)
        return loadLanes (buffer + b);
    return FloatLanes { buffer[b], buffer[(b + 1) & mask], buffer[(b + 2) & mask], buffer[(b + 3) & mask] };
}

// readCubicMasked at four delays at once, lane k reading at D[k], with
// lane k's result exactly readCubicMasked (buffer, mask, w, D[k]).
inline FloatLanes readCubicMasked4 (const float* buffer, int mask, int w, FloatLanes D) noexcept
{
    const IntLanes i = truncateLanes (D); // D ≥ 2: truncation is the integer part
    const FloatLanes t = 1.0f - (D - toFloatLanes (i));
    alignas (16) int first[4];
    storeLanes (first, (w - i - 2) & mask);

    // The four neighbours of each read, one read to a row, then turned so that a lane holds a read.
    FloatLanes rows[4];
    for (int k = 0; k < 4; ++k)
        rows[k] = loadFourWrapped (buffer, first[k], mask);
    FloatLanes p0, p1, p2, p3;
    transposeLanes (rows, p0, p1, p2, p3);

    const FloatLanes c1 = 0.5f * (p2 - p0);
    const FloatLanes c2 = p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3;
    const FloatLanes c3 = 0.5f * (p3 - p0) + 1.5f * (p1 - p2);
    return ((c3 * t + c2) * t + c1) * t + p1;
}

// Stereo rings stored interleaved: frame n's two channels at 2n and 2n + 1,
// mask + 1 frames (a power of two), then copies of the first guardFrames
// frames, so that the four neighbours of any read lie in a row. A delay
// shared by both channels then reads one run of eight floats for the four
// neighbours of both, and the interpolation of both channels runs in lanes.
namespace stereoring
{
    constexpr int guardFrames = 3;

    // Floats a ring of mask + 1 frames takes, its guard included.
    inline size_t ringFloats (int mask) noexcept { return 2 * ((size_t) mask + 1 + guardFrames); }

    // Frames b and b + 1 in `near` (L, R, L, R), b + 2 and b + 3 in `far`, for b in [0, mask].
    inline void loadFourFrames (const float* frames, int b, FloatLanes& near, FloatLanes& far) noexcept
    {
        near = loadLanes (frames + 2 * (size_t) b);
        far = loadLanes (frames + 2 * (size_t) b + 4);
    }

    // The Catmull-Rom of readCubicMasked, lane by lane.
    inline FloatLanes catmullRom (FloatLanes p0, FloatLanes p1, FloatLanes p2, FloatLanes p3, FloatLanes t) noexcept
    {
        const FloatLanes c1 = 0.5f * (p2 - p0);
        const FloatLanes c2 = p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3;
        const FloatLanes c3 = 0.5f * (p3 - p0) + 1.5f * (p1 - p2);
        return ((c3 * t + c2) * t + c1) * t + p1;
    }

    // Where readCubicMasked reads for each lane's delay: the first of the
    // four neighbouring frames, and the interpolation fraction.
    inline void readPoints (int mask, int w, FloatLanes D, int* first, FloatLanes& t) noexcept
    {
        const IntLanes i = truncateLanes (D); // D ≥ 2: truncation is the integer part
        t = 1.0f - (D - toFloatLanes (i));
        storeLanes (first, (w - i - 2) & mask);
    }

    // Each lane's four neighbouring frames for its delay D (frames 0 and 1 in
    // near, 2 and 3 in far) and its interpolation fraction t.
    inline void loadNeighbours (const float* frames, int mask, int w, FloatLanes D, FloatLanes (&near)[4], FloatLanes (&far)[4],
                                FloatLanes& t) noexcept
    {
        alignas (16) int first[4];
        readPoints (mask, w, D, first, t);
        for (int k = 0; k < 4; ++k)
            loadFourFrames (frames, first[k], near[k], far[k]);
    }

    // readCubicMasked of both channels at four delays D, each shared by the
    // two channels: `low` holds delays 0 and 1 (L, R, L, R), `high` 2 and 3;
    // every lane exactly what readCubicMasked returns on its channel's line.
    inline void readShared4 (const float* frames, int mask, int w, FloatLanes D, FloatLanes& low, FloatLanes& high) noexcept
    {
        FloatLanes near[4], far[4], t;
        loadNeighbours (frames, mask, w, D, near, far, t);

        low = catmullRom (shuffleLanes<0, 1, 4, 5> (near[0], near[1]), shuffleLanes<2, 3, 6, 7> (near[0], near[1]),
                          shuffleLanes<0, 1, 4, 5> (far[0], far[1]), shuffleLanes<2, 3, 6, 7> (far[0], far[1]),
                          shuffleLanes<0, 0, 1, 1> (t));
        high = catmullRom (shuffleLanes<0, 1, 4, 5> (near[2], near[3]), shuffleLanes<2, 3, 6, 7> (near[2], near[3]),
                           shuffleLanes<0, 1, 4, 5> (far[2], far[3]), shuffleLanes<2, 3, 6, 7> (far[2], far[3]),
                           shuffleLanes<2, 2, 3, 3> (t));
    }

    // readShared4, each read weighted by its window (window × read).
    inline void readWindowed4 (const float* frames, int mask, int w, FloatLanes D, FloatLanes window, FloatLanes& low,
                               FloatLanes& high) noexcept
    {
        readShared4 (frames, mask, w, D, low, high);
        low = shuffleLanes<0, 0, 1, 1> (window) * low;
        high = shuffleLanes<2, 2, 3, 3> (window) * high;
    }

    // Frame w's first `channels` channels from lanes 0 and 1, and its copy
    // in the guard; in mono the second stays as it was.
    inline void writeFrame (float* frames, int mask, int w, FloatLanes x, int channels) noexcept
    {
        const auto store = [&] (int n) {
            if (channels == 2)
                storeTwoLanes (frames + 2 * n, x);
            else if (channels == 1)
                frames[2 * n] = x[0];
        };
        store (w);
        if (w < guardFrames)
            store (w + mask + 1);
    }

    // readCubicMasked of channel k & 1 at delay D[k] in lane k: four reads
    // of their own, alternately of the left and the right channel.
    inline FloatLanes readAlternating4 (const float* frames, int mask, int w, FloatLanes D) noexcept
    {
        FloatLanes near[4], far[4], t;
        loadNeighbours (frames, mask, w, D, near, far, t);

        // A left read's points are lanes 0 and 2 of its frames, a right one's 1 and 3.
        const FloatLanes near01 = shuffleLanes<0, 2, 5, 7> (near[0], near[1]);
        const FloatLanes near23 = shuffleLanes<0, 2, 5, 7> (near[2], near[3]);
        const FloatLanes far01 = shuffleLanes<0, 2, 5, 7> (far[0], far[1]);
        const FloatLanes far23 = shuffleLanes<0, 2, 5, 7> (far[2], far[3]);
        return catmullRom (shuffleLanes<0, 2, 4, 6> (near01, near23), shuffleLanes<1, 3, 5, 7> (near01, near23),
                           shuffleLanes<0, 2, 4, 6> (far01, far23), shuffleLanes<1, 3, 5, 7> (far01, far23), t);
    }

    // readAlternating4 for two reads, a left one at D[0] and a right one at
    // D[1], in lanes 0 and 1 (2 and 3 repeat them).
    inline FloatLanes readAlternating2 (const float* frames, int mask, int w, FloatLanes D) noexcept
    {
        alignas (16) int first[4];
        FloatLanes t;
        readPoints (mask, w, shuffleLanes<0, 1, 0, 1> (D), first, t);
        FloatLanes near[2], far[2];
        for (int k = 0; k < 2; ++k)
            loadFourFrames (frames, first[k], near[k], far[k]);

        const FloatLanes near01 = shuffleLanes<0, 2, 5, 7> (near[0], near[1]);
        const FloatLanes far01 = shuffleLanes<0, 2, 5, 7> (far[0], far[1]);
        return catmullRom (shuffleLanes<0, 2, 0, 2> (near01), shuffleLanes<1, 3, 1, 3> (near01), shuffleLanes<0, 2, 0, 2> (far01),
                           shuffleLanes<1, 3, 1, 3> (far01), t);
    }
}

// OnePole, SvfLowpass and DcBlocker of two channels in lanes 0 and 1 (2 and
// 3 idle), as the stages keep them between blocks: taken from the two
// filters and run lane for lane exactly as their process (ranChannels
// below keeps an absent channel's states).
struct OnePoleLanes
{
    FloatLanes coef, state;

    explicit OnePoleLanes (const OnePole* f) noexcept
        : coef { f[0].coef, f[1].coef, 0.0f, 0.0f }, state { f[0].state, f[1].state, 0.0f, 0.0f }
    {
    }

    FloatLanes process (FloatLanes x) noexcept
    {
        state = state + coef * (x - state);
        return state;
    }
};

struct SvfLowpassLanes
{
    FloatLanes g, k, h, s1, s2;

    explicit SvfLowpassLanes (const SvfLowpass* f) noexcept
        : g { f[0].g, f[1].g, 0.0f, 0.0f }, k { f[0].k, f[1].k, 0.0f, 0.0f }, h { f[0].h, f[1].h, 0.0f, 0.0f },
          s1 { f[0].s1, f[1].s1, 0.0f, 0.0f }, s2 { f[0].s2, f[1].s2, 0.0f, 0.0f }
    {
    }

    FloatLanes process (FloatLanes x) noexcept { return svfLowpassStep (x, g, k, h, s1, s2); }
};

struct DcBlockerLanes
{
    FloatLanes r, x1, y1;

    explicit DcBlockerLanes (const DcBlocker* f) noexcept
        : r { f[0].r, f[1].r, 0.0f, 0.0f }, x1 { f[0].x1, f[1].x1, 0.0f, 0.0f }, y1 { f[0].y1, f[1].y1, 0.0f, 0.0f }
    {
    }

    FloatLanes process (FloatLanes x) noexcept
    {
        const FloatLanes y = x - x1 + r * y1;
        x1 = x;
        y1 = y;
        return y;
    }
};

// Filter f for both channels in its lanes form (channel c in lane c): what a
// stage that keeps its filters in lanes between blocks starts from.
template <typename InLanes, typename Filter>
InLanes inBothLanes (const Filter& f) noexcept
{
    const Filter pair[2] = { f, f };
    return InLanes (pair);
}

// A state's lanes after a block on `channels` channels (channel c in lane
// c): the lanes of the channels present from `ran`, the others from `kept`.
// In mono lane 1 ran on silence, and the second channel's state stays as it was.
template <int channels>
inline FloatLanes ranChannels (FloatLanes ran, FloatLanes kept) noexcept
{
    static_assert (channels >= 0 && channels <= 2);
    if constexpr (channels == 2)
        return ran;
    else if constexpr (channels == 1)
        return shuffleLanes<0, 5, 6, 7> (ran, kept);
    else
        return kept;
}

// body (std::integral_constant<int, n> {}) for a count n of 0, 1 or 2 channels (as
// stageChannels gives it): a stage's loop gets one form per count, in which the
// loops over channels unroll and each channel's lanes stay in registers.
template <typename Body>
inline void forChannelCount (int channels, Body&& body) noexcept
{
    switch (channels)
    {
        case 2: body (std::integral_constant<int, 2> {}); break;
        case 1: body (std::integral_constant<int, 1> {}); break;
        default: body (std::integral_constant<int, 0> {}); break;
    }
}
