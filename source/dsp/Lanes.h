#pragma once

// Lanes of four floats or ints (and eight floats for AVX code), the one place
// where the DSP meets compiler vector extensions. GCC and Clang both take the
// vector_size types, their element-wise operators, comparisons and ?: select,
// __builtin_convertvector and __builtin_shufflevector, and both compile them
// to the same per-lane IEEE arithmetic: each lane does exactly what the scalar
// code would (the build contracts nothing), bit for bit.

#include <cstring>
#ifdef __SSE__
 #include <xmmintrin.h>
#endif

typedef float FloatLanes __attribute__ ((vector_size (16)));
typedef int IntLanes __attribute__ ((vector_size (16)));

// Eight float lanes, only for functions compiled for AVX. They are passed by
// reference: by value they would change the calling convention of code built
// without AVX (Clang refuses, GCC warns).
typedef float FloatLanes8 __attribute__ ((vector_size (32)));

inline FloatLanes loadLanes (const float* p) noexcept
{
    FloatLanes v;
    std::memcpy (&v, p, sizeof v);
    return v;
}

inline IntLanes loadLanes (const int* p) noexcept
{
    IntLanes v;
    std::memcpy (&v, p, sizeof v);
    return v;
}

inline void storeLanes (float* p, FloatLanes v) noexcept { std::memcpy (p, &v, sizeof v); }
inline void storeLanes (int* p, IntLanes v) noexcept { std::memcpy (p, &v, sizeof v); }

inline void loadLanes (FloatLanes8& v, const float* p) noexcept { std::memcpy (&v, p, sizeof v); }
inline void storeLanes (float* p, const FloatLanes8& v) noexcept { std::memcpy (p, &v, sizeof v); }

inline FloatLanes broadcast (float x) noexcept { return FloatLanes { x, x, x, x }; }

// Two floats in lanes 0 and 1 (2 and 3 zero), and lanes 0 and 1 back: a
// stereo frame, or the two channels of an interleaved line's slot.
inline FloatLanes loadTwoLanes (const float* p) noexcept { return FloatLanes { p[0], p[1], 0.0f, 0.0f }; }
inline void storeTwoLanes (float* p, FloatLanes v) noexcept { std::memcpy (p, &v, 2 * sizeof (float)); }

// std::clamp (x, lo, hi) of each lane, comparison for comparison (a NaN stays a NaN).
inline FloatLanes clampLanes (FloatLanes x, float lo, float hi) noexcept
{
    const FloatLanes atLeastLo = x < broadcast (lo) ? broadcast (lo) : x;
    return broadcast (hi) < atLeastLo ? broadcast (hi) : atLeastLo;
}

// std::fabs of each lane of F (I: the ints of its width): the sign bit cleared.
template <typename F, typename I>
inline F absLanes (const F& x) noexcept
{
    return (F) ((I) x & 0x7fffffff);
}

// −1 where !(x <= bound), a NaN's lanes included, 0 elsewhere: ~(x <= bound)
// in one comparison where the optimiser would take two steps.
inline void notAtMostLanes (IntLanes& out, FloatLanes x, FloatLanes bound) noexcept
{
#ifdef __SSE__
    out = (IntLanes) _mm_cmpnle_ps ((__m128) x, (__m128) bound);
#else
    out = ~(x <= bound);
#endif
}

// Whether any lane of a comparison's result holds.
inline bool anyLane (IntLanes m) noexcept { return (m[0] | m[1] | m[2] | m[3]) != 0; }

// (float) of each lane, rounding to nearest as the scalar conversion does.
inline FloatLanes toFloatLanes (IntLanes x) noexcept { return __builtin_convertvector(x, FloatLanes); }

// (int) of each lane: truncation toward zero, for lanes within the int range.
inline IntLanes truncateLanes (FloatLanes x) noexcept { return __builtin_convertvector(x, IntLanes); }

// Lanes picked from a and b by index: 0..3 are a's lanes, 4..7 b's.
template <int i0, int i1, int i2, int i3>
inline FloatLanes shuffleLanes (FloatLanes a, FloatLanes b) noexcept
{
    static_assert (i0 >= 0 && i0 < 8 && i1 >= 0 && i1 < 8 && i2 >= 0 && i2 < 8 && i3 >= 0 && i3 < 8);
    return __builtin_shufflevector (a, b, i0, i1, i2, i3);
}

// Lanes of a rearranged by index 0..3.
template <int i0, int i1, int i2, int i3>
inline FloatLanes shuffleLanes (FloatLanes a) noexcept
{
    static_assert (i0 < 4 && i1 < 4 && i2 < 4 && i3 < 4);
    return shuffleLanes<i0, i1, i2, i3> (a, a);
}

// floor of each lane, as an integer, for |x| < 2^31: the truncation, one
// lower where it rounded up. Equal to std::floor on every float the stereo
// space passes it (checked float by float in ChainRegressionTests.cpp).
inline IntLanes floorLanes (FloatLanes x) noexcept
{
    const IntLanes truncated = truncateLanes (x);
    return truncated + (IntLanes) (toFloatLanes (truncated) > x); // a comparison is −1 where it holds, 0 elsewhere
}

// Rows r[0..3] to columns: c0 holds element 0 of every row, c1 element 1, and so on.
inline void transposeLanes (const FloatLanes* r, FloatLanes& c0, FloatLanes& c1, FloatLanes& c2, FloatLanes& c3) noexcept
{
    const FloatLanes a = shuffleLanes<0, 4, 1, 5> (r[0], r[1]);
    const FloatLanes b = shuffleLanes<0, 4, 1, 5> (r[2], r[3]);
    const FloatLanes c = shuffleLanes<2, 6, 3, 7> (r[0], r[1]);
    const FloatLanes d = shuffleLanes<2, 6, 3, 7> (r[2], r[3]);
    c0 = shuffleLanes<0, 1, 4, 5> (a, b);
    c1 = shuffleLanes<2, 3, 6, 7> (a, b);
    c2 = shuffleLanes<0, 1, 4, 5> (c, d);
    c3 = shuffleLanes<2, 3, 6, 7> (c, d);
}

// ---- The same operations for four and for eight lanes, each by reference,
// so that one piece of code can run at either width.

inline void loadLanes (FloatLanes& v, const float* p) noexcept { v = loadLanes (p); }
// One lane: a loop's last frames, one at a time, through the same code.
inline void loadLanes (float& v, const float* p) noexcept { v = *p; }
inline void storeLanes (float* p, float v) noexcept { *p = v; }
inline void toFloatLanes (FloatLanes& out, IntLanes x) noexcept { out = toFloatLanes (x); }
inline void floorLanes (IntLanes& out, FloatLanes x) noexcept { out = floorLanes (x); }

// x < bound ? bound : x, lane by lane.
inline void raiseToLanes (FloatLanes& x, float bound) noexcept { x = x < bound ? broadcast (bound) : x; }

// x > bound ? x − bound : x, lane by lane: phases brought back into their period.
inline void wrapAboveLanes (FloatLanes& x, float bound) noexcept { x = x > bound ? x - bound : x; }

// where[i] == value ? a[i] : b[i].
inline void selectWhereEqual (FloatLanes& out, IntLanes where, int value, FloatLanes a, FloatLanes b) noexcept
{
    out = where == value ? a : b;
}

// Whether every lane of v equals x; whether any lane exceeds x.
inline bool anyLaneSet (IntLanes v) noexcept
{
    const IntLanes folded = v | __builtin_shufflevector (v, v, 2, 3, 0, 1);
    return (folded[0] | folded[1]) != 0;
}
inline bool allLanesEqual (IntLanes v, int x) noexcept { return ! anyLaneSet (v ^ x); }
// Whether every lane of a comparison's result (each lane 0 or −1) holds.
inline bool allLanesHold (IntLanes m) noexcept { return ! anyLaneSet (~m); }
inline bool anyLaneAbove (IntLanes v, int x) noexcept { return anyLaneSet ((IntLanes) (v > x)); }

// Bit i set where lane i of a comparison's result holds (is −1).
inline unsigned laneBits (IntLanes m) noexcept
{
#ifdef __SSE__
    return (unsigned) _mm_movemask_ps ((__m128) m);
#else
    const IntLanes bits = m & IntLanes { 1, 2, 4, 8 };
    const IntLanes folded = bits | __builtin_shufflevector (bits, bits, 2, 3, 0, 1);
    return (unsigned) (folded[0] | folded[1]);
#endif
}

// ---- Eight lanes of ints, and the conversions between the eight-lane types.
// Like FloatLanes8, passed and returned by reference only; in a build without
// AVX each operation becomes two SSE ones.

typedef int IntLanes8 __attribute__ ((vector_size (32)));

inline void loadLanes (IntLanes8& v, const int* p) noexcept { std::memcpy (&v, p, sizeof v); }
inline void storeLanes (int* p, const IntLanes8& v) noexcept { std::memcpy (p, &v, sizeof v); }

// (float) of each lane, rounding to nearest as the scalar conversion does.
inline void toFloatLanes (FloatLanes8& out, const IntLanes8& x) noexcept { out = __builtin_convertvector(x, FloatLanes8); }

// Comparisons and selects of eight lanes: with AVX2 one operation each;
// without, GCC would take them lane by lane, so they run as two halves of
// four, each lane the same operation either way.
inline void splitLanes (const FloatLanes8& v, FloatLanes& low, FloatLanes& high) noexcept
{
    std::memcpy (&low, &v, sizeof low);
    std::memcpy (&high, reinterpret_cast<const char*> (&v) + sizeof low, sizeof high);
}
inline void splitLanes (const IntLanes8& v, IntLanes& low, IntLanes& high) noexcept
{
    std::memcpy (&low, &v, sizeof low);
    std::memcpy (&high, reinterpret_cast<const char*> (&v) + sizeof low, sizeof high);
}
inline void joinLanes (FloatLanes8& v, FloatLanes low, FloatLanes high) noexcept
{
    std::memcpy (&v, &low, sizeof low);
    std::memcpy (reinterpret_cast<char*> (&v) + sizeof low, &high, sizeof high);
}
inline void joinLanes (IntLanes8& v, IntLanes low, IntLanes high) noexcept
{
    std::memcpy (&v, &low, sizeof low);
    std::memcpy (reinterpret_cast<char*> (&v) + sizeof low, &high, sizeof high);
}

inline void raiseToLanes (FloatLanes8& x, float bound) noexcept
{
#ifdef __AVX2__
    x = x < bound ? (FloatLanes8 {} + bound) : x;
#else
    FloatLanes low, high;
    splitLanes (x, low, high);
    raiseToLanes (low, bound);
    raiseToLanes (high, bound);
    joinLanes (x, low, high);
#endif
}

inline void wrapAboveLanes (FloatLanes8& x, float bound) noexcept
{
#ifdef __AVX2__
    x = x > bound ? x - bound : x;
#else
    FloatLanes low, high;
    splitLanes (x, low, high);
    wrapAboveLanes (low, bound);
    wrapAboveLanes (high, bound);
    joinLanes (x, low, high);
#endif
}

inline void selectWhereEqual (FloatLanes8& out, const IntLanes8& where, int value, const FloatLanes8& a,
                              const FloatLanes8& b) noexcept
{
#ifdef __AVX2__
    out = where == value ? a : b;
#else
    IntLanes w0, w1;
    FloatLanes a0, a1, b0, b1;
    splitLanes (where, w0, w1);
    splitLanes (a, a0, a1);
    splitLanes (b, b0, b1);
    joinLanes (out, w0 == value ? a0 : b0, w1 == value ? a1 : b1);
#endif
}

inline bool allLanesEqual (const IntLanes8& v, int x) noexcept
{
    IntLanes low, high;
    splitLanes (v, low, high);
    return ! anyLaneSet ((low ^ x) | (high ^ x));
}
inline bool anyLaneAbove (const IntLanes8& v, int x) noexcept
{
    IntLanes low, high;
    splitLanes (v, low, high);
    return anyLaneSet ((IntLanes) ((low > x) | (high > x)));
}

// floor of each lane, as floorLanes does it for four.
inline void floorLanes (IntLanes8& out, const FloatLanes8& x) noexcept
{
#ifdef __AVX2__
    const IntLanes8 truncated = __builtin_convertvector(x, IntLanes8);
    FloatLanes8 back;
    toFloatLanes (back, truncated);
    out = truncated + (IntLanes8) (back > x);
#else
    FloatLanes low, high;
    splitLanes (x, low, high);
    joinLanes (out, floorLanes (low), floorLanes (high));
#endif
}

// ---- The widest lanes the code has: eight with AVX2; four without, where two
// halves of eight cost more than one group of four.
#ifdef __AVX2__
using WideLanes = FloatLanes8;
using WideMask = IntLanes8;
#else
using WideLanes = FloatLanes;
using WideMask = IntLanes;
#endif
constexpr int wideLaneCount = (int) (sizeof (WideLanes) / sizeof (float));

#ifdef __AVX2__
 #include <array>
 #include <cstdint>
 #include <immintrin.h>

// ---- Packing the chosen lanes of a group of eight to the front of an array,
// and back: a vector gather of the elements a batch works on, with tables
// in place of a loop over the lanes. The chosen lanes are those where the
// mask (a comparison's result) is −1.

namespace lanetables
{
    struct LaneIndices
    {
        std::array<std::array<std::uint8_t, 8>, 256> pack {};   // the chosen lanes, in order
        std::array<std::array<std::uint8_t, 8>, 256> unpack {}; // for each lane, the chosen lanes before it
        std::array<std::uint8_t, 256> count {};
    };

    constexpr LaneIndices makeLaneIndices() noexcept
    {
        LaneIndices t;
        for (int bits = 0; bits < 256; ++bits)
        {
            int chosen = 0;
            for (int lane = 0; lane < 8; ++lane)
            {
                t.unpack[(size_t) bits][(size_t) lane] = (std::uint8_t) chosen;
                if ((bits >> lane) & 1)
                    t.pack[(size_t) bits][(size_t) chosen++] = (std::uint8_t) lane;
            }
            t.count[(size_t) bits] = (std::uint8_t) chosen;
        }
        return t;
    }

    // Internal to each unit: no shared symbol for the AVX2 code to export.
    static constexpr LaneIndices laneIndices = makeLaneIndices();

    inline __m256i indicesOf (const std::array<std::uint8_t, 8>& bytes) noexcept
    {
        return _mm256_cvtepu8_epi32 (_mm_loadl_epi64 (reinterpret_cast<const __m128i*> (bytes.data())));
    }
}

// The lanes a mask (a comparison's result) chooses as the bits of an int,
// lane 0 the lowest: a choice that costs a byte to keep between two passes.
inline unsigned laneBits (const IntLanes8& mask) noexcept { return (unsigned) _mm256_movemask_ps ((__m256) mask); }

// allLanesHold for eight lanes: one look at their sign bits.
inline bool allLanesHold (const IntLanes8& m) noexcept { return laneBits (m) == 0xffu; }

// notAtMostLanes for eight lanes.
inline void notAtMostLanes (IntLanes8& out, const FloatLanes8& x, const FloatLanes8& bound) noexcept
{
    out = (IntLanes8) _mm256_cmp_ps ((__m256) x, (__m256) bound, _CMP_NLE_UQ);
}

// The lanes of v chosen by bits, in order, to dst[0 ..]; all eight of dst's
// floats are written. Returns how many were chosen.
inline int packLanes (float* dst, const FloatLanes8& v, unsigned bits) noexcept
{
    const __m256 packed = _mm256_permutevar8x32_ps ((__m256) v, lanetables::indicesOf (lanetables::laneIndices.pack[bits]));
    _mm256_storeu_ps (dst, packed);
    return lanetables::laneIndices.count[bits];
}

// The inverse of packLanes: src[0 ..] back into the chosen lanes of v, in
// order; each other lane takes the next float of src (src has eight floats
// to read). Returns how many were taken.
inline int unpackLanes (FloatLanes8& v, const float* src, unsigned bits) noexcept
{
    v = (FloatLanes8) _mm256_permutevar8x32_ps (_mm256_loadu_ps (src), lanetables::indicesOf (lanetables::laneIndices.unpack[bits]));
    return lanetables::laneIndices.count[bits];
}
#endif
