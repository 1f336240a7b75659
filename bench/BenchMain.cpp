// murkmoor_bench: the stages alone, the whole processBlock, the floor and
// the memory figures, then a summary with the targets. Google Benchmark's
// own flags apply (--benchmark_filter, --benchmark_repetitions, ...); the
// floor's call counts come from a child run of this program with the
// counting library preloaded (--count_math_calls).

#include "Benchmarks.h"
#include "Summary.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

int main (int argc, char** argv)
{
    if (argc >= 2 && std::strcmp (argv[1], "--count_math_calls") == 0)
    {
        if (bench::printFloorProfile())
            return 0;
        std::fprintf (stderr, "murkmoor_bench: the math call counter is not preloaded\n");
        return 1;
    }

    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    // The resolved path rather than /proc/self/exe itself, which a tool such
    // as valgrind refuses to start; there the child then runs natively.
    char self[4096] {};
    const auto length = readlink ("/proc/self/exe", self, sizeof (self) - 1);
    static bench::FloorProfile profile;
    if (length <= 0 || ! bench::measureFloorProfile (self, profile))
    {
        std::fprintf (stderr, "murkmoor_bench: could not count the chain's math calls for the floor\n");
        return 1;
    }

    bench::registerStageBenchmarks();
    bench::registerChainBenchmarks();
    bench::registerFloorBenchmark (profile);
    bench::registerMemoryBenchmarks();
    bench::registerInterleavedBenchmarks (profile);
    bench::registerPairBenchmarks();
    bench::registerExactMathBenchmarks();
    bench::registerOverheadBenchmarks();
    bench::registerProbeBenchmarks();

    bench::SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    bench::printSummary (&profile);
    benchmark::Shutdown();
    return 0;
}
