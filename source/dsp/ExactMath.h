#pragma once

// The C library's sinf and tanhf, many arguments at once, bit for bit.
//
// The chain's output is defined by what the C library's single-precision
// functions return, so a faster sine or hyperbolic tangent is only allowed
// where it returns exactly the same float. The replicas here evaluate in
// SIMD lanes either the library's own algorithms (glibc 2.36's sinf, which
// 2.41 kept, and 2.36's tanhf) or the correctly rounded tanhf (which glibc
// 2.41 returns), each proven on every float it covers
// (tests/ExactMathTests.cpp). A replica is used only when it returns the
// library's floats on a set of check arguments at load time; every other
// argument, and everything on other machines and libraries, goes to the
// library itself.

#include <cstdint>

// y[i] = ::sinf (x[i]) for i in [0, count), bit for bit. x and y may be the same array.
void sinfArray (const float* x, float* y, int count) noexcept;

// y[i] = ::tanhf (x[i]) for i in [0, count), bit for bit. x and y may be the same array.
void tanhfArray (const float* x, float* y, int count) noexcept;

namespace exactmath
{
    // Which implementation sinfArray and tanhfArray run, chosen once when the
    // program (or plug-in) is loaded, before any processing.
    enum class Kernel
    {
        library, // the C library's function for every element
        sse2,    // the library's SSE2 form of sinf; tanhf in 4 lanes
        avx2,    // the library's AVX2/FMA form of sinf in 4 lanes; tanhf in 8 lanes
    };

    // Which tanhf the tanhf kernel evaluates: the one the library computes.
    enum class TanhfAlgorithm
    {
        library,          // none replicated: the library's own calls
        glibc236,         // fdlibm's, in float, as glibc 2.36 (Debian 12) has it
        correctlyRounded, // the exact tanh rounded to nearest, as glibc 2.41 (Debian 13) has it
    };

    Kernel sinfKernel() noexcept;
    Kernel tanhfKernel() noexcept;
    TanhfAlgorithm tanhfAlgorithm() noexcept;
    const char* kernelName (Kernel k) noexcept;
    const char* algorithmName (TanhfAlgorithm a) noexcept;

    // glibc picks its sinf at load time: the FMA form on CPUs where AVX2 and
    // FMA are usable, the SSE2 form otherwise. The two differ in the last
    // bit on a few arguments.
    bool cpuHasAvx2Fma() noexcept;
    // AVX2 alone: the tanhf replicas' wide lanes and the chain's AVX2 code need no more.
    bool cpuHasAvx2() noexcept;

    // The replicas proper, for the proofs. Each equals its form of the
    // library on [0, sinfProvenLimit) (sinf) and on [0, +inf] (tanhf), and
    // calls the library elsewhere. The avx2 ones need cpuHasAvx2Fma() (tanhf:
    // AVX2 alone). The correctly rounded ones need no library for their
    // results: they are exact by themselves on [0, +inf].
    inline constexpr float sinfProvenLimit = 120.0f;
    void sinfSse2 (const float* x, float* y, int count) noexcept;
    void sinfAvx2Fma (const float* x, float* y, int count) noexcept;
    void tanhfSse2 (const float* x, float* y, int count) noexcept;
    void tanhfAvx2 (const float* x, float* y, int count) noexcept;
    void tanhfCorrectlyRoundedSse2 (const float* x, float* y, int count) noexcept;
    void tanhfCorrectlyRoundedAvx2 (const float* x, float* y, int count) noexcept;

    // From this argument on, both tanhf's return exactly 1 (glibc 2.36's and
    // the correctly rounded one saturate at the same float).
    float tanhfSaturation() noexcept;

    // Arguments where glibc's two forms of sinf return different floats: the
    // library's choice shows on them. Returns how many; *arguments points to them.
    int sinfDistinguishingArguments (const float** arguments) noexcept;

    // Arguments where glibc 2.36's tanhf and the correctly rounded one return
    // different floats, so that each shows which of the two a library computes.
    int tanhfDistinguishingArguments (const float** arguments) noexcept;

    // The environment variable MURKMOOR_EXACT_MATH, read once at load time:
    //   library  the library's functions everywhere (to count the calls, or
    //            compare timings);
    //   sse2     no form wider than SSE2: sinf's SSE2 replica and tanhf's 4 lanes,
    //            each still only where it agrees with the library;
    //   unset or anything else: the widest replica that agrees with the library.
}
