#pragma once

// The benchmark families of murkmoor_bench, registered by main in this order.

#include <memory>
#include <string>
#include <vector>

namespace bench
{
    // The C library calls the chain makes per stereo frame at 48 kHz, block
    // 512, all knobs at 100, on the benchmarks' noise, counted by a child run
    // of this program with the counting library preloaded.
    struct FloorProfile
    {
        long long frames = 0;
        double sinfPerFrame = 0.0;
        double tanhfPerFrame = 0.0;
        struct Stage
        {
            std::string name;
            double sinfPerFrame, tanhfPerFrame;
        };
        std::vector<Stage> stages;        // the same run, pass by pass
        std::vector<float> sinfArguments; // in call order, from the counted run
        std::vector<float> tanhfArguments;
    };

    // In the child run: counts the calls and prints the profile to stdout.
    // Returns false when the counting library is not preloaded.
    bool printFloorProfile();
    // In the main run: runs the child and reads its profile; false on failure.
    bool measureFloorProfile (const char* programPath, FloorProfile& profile);

    // One block of the floor's work: 512 frames' worth of the counted calls
    // on the counted arguments, and the four dot products of each frame.
    class FloorBlock
    {
    public:
        static constexpr int frames = 512;
        explicit FloorBlock (const FloorProfile& profile);
        ~FloorBlock();
        void run() noexcept;

    private:
        struct Work;
        const FloorProfile& profile;
        int sinCalls, tanhCalls;
        size_t sinNext = 0, tanhNext = 0;
        std::unique_ptr<Work> work;
    };

    void registerStageBenchmarks();
    void registerChainBenchmarks();
    void registerFloorBenchmark (const FloorProfile& profile);
    void registerMemoryBenchmarks();
    void registerInterleavedBenchmarks (const FloorProfile& profile);
    void registerPairBenchmarks();
    void registerExactMathBenchmarks();
    void registerOverheadBenchmarks();
    void registerProbeBenchmarks();

    // The figures of the run and the targets, printed after the benchmarks.
    void printSummary (const FloorProfile* profile);
}
