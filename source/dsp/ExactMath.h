#pragma once

// The C library's sinf and tanhf, many arguments at once, bit for bit.
//
// The chain's output is defined by what the C library's single-precision
// functions return, so a faster sine or hyperbolic tangent is only allowed
// where it returns exactly the same float. The replicas here evaluate the
// library's own algorithms (glibc 2.36 on x86-64) in SIMD lanes, and are
// used only on the arguments where they were proven equal to the library on
// every float (tests/ExactMathTests.cpp); every other argument, and every
// argument on other machines and libraries, goes to the library itself.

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
        sse2,    // the library's SSE2 form, 2 (sinf) or 4 (tanhf) lanes
        avx2,    // the library's AVX2/FMA form of sinf in 4 lanes; tanhf in 8 lanes
    };

    Kernel sinfKernel() noexcept;
    Kernel tanhfKernel() noexcept;
    const char* kernelName (Kernel k) noexcept;

    // glibc picks its sinf at load time: the FMA form on CPUs where AVX2 and
    // FMA are usable, the SSE2 form otherwise. The two differ in the last
    // bit on a few arguments.
    bool cpuHasAvx2Fma() noexcept;

    // The replicas proper, for the proofs. Each equals its form of the
    // library on [0, sinfProvenLimit) (sinf) and on [0, +inf] (tanhf), and
    // calls the library elsewhere. The avx2 ones need cpuHasAvx2Fma().
    inline constexpr float sinfProvenLimit = 120.0f;
    void sinfSse2 (const float* x, float* y, int count) noexcept;
    void sinfAvx2Fma (const float* x, float* y, int count) noexcept;
    void tanhfSse2 (const float* x, float* y, int count) noexcept;
    void tanhfAvx2 (const float* x, float* y, int count) noexcept;

    // From this argument on, glibc's tanhf returns exactly 1.
    float tanhfSaturation() noexcept;

    // Arguments where glibc's two forms of sinf return different floats: the
    // library's choice shows on them. Returns how many; *arguments points to them.
    int sinfDistinguishingArguments (const float** arguments) noexcept;

    // Set MURKMOOR_EXACT_MATH=library in the environment to run the library's
    // functions everywhere (to count the calls, or compare timings).
}
