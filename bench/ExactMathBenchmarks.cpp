// The array tanhf per element: the library call, each replica and tanhfArray
// (whichever the load-time check took), on arguments spread over [0, 6), the
// range of the chain's clips and shapers. ns_per_element is the figure.

#include "Benchmarks.h"

#include "dsp/ExactMath.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace bench
{
    namespace
    {
        using ArrayFunction = void (*) (const float*, float*, int) noexcept;

        void tanhfLibraryLoop (const float* x, float* y, int count) noexcept
        {
            for (int i = 0; i < count; ++i)
                y[i] = ::tanhf (x[i]);
        }

        void tanhfBenchmark (benchmark::State& state, ArrayFunction f)
        {
            constexpr int count = 4096;
            std::vector<float> x (count), y (count);
            for (int i = 0; i < count; ++i)
                x[(size_t) i] = 6.0f * (float) (((unsigned) i * 2654435761u) % 65536u) / 65536.0f;
            for (auto _ : state)
            {
                f (x.data(), y.data(), count);
                benchmark::DoNotOptimize (y.data());
                benchmark::ClobberMemory();
            }
            state.SetItemsProcessed ((long long) state.iterations() * count);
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
            bool avx2;
        };
        const Form forms[] = {
            { "exactmath/tanhf/library", tanhfLibraryLoop, false },
            { "exactmath/tanhf/tanhfArray", tanhfArray, false },
            { "exactmath/tanhf/glibc236-sse2", exactmath::tanhfSse2, false },
            { "exactmath/tanhf/glibc236-avx2", exactmath::tanhfAvx2, true },
            { "exactmath/tanhf/correctlyRounded-sse2", exactmath::tanhfCorrectlyRoundedSse2, false },
            { "exactmath/tanhf/correctlyRounded-avx2", exactmath::tanhfCorrectlyRoundedAvx2, true },
        };
#if defined(__x86_64__)
        const bool avx2 = __builtin_cpu_supports ("avx2");
#else
        const bool avx2 = false;
#endif
        for (const auto& f : forms)
            if (! f.avx2 || avx2)
                benchmark::RegisterBenchmark (f.name, tanhfBenchmark, f.function);
    }
}
