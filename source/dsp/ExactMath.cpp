#include "ExactMath.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

#if defined(__x86_64__)
 #include <immintrin.h>
#endif

// The replicas of glibc 2.36 follow its algorithms operation for operation,
// each IEEE operation in the same precision and order as the compiled library
// (read from its source and its machine code), so that the same float comes
// out; the correctly rounded tanhf is this file's own (it needs only to be
// exact). The two borrowed algorithms carry permissive licences:
//
// sinf: ARM's optimized-routines (Szabolcs Nagy), MIT licence.
//   Copyright (c) 2018 Arm Ltd. Permission is hereby granted, free of charge,
//   to any person obtaining a copy of this software and associated
//   documentation files (the "Software"), to deal in the Software without
//   restriction, including without limitation the rights to use, copy,
//   modify, merge, publish, distribute, sublicense, and/or sell copies of
//   the Software, and to permit persons to whom the Software is furnished to
//   do so, subject to the following conditions: The above copyright notice
//   and this permission notice shall be included in all copies or
//   substantial portions of the Software. THE SOFTWARE IS PROVIDED "AS IS",
//   WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED.
//
// tanhf and expm1f: Sun's fdlibm, as converted to float by Ian Lance Taylor.
//   Copyright (C) 1993 by Sun Microsystems, Inc. All rights reserved.
//   Developed at SunPro, a Sun Microsystems, Inc. business. Permission to
//   use, copy, modify, and distribute this software is freely granted,
//   provided that this notice is preserved.

namespace
{
    using ArrayFunction = void (*) (const float*, float*, int) noexcept;

    void sinfLibrary (const float* x, float* y, int count) noexcept
    {
        for (int i = 0; i < count; ++i)
            y[i] = ::sinf (x[i]);
    }

    void tanhfLibrary (const float* x, float* y, int count) noexcept
    {
        // tanhf(±0) is ±0: the lanes that a clip leaves alone pass a zero and need no call.
        for (int i = 0; i < count; ++i)
            y[i] = (std::bit_cast<std::uint32_t> (x[i]) << 1) == 0 ? x[i] : ::tanhf (x[i]);
    }

    // Arguments on which the two forms of glibc's sinf differ in the last
    // bit: all six of them in [0, 120), none below 53 (found by comparing the
    // replicas, each proven against its form). So the chain's sines, all in
    // [0, 2π], are the same from both forms.
    constexpr float sinfFormsDiffer[] = { 0x1.ab6152p+5f, 0x1.46b80ep+6f, 0x1.46ba88p+6f,
                                          0x1.52e6cp+6f, 0x1.9eb0a8p+6f, 0x1.d0f4aap+6f };

    // What a replica must return like the library before it is used: the
    // arguments above, arguments where glibc's result is not the correctly
    // rounded one (so that a library with another algorithm fails), and one
    // or two from each of the algorithms' branches.
    constexpr float sinfChecks[] = { 0x1.ab6152p+5f, 0x1.46b80ep+6f, 0x1.46ba88p+6f, 0x1.52e6cp+6f, 0x1.9eb0a8p+6f,
                                     0x1.d0f4aap+6f, 0x1.906ef8p-1f, 0x1.2cf642p+1f, 0x1.314fdep+1f, 0x1.4a720ep+1f,
                                     0x1.6fa99ap+1f, 0x1.9f834ep+1f, 0x1.a87464p+1f, 0.0f, 1.0e-5f, 0.5f, 1.0f,
                                     2.0f, 3.14159274f, 4.5f, 6.28318548f, 100.0f };
    // Arguments where glibc 2.36's tanhf is not correctly rounded, the first
    // such in binades across its branches (x · (1 + x) and expm1f's, −t/(t + 2)
    // and 1 − 2/(t + 2)): on each, one of the two tanhf replicas returns the
    // library's float and the other does not.
    constexpr float tanhfFormsDiffer[] = { 0x1.000002p-25f, 0x1.001d56p-12f, 0x1.000002p-11f, 0x1p-7f,
                                           0x1.000002p-4f, 0x1p-3f, 0x1.000002p-1f, 0x1.000012p+0f,
                                           0x1.000012p+1f, 0x1.000746p+2f };

    // What a replica must return like the library before it is used: the
    // arguments above, more where glibc 2.36 is not correctly rounded,
    // arguments whose tanh lies so near a midpoint between floats that the
    // correctly rounded replica takes them from its table, and one or two
    // from each of the algorithms' branches, up to the saturation and beyond.
    constexpr float tanhfChecks[] = { 0x1.000002p-25f, 0x1.001d56p-12f, 0x1.000002p-11f, 0x1p-7f, 0x1.000002p-4f,
                                      0x1p-3f, 0x1.000002p-1f, 0x1.000012p+0f, 0x1.000012p+1f, 0x1.000746p+2f,
                                      0x1.033232p-7f, 0x1.19919p-7f, 0x1.232826p-7f, 0x1.365552p-7f, 0x1.3cb9b6p-7f,
                                      0x1.86fbc4p-10f, 0x1.dc0accp-2f, 0x1.713746p-12f, 0x1.8f60bep+2f, 0.0f,
                                      1.0e-20f, 1.0e-9f, 0.3f, 0.9f, 1.5f, 5.0f, 9.0f, 0x1.205966p+3f, 0x1.205968p+3f,
                                      9.5f, 30.0f, __builtin_inff() };
}

#if defined(__x86_64__)
namespace
{
    // p through a pointer the compiler cannot follow: a store to the results
    // might then change what it points at, so each step reads the constants
    // as memory operands instead of holding them in registers, where they
    // did not fit and were built and spilled on every call.
    template <typename T>
    [[gnu::always_inline]] inline T* hiddenConstants (T* p) noexcept
    {
        asm(""
            : "+r"(p));
        return p;
    }

    // ---- sinf ------------------------------------------------------------
    // The argument in double; below 2^-12 the sine is the argument itself;
    // below 0.75 a polynomial of it; else reduced by the nearest multiple of
    // π/2 (the quadrant n from a truncating conversion of x · 2/π · 2^24),
    // then the sine or cosine polynomial of the remainder by n's parity, the
    // sign from n. Above 120 the library reduces differently: not replicated.

    constexpr std::uint32_t sinfLimitBits = 0x42F00000; // 120

    constexpr double invHalfPiScaled = 0x1.45F306DC9C883p+23; // 2/π · 2^24
    constexpr double halfPi = 0x1.921FB54442D18p0;
    constexpr double sin1 = -0x1.555545995a603p-3, sin2 = 0x1.1107605230bc4p-7, sin3 = -0x1.994eb3774cf24p-13;
    // Quadrants with bit 1 set use all five negated.
    constexpr double cos0 = 1.0, cos1 = -0x1.ffffffd0c621cp-2, cos2 = 0x1.55553e1068f19p-5,
                     cos3 = -0x1.6c087e89a359dp-10, cos4 = 0x1.99343027bf8c3p-16;

    // The replicas reach the library's results with fewer steps, each exact:
    // - below 0.75 the quadrant comes out 0 (0.75 < π/4) and the remainder
    //   x − 0 · π/2 is x itself, the small branch's argument;
    // - below 2^-12 the polynomial rounds to x, which the library returns;
    // - quadrants with bit 1 set negate the remainder of the sine and every
    //   coefficient of the cosine, and rounding is symmetric, so the result's
    //   sign is flipped instead.
    // (The proofs cover every float of [0, 120).)

    // The last bits inside the range in every lane, read as hidden constants.
    alignas (16) constexpr std::int32_t sinfLastInside[4] = { (int) sinfLimitBits - 1, (int) sinfLimitBits - 1, (int) sinfLimitBits - 1,
                                                              (int) sinfLimitBits - 1 };

    [[gnu::always_inline]] inline const __m128i* opaqueSinfLastInside() noexcept
    {
        return reinterpret_cast<const __m128i*> (hiddenConstants (sinfLastInside));
    }

    // Lanes of 4 floats (as 32-bit integers) outside [0, 120): their top bits set.
    inline __m128i sinfOutside (__m128i bits) noexcept
    {
        return _mm_or_si128 (bits, _mm_cmpgt_epi32 (bits, _mm_load_si128 (opaqueSinfLastInside())));
    }

    // Quadrants 2 and 3 as the floats' sign bits.
    inline __m128i sinfFlip (__m128i n) noexcept { return _mm_slli_epi32 (_mm_srli_epi32 (n, 1), 31); }

    // The library's SSE2 form: separate multiplications and additions, two
    // doubles a pair, the groups of four floats as pairs; each step on every
    // pair before the next, as in the FMA form below.
    template <std::size_t groups>
    [[gnu::always_inline]] inline void sinfSse2Fours (const __m128 (&xf)[groups], __m128 (&y)[groups]) noexcept
    {
        constexpr std::size_t pairs = 2 * groups;
        __m128d x[pairs], r[pairs], r2[pairs], odd[pairs], x3[pairs], s1[pairs], x7[pairs], s[pairs], sine[pairs],
            low[pairs], x4[pairs], c[pairs], high[pairs], x6[pairs], cosine[pairs];
        __m128i n[pairs];
        for (std::size_t g = 0; g < groups; ++g)
        {
            x[2 * g] = _mm_cvtps_pd (xf[g]);
            x[2 * g + 1] = _mm_cvtps_pd (_mm_movehl_ps (xf[g], xf[g]));
        }
        for (std::size_t p = 0; p < pairs; ++p)
            n[p] = _mm_cvttpd_epi32 (_mm_mul_pd (x[p], _mm_set1_pd (invHalfPiScaled)));
        for (std::size_t p = 0; p < pairs; ++p)
            n[p] = _mm_srai_epi32 (_mm_add_epi32 (n[p], _mm_set1_epi32 (0x800000)), 24);
        for (std::size_t p = 0; p < pairs; ++p)
            r[p] = _mm_sub_pd (x[p], _mm_mul_pd (_mm_cvtepi32_pd (n[p]), _mm_set1_pd (halfPi)));
        for (std::size_t p = 0; p < pairs; ++p)
            r2[p] = _mm_mul_pd (r[p], r[p]);
        for (std::size_t p = 0; p < pairs; ++p)
        {
            // n's bit 0 as a mask per double.
            const __m128i one = _mm_set1_epi32 (1);
            const __m128i odd32 = _mm_cmpeq_epi32 (_mm_and_si128 (n[p], one), one);
            odd[p] = _mm_castsi128_pd (_mm_unpacklo_epi32 (odd32, odd32));
        }

        // Even quadrants: the sine polynomial of the remainder; odd ones: the cosine polynomial.
        for (std::size_t p = 0; p < pairs; ++p)
            x3[p] = _mm_mul_pd (r2[p], r[p]);
        for (std::size_t p = 0; p < pairs; ++p)
            s1[p] = _mm_add_pd (_mm_mul_pd (r2[p], _mm_set1_pd (sin3)), _mm_set1_pd (sin2));
        for (std::size_t p = 0; p < pairs; ++p)
            low[p] = _mm_add_pd (_mm_mul_pd (r2[p], _mm_set1_pd (cos1)), _mm_set1_pd (cos0));
        for (std::size_t p = 0; p < pairs; ++p)
            x4[p] = _mm_mul_pd (r2[p], r2[p]);
        for (std::size_t p = 0; p < pairs; ++p)
            high[p] = _mm_add_pd (_mm_mul_pd (r2[p], _mm_set1_pd (cos4)), _mm_set1_pd (cos3));
        for (std::size_t p = 0; p < pairs; ++p)
            x7[p] = _mm_mul_pd (r2[p], x3[p]);
        for (std::size_t p = 0; p < pairs; ++p)
            s[p] = _mm_add_pd (_mm_mul_pd (x3[p], _mm_set1_pd (sin1)), r[p]);
        for (std::size_t p = 0; p < pairs; ++p)
            c[p] = _mm_add_pd (low[p], _mm_mul_pd (x4[p], _mm_set1_pd (cos2)));
        for (std::size_t p = 0; p < pairs; ++p)
            x6[p] = _mm_mul_pd (r2[p], x4[p]);
        for (std::size_t p = 0; p < pairs; ++p)
            sine[p] = _mm_add_pd (_mm_mul_pd (s1[p], x7[p]), s[p]);
        for (std::size_t p = 0; p < pairs; ++p)
            cosine[p] = _mm_add_pd (c[p], _mm_mul_pd (high[p], x6[p]));
        for (std::size_t p = 0; p < pairs; ++p)
            sine[p] = _mm_or_pd (_mm_and_pd (odd[p], cosine[p]), _mm_andnot_pd (odd[p], sine[p]));

        for (std::size_t g = 0; g < groups; ++g)
        {
            const __m128 unsigned4 = _mm_movelh_ps (_mm_cvtpd_ps (sine[2 * g]), _mm_cvtpd_ps (sine[2 * g + 1]));
            y[g] = _mm_xor_ps (unsigned4, _mm_castsi128_ps (sinfFlip (_mm_unpacklo_epi64 (n[2 * g], n[2 * g + 1]))));
        }
    }

    // The library's FMA form: the same steps, with the multiply-adds fused
    // exactly where the library's FMA build fuses them; four doubles a group.
    // The quadrant stays in double: (⌊y⌋ + 2^23) >> 24 with y = x · 2/π · 2^24
    // is ⌊y · 2^-24 + 1/2⌋, and y · 2^-24 is x · 2/π rounded once, exactly.
    // Each step runs on every group before the next: the groups' dependency
    // chains advance side by side instead of one group's filling the scheduler.
    // The FMA form's constants, each in four lanes, in the order sinfFmaFours takes them.
    enum SinfFmaConstant
    {
        fmaInvHalfPi,
        fmaHalf,
        fmaHalfPi,
        fmaTwoTo52,
        fmaSin1,
        fmaSin2,
        fmaSin3,
        fmaCos0,
        fmaCos1,
        fmaCos2,
        fmaCos3,
        fmaCos4,
        fmaConstants
    };
    alignas (32) constexpr double sinfFmaConstants[fmaConstants][4] = {
        { invHalfPiScaled * 0x1p-24, invHalfPiScaled * 0x1p-24, invHalfPiScaled * 0x1p-24, invHalfPiScaled * 0x1p-24 },
        { 0.5, 0.5, 0.5, 0.5 },
        { halfPi, halfPi, halfPi, halfPi },
        { 0x1p52, 0x1p52, 0x1p52, 0x1p52 },
        { sin1, sin1, sin1, sin1 },
        { sin2, sin2, sin2, sin2 },
        { sin3, sin3, sin3, sin3 },
        { cos0, cos0, cos0, cos0 },
        { cos1, cos1, cos1, cos1 },
        { cos2, cos2, cos2, cos2 },
        { cos3, cos3, cos3, cos3 },
        { cos4, cos4, cos4, cos4 },
    };

    // The constants hidden: held in registers across the loop they were
    // broadcast and spilled on every call, some 50 instructions, which a
    // short block's few calls paid in full.
    [[gnu::always_inline]] inline const double (*opaqueSinfFmaConstants() noexcept)[4] { return hiddenConstants (sinfFmaConstants); }

    template <std::size_t groups>
    [[gnu::always_inline]] __attribute__ ((target ("avx2,fma"))) inline void sinfFmaFours (const __m128 (&xf)[groups], __m128 (&y)[groups],
                                                                                           const double (*k)[4]) noexcept
    {
        const auto constant = [k](SinfFmaConstant c) __attribute__ ((target ("avx2,fma"))) { return _mm256_load_pd (k[c]); };
        __m256d x[groups], n[groups], r[groups], r2[groups], odd[groups], flip[groups], x3[groups], s1[groups], x7[groups], s[groups],
            sine[groups], x4[groups], low[groups], high[groups], x6[groups], c[groups], cosine[groups];
        for (std::size_t g = 0; g < groups; ++g)
            x[g] = _mm256_cvtps_pd (xf[g]);
        for (std::size_t g = 0; g < groups; ++g)
            n[g] = _mm256_mul_pd (x[g], constant (fmaInvHalfPi));
        for (std::size_t g = 0; g < groups; ++g)
            n[g] = _mm256_floor_pd (_mm256_add_pd (n[g], constant (fmaHalf)));
        for (std::size_t g = 0; g < groups; ++g)
            r[g] = _mm256_fnmadd_pd (n[g], constant (fmaHalfPi), x[g]);
        for (std::size_t g = 0; g < groups; ++g)
            r2[g] = _mm256_mul_pd (r[g], r[g]);
        for (std::size_t g = 0; g < groups; ++g)
        {
            const __m256i nBits = _mm256_castpd_si256 (_mm256_add_pd (n[g], constant (fmaTwoTo52))); // n in the low bits
            odd[g] = _mm256_castsi256_pd (_mm256_slli_epi64 (nBits, 63));                            // blendv looks at the sign bit
            flip[g] = _mm256_castsi256_pd (_mm256_slli_epi64 (_mm256_srli_epi64 (nBits, 1), 63));
        }

        for (std::size_t g = 0; g < groups; ++g)
            x3[g] = _mm256_mul_pd (r2[g], r[g]);
        for (std::size_t g = 0; g < groups; ++g)
            s1[g] = _mm256_fmadd_pd (r2[g], constant (fmaSin3), constant (fmaSin2));
        for (std::size_t g = 0; g < groups; ++g)
            x4[g] = _mm256_mul_pd (r2[g], r2[g]);
        for (std::size_t g = 0; g < groups; ++g)
            low[g] = _mm256_fmadd_pd (r2[g], constant (fmaCos1), constant (fmaCos0));
        for (std::size_t g = 0; g < groups; ++g)
            high[g] = _mm256_fmadd_pd (r2[g], constant (fmaCos4), constant (fmaCos3));
        for (std::size_t g = 0; g < groups; ++g)
            x7[g] = _mm256_mul_pd (r2[g], x3[g]);
        for (std::size_t g = 0; g < groups; ++g)
            s[g] = _mm256_fmadd_pd (x3[g], constant (fmaSin1), r[g]);
        for (std::size_t g = 0; g < groups; ++g)
            x6[g] = _mm256_mul_pd (r2[g], x4[g]);
        for (std::size_t g = 0; g < groups; ++g)
            c[g] = _mm256_fmadd_pd (x4[g], constant (fmaCos2), low[g]);
        for (std::size_t g = 0; g < groups; ++g)
            sine[g] = _mm256_fmadd_pd (s1[g], x7[g], s[g]);
        for (std::size_t g = 0; g < groups; ++g)
            cosine[g] = _mm256_fmadd_pd (high[g], x6[g], c[g]);
        for (std::size_t g = 0; g < groups; ++g)
            y[g] = _mm256_cvtpd_ps (_mm256_xor_pd (_mm256_blendv_pd (sine[g], cosine[g], odd[g]), flip[g]));
    }

    // Lanes of four floats outside the replica's range, as a mask of 8 bits for two groups.
    inline int sinfOutsideMask (__m128 a, __m128 b) noexcept
    {
        return _mm_movemask_ps (_mm_castsi128_ps (sinfOutside (_mm_castps_si128 (a))))
            | _mm_movemask_ps (_mm_castsi128_ps (sinfOutside (_mm_castps_si128 (b)))) << 4;
    }

    // Eight floats from `in` to `out` (which may be the same): two independent
    // groups of four, the lanes outside the replica's range through the library.
    template <typename Eight>
    [[gnu::always_inline]] inline void sinfEight (const float* in, float* out, Eight eight) noexcept
    {
        alignas (16) float args[8];
        std::memcpy (args, in, sizeof args);
        const __m128 a = _mm_load_ps (args), b = _mm_load_ps (args + 4);
        __m128 results[2];
        eight (a, b, results);
        _mm_storeu_ps (out, results[0]);
        _mm_storeu_ps (out + 4, results[1]);
        const int outside = sinfOutsideMask (a, b);
        if (outside != 0) [[unlikely]]
            for (int k = 0; k < 8; ++k)
                if ((outside >> k) & 1)
                    out[k] = ::sinf (args[k]);
    }

    // What sinfBlocks leaves: groups of eight with lanes for the library, and
    // a last partial group through a copy padded with zeros. Apart from the
    // loop of whole groups: its calls would make that loop keep its values in
    // memory and save registers on every call.
    template <typename Eight>
    [[gnu::always_inline]] inline void sinfRest (const float* x, float* y, int count, Eight eight) noexcept
    {
        int i = 0;
        for (; i + 8 <= count; i += 8)
            sinfEight (x + i, y + i, eight);
        if (i < count)
        {
            alignas (16) float last[8] = {};
            for (int k = 0; i + k < count; ++k)
                last[k] = x[i + k];
            sinfEight (last, last, eight);
            for (int k = 0; i + k < count; ++k)
                y[i + k] = last[k];
        }
    }

    // Whole groups of eight in place, up to the first with a lane outside the
    // replica's range; `rest`, sinfRest in a function of its own, takes it from there.
    template <typename Eight, typename Rest>
    [[gnu::always_inline]] inline void sinfBlocks (const float* x, float* y, int count, Eight eight, Rest rest) noexcept
    {
        int i = 0;
        for (; i + 8 <= count; i += 8)
        {
            const __m128 a = _mm_loadu_ps (x + i), b = _mm_loadu_ps (x + i + 4);
            if (sinfOutsideMask (a, b) != 0) [[unlikely]]
                break;
            __m128 results[2];
            eight (a, b, results);
            _mm_storeu_ps (y + i, results[0]);
            _mm_storeu_ps (y + i + 4, results[1]);
        }
        if (i < count)
            rest (x + i, y + i, count - i);
    }

    struct SinfSse2Eight
    {
        void operator() (__m128 a, __m128 b, __m128 (&results)[2]) const noexcept
        {
            sinfSse2Fours<2> ({ a, b }, results);
        }
    };

    struct SinfFmaEight
    {
        const double (*k)[4];
        __attribute__ ((target ("avx2,fma"))) void operator() (__m128 a, __m128 b, __m128 (&results)[2]) const noexcept
        {
            sinfFmaFours<2> ({ a, b }, results, k);
        }
    };

    [[gnu::noinline, gnu::flatten]] void sinfSse2Rest (const float* x, float* y, int count) noexcept
    {
        sinfRest (x, y, count, SinfSse2Eight {});
    }

    [[gnu::noinline, gnu::flatten]] __attribute__ ((target ("avx2,fma"))) void sinfFmaRest (const float* x, float* y, int count) noexcept
    {
        sinfRest (x, y, count, SinfFmaEight { opaqueSinfFmaConstants() });
    }

    // ---- tanhf -----------------------------------------------------------
    // fdlibm's tanhf for x ≥ 0, all in float: below 2^-55 x·(1 + x); below 1
    // −t / (t + 2) with t = expm1f(−2x); from 1 on 1 − 2 / (t + 2) with
    // t = expm1f(2x); and exactly 1 from the saturation point on (the library
    // gets there through 1 − 2/(t + 2) rounding to 1 below 22, and returns
    // 1 − 10^−30 from 22 on).
    //
    // expm1f(y) is needed only for y in (−2, −2^−54] and [2, 2·saturation):
    // below 2^−25 in magnitude it is y; otherwise y = k·ln2 + r with k = 0
    // for |y| ≤ ln2/2, ±1 below 1.5·ln2, else k = trunc(y/ln2 ± 1/2); a
    // rational approximation of r, then the form for k: 0, −1, k ≤ −2
    // (k ≥ −3 here), 2 ≤ k ≤ 22 and 23 ≤ k ≤ 56 (k ≤ 26 here).

    constexpr std::int32_t tanhfTinyBits = 0x24000000; // 2^-55
    constexpr std::int32_t tanhfOneBits = 0x3f800000;
    constexpr std::int32_t tanhfSaturationBits = 0x41102cb4; // 9.0109134: the first float of the saturation
    constexpr std::int32_t infinityBits = 0x7f800000;

    typedef float Float4 __attribute__ ((vector_size (16)));
    typedef std::int32_t Int4 __attribute__ ((vector_size (16)));
    typedef float Float8 __attribute__ ((vector_size (32)));
    typedef std::int32_t Int8 __attribute__ ((vector_size (32)));
    typedef std::uint32_t UInt4 __attribute__ ((vector_size (16)));
    typedef std::uint32_t UInt8 __attribute__ ((vector_size (32)));

    // The integer constants that the steps compare against, mask or add with,
    // each in every lane of I, read through a pointer the compiler cannot follow (as
    // the sine's constants): held in registers they were broadcast and
    // spilled on every call, which a short block's few calls paid in full.
    template <typename I>
    struct TanhfLimits
    {
        I magnitude, oneStepLow, generalLow, belowOne, infinity, one, exponentBias, middleTop, upperTop, wideTop,
            expm1Identity, tiny, saturation;
    };

    template <typename I>
    alignas (32) constexpr TanhfLimits<I> tanhfLimits = { I {} + 0x7fffffff, I {} + 0x3eb17218, I {} + 0x3f851592,
                                                          I {} + tanhfOneBits, I {} + infinityBits, I {} + 1, I {} + 127,
                                                          I {} + 22, I {} + 56, I {} + -2, I {} + 0x33000000,
                                                          I {} + tanhfTinyBits, I {} + tanhfSaturationBits };

    template <typename I>
    [[gnu::always_inline]] inline const TanhfLimits<I>& opaqueTanhfLimits() noexcept
    {
        return *hiddenConstants (&tanhfLimits<I>);
    }

    // One group's values between the steps of tanhfGroups. F and I: float and
    // signed 32-bit integer lanes, as many of each.
    template <typename F, typename I>
    struct TanhfLanes
    {
        F x, y, r, c, hxs, e, expm1;
        I ix, hx, k;
    };

    // expm1f(y): the reduction to k, r and c.
    template <typename F, typename I>
    [[gnu::always_inline]] inline void tanhfReduce (TanhfLanes<F, I>& v) noexcept
    {
        const F zero = {};
        const I none = {};
        const F y = v.y;
        const I hy = (I) y;
        const TanhfLimits<I>& limits = opaqueTanhfLimits<I>();
        const I hx = hy & limits.magnitude;
        const I negative = hy < 0;
        const I oneStep = (hx > limits.oneStepLow) & (hx < limits.generalLow);
        const I general = hx >= limits.generalLow;

        constexpr float ln2Hi = 6.9313812256e-01f, ln2Lo = 9.0580006145e-06f, invLn2 = 1.4426950216e+00f;
        const I kGeneral = __builtin_convertvector(invLn2 * y + (negative ? (zero + -0.5f) : (zero + 0.5f)), I);
        const F tGeneral = __builtin_convertvector(kGeneral, F);
        const F hi = general ? y - tGeneral * ln2Hi : (negative ? y + ln2Hi : y - ln2Hi);
        const F lo = general ? tGeneral * ln2Lo : (negative ? (zero + -ln2Lo) : (zero + ln2Lo));
        const I k = general ? kGeneral : (oneStep ? (negative ? -limits.one : limits.one) : none);
        const F reduced = hi - lo;
        v.hx = hx;
        v.k = k;
        v.r = k == 0 ? y : reduced;
        v.c = (hi - reduced) - lo;
    }

    // The rational approximation: e.
    template <typename F, typename I>
    [[gnu::always_inline]] inline void tanhfRational (TanhfLanes<F, I>& v) noexcept
    {
        constexpr float q1 = -3.3333335072e-02f, q2 = 1.5873016091e-03f, q3 = -7.9365076090e-05f,
                        q4 = 4.0082177293e-06f, q5 = -2.0109921195e-07f;
        const F r = v.r;
        const F hfx = 0.5f * r;
        const F hxs = r * hfx;
        const F r1 = 1.0f + hxs * (q1 + hxs * (q2 + hxs * (q3 + hxs * (q4 + hxs * q5))));
        const F t3 = 3.0f - r1 * hfx;
        v.hxs = hxs;
        v.e = hxs * ((r1 - t3) / (6.0f - r * t3));
    }

    // The result for each k; 2^k enters by adding k to the exponent field.
    // The exponent arithmetic runs on U, unsigned 32-bit lanes: in the lanes
    // whose result is discarded k can be anything, and unsigned lanes wrap
    // where signed ones would overflow.
    template <typename F, typename I, typename U>
    [[gnu::always_inline]] inline void tanhfExpm1 (TanhfLanes<F, I>& v) noexcept
    {
        const F r = v.r, c = v.c, e = v.e, hxs = v.hxs;
        const I k = v.k;
        const TanhfLimits<I>& limits = opaqueTanhfLimits<I>();
        const F atZero = r - (r * e - hxs);
        const F ek = ((e - c) * r - c) - hxs;
        const F atMinusOne = 0.5f * (r - ek) - 0.5f;
        const U exponentStep = (U) k << 23;
        const F twoToMinusK = (F) (((U) limits.exponentBias - (U) k) << 23);
        const F wide = (F) ((U) (1.0f - (ek - r)) + exponentStep) - 1.0f;            // k ≤ −2 or k > 56
        const F middle = (F) ((U) ((1.0f - twoToMinusK) - (ek - r)) + exponentStep); // 2 ≤ k ≤ 22
        const F upper = (F) ((U) ((r - (ek + twoToMinusK)) + 1.0f) + exponentStep);  // 23 ≤ k ≤ 56
        F expm1 = k <= limits.middleTop ? middle : upper;
        expm1 = ((k <= limits.wideTop) | (k > limits.upperTop)) ? wide : expm1;
        expm1 = k == -1 ? atMinusOne : expm1;
        expm1 = k == 0 ? atZero : expm1;
        v.expm1 = v.hx < limits.expm1Identity ? v.y : expm1;
    }

    // U as in tanhfExpm1. Each step runs on every group before the next: the
    // groups' long dependency chains advance side by side instead of one
    // group's filling the scheduler.
    template <typename F, typename I, typename U, std::size_t groups>
    [[gnu::always_inline]] inline void tanhfGroups (const float* in, float* out) noexcept
    {
        constexpr std::size_t lanes = sizeof (F) / sizeof (float);
        TanhfLanes<F, I> v[groups];
        for (std::size_t g = 0; g < groups; ++g)
        {
            std::memcpy (&v[g].x, in + g * lanes, sizeof (F));
            v[g].ix = (I) v[g].x;
            // expm1f's argument.
            v[g].y = v[g].ix < opaqueTanhfLimits<I>().belowOne ? v[g].x * -2.0f : v[g].x + v[g].x;
        }
        for (std::size_t g = 0; g < groups; ++g)
            tanhfReduce (v[g]);
        for (std::size_t g = 0; g < groups; ++g)
            tanhfRational (v[g]);
        for (std::size_t g = 0; g < groups; ++g)
            tanhfExpm1<F, I, U> (v[g]);

        // tanhf
        // Below 1: −t / (t + 2); from 1 on: 1 − 2 / (t + 2). One division serves both.
        for (std::size_t g = 0; g < groups; ++g)
        {
            const F zero = {};
            const F x = v[g].x, expm1 = v[g].expm1;
            const I ix = v[g].ix;
            const I below1 = ix < opaqueTanhfLimits<I>().belowOne;
            const F quotient = (below1 ? -expm1 : zero + 2.0f) / (expm1 + 2.0f);
            F z = below1 ? quotient : 1.0f - quotient;
            z = ix < opaqueTanhfLimits<I>().tiny ? (1.0f + x) * x : z;
            z = ix >= opaqueTanhfLimits<I>().saturation ? (zero + 1.0f) : z;
            std::memcpy (out + g * lanes, &z, sizeof z);
        }
    }

    // ---- correctly rounded tanhf ----------------------------------------
    // tanh (x) = (e^2x − 1) / (e^2x + 1) in double: 2x = k·ln2 + r with
    // |r| ≤ ln2/2, expm1 (r) by its Taylor series to r^12, e^2x − 1 =
    // 2^k·expm1 (r) + (2^k − 1) (exact but for the sums; for k = 0 the quotient
    // is expm1 (2x) / (expm1 (2x) + 2)). In units of 2^-29 of the result's
    // float spacing (the spacing of doubles there), the double is within
    // about 6 units of tanh (x) (6.2 at most on every 97th float, against
    // MPFR). Rounding it to float gives the correctly rounded result unless
    // it lies within tanhfNearMidpoint (32) units of a midpoint between
    // floats; those lanes take their results from tanhfHardCases, which holds
    // every argument whose tanh lies within 64 units of a midpoint (found with
    // MPFR by tools/tanhf-hard-cases), so an error up to 32 units would still
    // be caught. The proof in tests/ExactMathTests.cpp covers every float.
    // Below 2^-12 the result is x itself; from the saturation on exactly 1.

    struct TanhfHardCase
    {
        std::uint32_t x, y;
    };

    constexpr TanhfHardCase tanhfHardCases[] = {
        { 0x39b89ba2, 0x39b89ba2 }, // tanh (0x1.713744p-12) ~ 0x1.713744p-12, 32.18 units
        { 0x39b89ba3, 0x39b89ba2 }, // tanh (0x1.713746p-12) ~ 0x1.713744p-12, 34.38 units
        { 0x3a27ba3b, 0x3a27ba39 }, // tanh (0x1.4f7476p-11) ~ 0x1.4f7472p-11, 63.15 units
        { 0x3a5e773a, 0x3a5e7736 }, // tanh (0x1.bcee74p-11) ~ 0x1.bcee6cp-11, 53.84 units
        { 0x3ac37de2, 0x3ac37dd9 }, // tanh (0x1.86fbc4p-10) ~ 0x1.86fbb2p-10, 5.04 units
        { 0x3adbc904, 0x3adbc8f6 }, // tanh (0x1.b79208p-10) ~ 0x1.b791ecp-10, 31.40 units
        { 0x3bc11b0b, 0x3bc11a78 }, // tanh (0x1.823616p-8) ~ 0x1.8234fp-8, 59.05 units
        { 0x3bc8b605, 0x3bc8b561 }, // tanh (0x1.916c0ap-8) ~ 0x1.916ac2p-8, 26.91 units
        { 0x3c4e34b0, 0x3c4e31e7 }, // tanh (0x1.9c696p-7) ~ 0x1.9c63cep-7, 52.10 units
        { 0x3c96ae2e, 0x3c96a9d5 }, // tanh (0x1.2d5c5cp-6) ~ 0x1.2d53aap-6, 18.55 units
        { 0x3ca1e990, 0x3ca1e42a }, // tanh (0x1.43d32p-6) ~ 0x1.43c854p-6, 60.30 units
        { 0x3cd41b91, 0x3cd40f70 }, // tanh (0x1.a83722p-6) ~ 0x1.a81eep-6, 12.61 units
        { 0x3d7c3055, 0x3d7bdee1 }, // tanh (0x1.f860aap-5) ~ 0x1.f7bdc2p-5, 18.40 units
        { 0x3da99442, 0x3da93150 }, // tanh (0x1.532884p-4) ~ 0x1.5262ap-4, 55.03 units
        { 0x3dc95db7, 0x3dc8b83d }, // tanh (0x1.92bb6ep-4) ~ 0x1.91707ap-4, 49.25 units
        { 0x3dee483b, 0x3ded3676 }, // tanh (0x1.dc9076p-4) ~ 0x1.da6cecp-4, 51.79 units
        { 0x3e150cd4, 0x3e14019e }, // tanh (0x1.2a19a8p-3) ~ 0x1.28033cp-3, 45.67 units
        { 0x3eee0566, 0x3ede3cbe }, // tanh (0x1.dc0accp-2) ~ 0x1.bc797cp-2, 9.14 units
        { 0x3ef6afee, 0x3ee537fe }, // tanh (0x1.ed5fdcp-2) ~ 0x1.ca6ffcp-2, 31.32 units
        { 0x3f172be6, 0x3f07bf71 }, // tanh (0x1.2e57ccp-1) ~ 0x1.0f7ee2p-1, 39.78 units
        { 0x3f20b67f, 0x3f0e786b }, // tanh (0x1.416cfep-1) ~ 0x1.1cf0d6p-1, 23.66 units
        { 0x3f325d3b, 0x3f1a2fc3 }, // tanh (0x1.64ba76p-1) ~ 0x1.345f86p-1, 55.80 units
        { 0x3f97fbc7, 0x3f546b44 }, // tanh (0x1.2ff78ep+0) ~ 0x1.a8d688p-1, 27.88 units
        { 0x3fb3c82a, 0x3f62e68b }, // tanh (0x1.679054p+0) ~ 0x1.c5cd16p-1, 49.58 units
        { 0x3ff8bc7e, 0x3f75b4df }, // tanh (0x1.f178fcp+0) ~ 0x1.eb69bep-1, 24.63 units
        { 0x4013cd84, 0x3f7affb3 }, // tanh (0x1.279b08p+1) ~ 0x1.f5ff66p-1, 26.49 units
        { 0x4053eea7, 0x3f7f51f5 }, // tanh (0x1.a7dd4ep+1) ~ 0x1.fea3eap-1, 57.72 units
        { 0x40a6ef82, 0x3f7ffc25 }, // tanh (0x1.4ddf04p+2) ~ 0x1.fff84ap-1, 20.78 units
        { 0x40acb4d0, 0x3f7ffd50 }, // tanh (0x1.5969ap+2) ~ 0x1.fffaap-1, 13.81 units
        { 0x40c5e8ca, 0x3f7fff71 }, // tanh (0x1.8bd194p+2) ~ 0x1.fffee2p-1, 18.21 units
        { 0x40c7b05f, 0x3f7fff80 }, // tanh (0x1.8f60bep+2) ~ 0x1.ffffp-1, 36.74 units
    };

    constexpr std::int32_t tanhfIdentityBits = 0x39800000; // 2^-12
    constexpr std::uint64_t tanhfNearMidpoint = 32;

    typedef double Double4 __attribute__ ((vector_size (32)));
    typedef double Double8 __attribute__ ((vector_size (64)));
    typedef std::uint64_t ULong2 __attribute__ ((vector_size (16)));
    typedef std::uint64_t ULong4 __attribute__ ((vector_size (32)));
    typedef std::uint64_t ULong8 __attribute__ ((vector_size (64)));

    // Whether any lane has its top bit set. The wide ones fold their halves
    // together first. (By reference: no wide vectors cross a function
    // boundary outside the AVX2 functions.)

    [[gnu::always_inline]] inline bool anyLane (const Int4& m) noexcept { return _mm_movemask_ps ((__m128) m) != 0; }
    [[gnu::always_inline]] inline bool anyLane (const ULong2& m) noexcept { return _mm_movemask_pd ((__m128d) m) != 0; }
    inline bool anyLane (const ULong4& m) noexcept;

    template <typename Half, typename Wide>
    [[gnu::always_inline]] inline bool anyLaneOfHalves (const Wide& m) noexcept
    {
        Half half[2];
        std::memcpy (half, &m, sizeof m);
        const Half folded = half[0] | half[1];
        return anyLane (folded);
    }

    [[gnu::always_inline]] inline bool anyLane (const Int8& m) noexcept { return anyLaneOfHalves<Int4> (m); }
    [[gnu::always_inline]] inline bool anyLane (const ULong4& m) noexcept { return anyLaneOfHalves<ULong2> (m); }
    [[gnu::always_inline]] inline bool anyLane (const ULong8& m) noexcept { return anyLaneOfHalves<ULong4> (m); }

    float tanhfHardCaseOr (float x, float otherwise) noexcept
    {
        const std::uint32_t bits = std::bit_cast<std::uint32_t> (x);
        const auto* end = std::end (tanhfHardCases);
        const auto* found = std::lower_bound (std::begin (tanhfHardCases), end, bits,
                                              [] (const TanhfHardCase& h, std::uint32_t b) { return h.x < b; });
        return found != end && found->x == bits ? std::bit_cast<float> (found->y) : otherwise;
    }

    // F and I: float and 32-bit integer lanes; D and L: as many double and
    // 64-bit unsigned lanes. Each step runs on every group before the next,
    // as in tanhfGroups.
    template <typename F, typename I, typename D, typename L, std::size_t groups>
    [[gnu::always_inline]] inline void tanhfCorrectlyRoundedGroups (const float* in, float* out) noexcept
    {
        constexpr std::size_t lanes = sizeof (F) / sizeof (float);
        const F zero = {};
        F x[groups];
        I ix[groups];
        D y[groups], shifted[groups], r[groups], r2[groups], r4[groups], r8[groups], q[groups], scale[groups],
            scaled[groups], t[groups];
        for (std::size_t g = 0; g < groups; ++g)
        {
            std::memcpy (&x[g], in + g * lanes, sizeof (F));
            ix[g] = (I) x[g];
            // Saturated lanes (infinity among them) evaluate 9.5 instead, to stay finite.
            const F clamped = ix[g] < tanhfSaturationBits ? x[g] : zero + 9.5f;
            y[g] = __builtin_convertvector(clamped, D) * 2.0;
        }

        constexpr double invLn2 = 0x1.71547652b82fep0, shifter = 0x1.8p52;
        constexpr double ln2Hi = 0x1.62e42fee00000p-1, ln2Lo = 0x1.a39ef35793c76p-33; // k · ln2Hi is exact
        for (std::size_t g = 0; g < groups; ++g)
            shifted[g] = y[g] * invLn2 + shifter; // k in the low bits
        for (std::size_t g = 0; g < groups; ++g)
        {
            const D k = shifted[g] - shifter;
            r[g] = (y[g] - k * ln2Hi) - k * ln2Lo;
        }

        // In Estrin's order: short dependency chains.
        constexpr double c2 = 1.0 / 2, c3 = 1.0 / 6, c4 = 1.0 / 24, c5 = 1.0 / 120, c6 = 1.0 / 720, c7 = 1.0 / 5040,
                         c8 = 1.0 / 40320, c9 = 1.0 / 362880, c10 = 1.0 / 3628800, c11 = 1.0 / 39916800,
                         c12 = 1.0 / 479001600;
        for (std::size_t g = 0; g < groups; ++g)
            r2[g] = r[g] * r[g];
        for (std::size_t g = 0; g < groups; ++g)
            r4[g] = r2[g] * r2[g];
        for (std::size_t g = 0; g < groups; ++g)
            r8[g] = r4[g] * r4[g];
        for (std::size_t g = 0; g < groups; ++g)
        {
            const D rg = r[g], r2g = r2[g];
            q[g] = ((rg * c3 + c2) + r2g * (rg * c5 + c4)) + r4[g] * ((rg * c7 + c6) + r2g * (rg * c9 + c8))
                + r8[g] * ((rg * c11 + c10) + r2g * c12);
        }
        for (std::size_t g = 0; g < groups; ++g)
        {
            const D expm1r = r[g] + r2[g] * q[g];
            scale[g] = (D) (((L) shifted[g] << 52) + 0x3ff0000000000000ull); // 2^k
            scaled[g] = scale[g] * expm1r;
        }
        for (std::size_t g = 0; g < groups; ++g)
            t[g] = (scaled[g] + (scale[g] - 1.0)) / (scaled[g] + (scale[g] + 1.0));

        // The double's low 29 bits below or above half the float spacing by
        // less than tanhfNearMidpoint: the table decides. Such lanes come out
        // of the masking as 0, and of the subtraction with the top bit set.
        L nearMidpoint[groups];
        L anyNear = {};
        for (std::size_t g = 0; g < groups; ++g)
        {
            F z = __builtin_convertvector(t[g], F);
            z = ix[g] < tanhfIdentityBits ? x[g] : z;
            z = ix[g] >= tanhfSaturationBits ? zero + 1.0f : z;
            std::memcpy (out + g * lanes, &z, sizeof z);
            nearMidpoint[g] = (((L) t[g] + (0x10000000 + tanhfNearMidpoint)) & (0x1fffffff & ~(2 * tanhfNearMidpoint - 1))) - 1;
            anyNear |= nearMidpoint[g];
        }
        if (anyLane (anyNear)) [[unlikely]]
        {
            for (std::size_t g = 0; g < groups; ++g)
                for (std::size_t i = 0; i < lanes; ++i)
                    if ((nearMidpoint[g][i] >> 63) != 0)
                        out[g * lanes + i] = tanhfHardCaseOr (x[g][i], out[g * lanes + i]); // the argument: `in` may be `out`
        }
    }

    // Whether any lane of `groups` groups from `in` lies outside +0 up to +infinity.
    template <typename I, std::size_t groups>
    [[gnu::always_inline]] inline bool tanhfOutside (const float* in) noexcept
    {
        constexpr std::size_t lanes = sizeof (I) / sizeof (float);
        I outside = {};
        for (std::size_t g = 0; g < groups; ++g)
        {
            I bits;
            std::memcpy (&bits, in + g * lanes, sizeof bits);
            outside |= bits | (bits > opaqueTanhfLimits<I>().infinity);
        }
        return anyLane (outside);
    }

    // Lanes the replicas cover: +0 up to +infinity; a step with any other
    // lane goes to the library whole. `in` may be `out`.
    template <typename I, std::size_t groups, auto compute>
    [[gnu::always_inline]] inline void tanhfGroupsOrLibrary (const float* in, float* out) noexcept
    {
        if (tanhfOutside<I, groups> (in)) [[unlikely]]
        {
            for (std::size_t k = 0; k < groups * (sizeof (I) / sizeof (float)); ++k)
                out[k] = ::tanhf (in[k]);
            return;
        }
        compute (in, out);
    }

    // Steps of `groups` whole groups, then single groups in place; a last
    // partial group runs through a copy padded with zeros, so that every
    // covered argument is the replica's.
    template <typename I, std::size_t groups, auto several, auto one>
    [[gnu::always_inline]] inline void tanhfRest (const float* x, float* y, int count) noexcept
    {
        constexpr int lanes = (int) (sizeof (I) / sizeof (float)), step = (int) groups * lanes;
        int i = 0;
        for (; i + step <= count; i += step)
            tanhfGroupsOrLibrary<I, groups, several> (x + i, y + i);
        for (; i + lanes <= count; i += lanes)
            tanhfGroupsOrLibrary<I, 1, one> (x + i, y + i);
        if (i < count)
        {
            alignas (32) float last[(std::size_t) lanes] = {};
            for (int k = 0; i + k < count; ++k)
                last[k] = x[i + k];
            tanhfGroupsOrLibrary<I, 1, one> (last, last);
            for (int k = 0; i + k < count; ++k)
                y[i + k] = last[k];
        }
    }

    // tanhfRest's steps and groups as long as every lane is covered; `rest`,
    // tanhfRest in a function of its own, takes the remainder, so that the
    // loops here call nothing and save no registers.
    template <typename I, std::size_t groups, auto several, auto one, auto rest>
    [[gnu::always_inline]] inline void tanhfBlocks (const float* x, float* y, int count) noexcept
    {
        constexpr int lanes = (int) (sizeof (I) / sizeof (float)), step = (int) groups * lanes;
        int i = 0;
        for (; i + step <= count && ! tanhfOutside<I, groups> (x + i); i += step)
            several (x + i, y + i);
        for (; i + lanes <= count && ! tanhfOutside<I, 1> (x + i); i += lanes)
            one (x + i, y + i);
        if (i < count) [[unlikely]]
            rest (x + i, y + i, count - i);
    }

    [[gnu::noinline]] void tanhfSse2Rest (const float* x, float* y, int count) noexcept
    {
        tanhfRest<Int4, 2, tanhfGroups<Float4, Int4, UInt4, 2>, tanhfGroups<Float4, Int4, UInt4, 1>> (x, y, count);
    }

    [[gnu::noinline]] __attribute__ ((target ("avx2"))) void tanhfAvx2Rest (const float* x, float* y, int count) noexcept
    {
        tanhfRest<Int8, 2, tanhfGroups<Float8, Int8, UInt8, 2>, tanhfGroups<Float8, Int8, UInt8, 1>> (x, y, count);
    }

    [[gnu::noinline]] void tanhfCorrectlyRoundedSse2Rest (const float* x, float* y, int count) noexcept
    {
        tanhfRest<Int4, 2, tanhfCorrectlyRoundedGroups<Float4, Int4, Double4, ULong4, 2>,
                  tanhfCorrectlyRoundedGroups<Float4, Int4, Double4, ULong4, 1>> (x, y, count);
    }

    [[gnu::noinline]] __attribute__ ((target ("avx2"))) void tanhfCorrectlyRoundedAvx2Rest (const float* x, float* y, int count) noexcept
    {
        tanhfRest<Int8, 2, tanhfCorrectlyRoundedGroups<Float8, Int8, Double8, ULong8, 2>,
                  tanhfCorrectlyRoundedGroups<Float8, Int8, Double8, ULong8, 1>> (x, y, count);
    }
}

namespace exactmath
{
    // Flattened: the group's arithmetic inlines into the loop only there, past the intermediate templates.
    [[gnu::flatten]] void sinfSse2 (const float* x, float* y, int count) noexcept
    {
        sinfBlocks (x, y, count, SinfSse2Eight {}, sinfSse2Rest);
    }

    [[gnu::flatten]] __attribute__ ((target ("avx2,fma"))) void sinfAvx2Fma (const float* x, float* y, int count) noexcept
    {
        sinfBlocks (x, y, count, SinfFmaEight { opaqueSinfFmaConstants() }, sinfFmaRest);
    }

    void tanhfSse2 (const float* x, float* y, int count) noexcept
    {
        tanhfBlocks<Int4, 2, tanhfGroups<Float4, Int4, UInt4, 2>, tanhfGroups<Float4, Int4, UInt4, 1>, tanhfSse2Rest> (x, y, count);
    }

    __attribute__ ((target ("avx2"))) void tanhfAvx2 (const float* x, float* y, int count) noexcept
    {
        tanhfBlocks<Int8, 2, tanhfGroups<Float8, Int8, UInt8, 2>, tanhfGroups<Float8, Int8, UInt8, 1>, tanhfAvx2Rest> (x, y, count);
    }

    void tanhfCorrectlyRoundedSse2 (const float* x, float* y, int count) noexcept
    {
        tanhfBlocks<Int4, 2, tanhfCorrectlyRoundedGroups<Float4, Int4, Double4, ULong4, 2>,
                    tanhfCorrectlyRoundedGroups<Float4, Int4, Double4, ULong4, 1>, tanhfCorrectlyRoundedSse2Rest> (x, y, count);
    }

    __attribute__ ((target ("avx2"))) void tanhfCorrectlyRoundedAvx2 (const float* x, float* y, int count) noexcept
    {
        tanhfBlocks<Int8, 2, tanhfCorrectlyRoundedGroups<Float8, Int8, Double8, ULong8, 2>,
                    tanhfCorrectlyRoundedGroups<Float8, Int8, Double8, ULong8, 1>, tanhfCorrectlyRoundedAvx2Rest> (x, y, count);
    }

    bool cpuHasAvx2Fma() noexcept
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
    }

    bool cpuHasAvx2() noexcept
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx2");
    }
}
#else
namespace exactmath
{
    void sinfSse2 (const float* x, float* y, int count) noexcept { sinfLibrary (x, y, count); }
    void sinfAvx2Fma (const float* x, float* y, int count) noexcept { sinfLibrary (x, y, count); }
    void tanhfSse2 (const float* x, float* y, int count) noexcept { tanhfLibrary (x, y, count); }
    void tanhfAvx2 (const float* x, float* y, int count) noexcept { tanhfLibrary (x, y, count); }
    void tanhfCorrectlyRoundedSse2 (const float* x, float* y, int count) noexcept { tanhfLibrary (x, y, count); }
    void tanhfCorrectlyRoundedAvx2 (const float* x, float* y, int count) noexcept { tanhfLibrary (x, y, count); }
    bool cpuHasAvx2Fma() noexcept { return false; }
    bool cpuHasAvx2() noexcept { return false; }
}
#endif

namespace
{
    using exactmath::Kernel;

    // Set once, by the initialiser below, before any processing; the library until then.
    ArrayFunction sinfImplementation = sinfLibrary;
    ArrayFunction tanhfImplementation = tanhfLibrary;
    Kernel sinfChoice = Kernel::library;
    Kernel tanhfChoice = Kernel::library;
    exactmath::TanhfAlgorithm tanhfAlgorithmChoice = exactmath::TanhfAlgorithm::library;

    // The check arguments repeated to fill whole groups of the widest lanes,
    // in one call: each is computed in the replica's own lanes, never by a
    // fallback to the library for a short count.
    bool agreesWithLibrary (ArrayFunction f, float (*library) (float), const float* args, int count) noexcept
    {
        constexpr int capacity = 64;
        float x[capacity], y[capacity];
        const int padded = (count + 7) / 8 * 8;
        if (count <= 0 || padded > capacity)
            return false;
        for (int i = 0; i < padded; ++i)
            x[i] = args[i % count];
        f (x, y, padded);
        for (int i = 0; i < padded; ++i)
            if (std::bit_cast<std::uint32_t> (y[i]) != std::bit_cast<std::uint32_t> (library (x[i])))
                return false;
        return true;
    }

    template <std::size_t n>
    bool agreesWithLibrary (ArrayFunction f, float (*library) (float), const float (&args)[n]) noexcept
    {
        return agreesWithLibrary (f, library, args, (int) n);
    }

    // The library's own choice, replicated: a candidate is taken only when it
    // returns what the library returns on every check argument, so that a
    // library that chose otherwise (glibc's tunables can mask CPU features)
    // or computes otherwise keeps its own function.
    [[maybe_unused]] const bool chosen = [] {
        const char* requested = std::getenv ("MURKMOOR_EXACT_MATH");
        if (requested != nullptr && std::strcmp (requested, "library") == 0)
            return true;

#if defined(__x86_64__)
        const bool sse2Only = requested != nullptr && std::strcmp (requested, "sse2") == 0;
        const bool avx2Fma = ! sse2Only && exactmath::cpuHasAvx2Fma();
        const bool avx2 = ! sse2Only && exactmath::cpuHasAvx2();

        if (avx2Fma && agreesWithLibrary (exactmath::sinfAvx2Fma, ::sinf, sinfChecks))
            sinfImplementation = exactmath::sinfAvx2Fma, sinfChoice = Kernel::avx2;
        else if (agreesWithLibrary (exactmath::sinfSse2, ::sinf, sinfChecks))
            sinfImplementation = exactmath::sinfSse2, sinfChoice = Kernel::sse2;

        // glibc's tanhf has one form per version; the wider lanes only need AVX2.
        using exactmath::TanhfAlgorithm;
        struct Candidate
        {
            ArrayFunction function;
            Kernel kernel;
            TanhfAlgorithm algorithm;
        };
        const Candidate tanhfCandidates[] = {
            { exactmath::tanhfCorrectlyRoundedAvx2, Kernel::avx2, TanhfAlgorithm::correctlyRounded },
            { exactmath::tanhfAvx2, Kernel::avx2, TanhfAlgorithm::glibc236 },
            { exactmath::tanhfCorrectlyRoundedSse2, Kernel::sse2, TanhfAlgorithm::correctlyRounded },
            { exactmath::tanhfSse2, Kernel::sse2, TanhfAlgorithm::glibc236 },
        };
        for (const auto& c : tanhfCandidates)
            if ((c.kernel != Kernel::avx2 || avx2) && agreesWithLibrary (c.function, ::tanhf, tanhfChecks))
            {
                tanhfImplementation = c.function, tanhfChoice = c.kernel, tanhfAlgorithmChoice = c.algorithm;
                break;
            }
#endif
        return true;
    }();
}

void sinfArray (const float* x, float* y, int count) noexcept { sinfImplementation (x, y, count); }
void tanhfArray (const float* x, float* y, int count) noexcept { tanhfImplementation (x, y, count); }

namespace exactmath
{
    Kernel sinfKernel() noexcept { return sinfChoice; }
    Kernel tanhfKernel() noexcept { return tanhfChoice; }
    TanhfAlgorithm tanhfAlgorithm() noexcept { return tanhfAlgorithmChoice; }

    const char* kernelName (Kernel k) noexcept
    {
        switch (k)
        {
            case Kernel::library: return "library";
            case Kernel::sse2: return "sse2";
            case Kernel::avx2: return "avx2";
        }
        return "library";
    }

    const char* algorithmName (TanhfAlgorithm a) noexcept
    {
        switch (a)
        {
            case TanhfAlgorithm::library: return "library";
            case TanhfAlgorithm::glibc236: return "glibc236";
            case TanhfAlgorithm::correctlyRounded: return "correctlyRounded";
        }
        return "library";
    }

    float tanhfSaturation() noexcept { return std::bit_cast<float> (0x41102cb4); }

    int sinfDistinguishingArguments (const float** arguments) noexcept
    {
        *arguments = sinfFormsDiffer;
        return (int) (sizeof sinfFormsDiffer / sizeof sinfFormsDiffer[0]);
    }

    int tanhfDistinguishingArguments (const float** arguments) noexcept
    {
        *arguments = tanhfFormsDiffer;
        return (int) (sizeof tanhfFormsDiffer / sizeof tanhfFormsDiffer[0]);
    }
}
