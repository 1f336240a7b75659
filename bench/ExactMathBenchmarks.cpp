// The array sinf and tanhf per element: the library call, each replica and
// sinfArray / tanhfArray (whichever the load-time check took). The sines take
// arguments spread over [0, 2π], the chain's phases, in arrays of the chain's
// lengths (a whole block's and a short one with a partial last group); the
// tanhf's over [0, 6), the range of the chain's clips and shapers.
// ns_per_element is the figure.

#include "Benchmarks.h"

#include "dsp/ExactMath.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

namespace bench
{
    namespace
    {
        using ArrayFunction = void (*) (const float*, float*, int) noexcept;

        // Has the ArrayFunction signature, so the library call is timed through the same function
        // pointer as the array versions and pays the same indirect call once per array.
        void tanhfLibraryLoop (const float* x, float* y, int count) noexcept
        {
            for (int i = 0; i < count; ++i)
                y[i] = ::tanhf (x[i]);
        }

        void sinfLibraryLoop (const float* x, float* y, int count) noexcept
        {
            for (int i = 0; i < count; ++i)
                y[i] = ::sinf (x[i]);
        }

        // Arguments spread evenly but out of order over [0, range).
        std::vector<float> scattered (int count, float range)
        {
            // The product is reduced modulo 65536, so unsigned wrap-around does no harm, and the
            // odd multiplier gives distinct values for up to 65536 elements. Indices 0, 1, 2, 3
            // become 0, 31153, 62306, 27923; with a range of 6 that is 0, about 2.85, 5.70 and
            // 2.56. The largest remainder, 65535, stays just below the range.
            std::vector<float> x ((size_t) count);
            for (int i = 0; i < count; ++i)
                x[(size_t) i] = range * (float) (((unsigned) i * 2654435761u) % 65536u) / 65536.0f;
            return x;
        }

        void arrayBenchmark (benchmark::State& state, ArrayFunction f, int count, float range)
        {
            const std::vector<float> x = scattered (count, range);
            std::vector<float> y ((size_t) count);
            for (auto _ : state)
            {
                // The output is never read, so the two calls after this one make the compiler
                // treat y as used and its writes as visible. Without them the work could be
                // dropped.
                f (x.data(), y.data(), count);
                benchmark::DoNotOptimize (y.data());
                benchmark::ClobberMemory();
            }
            state.SetItemsProcessed ((long long) state.iterations() * count);
            // The rate divides by elapsed seconds and the inversion turns it over, leaving
            // nanoseconds per element. 1000 iterations of 512 elements in 1.024 ms give 0.000512 /
            // 0.001024 = 0.5, inverted to 2 ns.
            state.counters["ns_per_element"] = benchmark::Counter ((double) state.iterations() * count * 1.0e-9,
                                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        }
    }

    void registerExactMathBenchmarks()
    {
        struct Form
        {
            const char* name;
            ArrayFunction function;
            // Marks a form that may run only if the processor has the instructions. For the sines
            // that means AVX2 and FMA, for the tanhf forms AVX2 alone.
            bool avx2;
        };
        const Form sinfForms[] = {
            { "exactmath/sinf/library", sinfLibraryLoop, false },
            { "exactmath/sinf/sinfArray", sinfArray, false },
            { "exactmath/sinf/sse2", exactmath::sinfSse2, false },
            { "exactmath/sinf/avx2fma", exactmath::sinfAvx2Fma, true },
        };
        const Form tanhfForms[] = {
            { "exactmath/tanhf/library", tanhfLibraryLoop, false },
            { "exactmath/tanhf/tanhfArray", tanhfArray, false },
            { "exactmath/tanhf/glibc236-sse2", exactmath::tanhfSse2, false },
            { "exactmath/tanhf/glibc236-avx2", exactmath::tanhfAvx2, true },
            { "exactmath/tanhf/correctlyRounded-sse2", exactmath::tanhfCorrectlyRoundedSse2, false },
            { "exactmath/tanhf/correctlyRounded-avx2", exactmath::tanhfCorrectlyRoundedAvx2, true },
        };
#if defined(__x86_64__)
        // Asked at run time because the executable may start on a processor without these
        // instructions, where calling such a form would stop it with an illegal instruction.
        const bool avx2 = __builtin_cpu_supports ("avx2");
        const bool avx2Fma = avx2 && __builtin_cpu_supports ("fma");
#else
        const bool avx2 = false, avx2Fma = false;
#endif
        constexpr float twoPi = 6.28318548f;
        // 512 divides evenly into groups of eight floats, while 84 is 10 * 8 + 4 and leaves half a
        // group. The function pointer and count are handed over by value, so the local tables may
        // go away before the benchmarks run.
        for (const auto& f : sinfForms)
            if (! f.avx2 || avx2Fma)
                for (int count : { 512, 84 })
                    benchmark::RegisterBenchmark ((std::string (f.name) + "/" + std::to_string (count)).c_str(),
                                                  arrayBenchmark, f.function, count, twoPi);
        for (const auto& f : tanhfForms)
            if (! f.avx2 || avx2)
                for (int count : { 4096, 84 })
                    benchmark::RegisterBenchmark ((std::string (f.name) + "/" + std::to_string (count)).c_str(),
                                                  arrayBenchmark, f.function, count, 6.0f);
    }
}
