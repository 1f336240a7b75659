// The figures the targets compare, measured so that the machine's changing
// load falls on both sides of every ratio alike: each iteration processes one
// block of every configuration in turn, each block timed on its own, and a
// configuration's figure is the median over its blocks (a block that the
// scheduler interrupted lands in the tail, not in the median).

#include "BenchSupport.h"
#include "Benchmarks.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace bench
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        // One column of the comparison. The processor is borrowed and not deleted here; nsPerFrame
        // gains one entry per iteration.
        struct Configuration
        {
            std::string name; // rate/knobs/input
            double rate;
            bool silence;
            MurkmoorAudioProcessor* processor;
            std::vector<double> nsPerFrame;
        };

        // One block: noise copied in, or silence, then processBlock, timed alone.
        double timedBlock (MurkmoorAudioProcessor& p, juce::AudioBuffer<float>& buffer, NoiseSource& source, int block, bool silence)
        {
            // Preparing the input stays outside the two clock readings. The channel pointers 0 and
            // 1 are used directly, so the buffer needs two channels and at least block samples.
            juce::MidiBuffer midi;
            if (silence)
            {
                // processBlock works in place, so the buffer still holds the output of the block
                // before, possibly from another configuration. Without clearing, that output would
                // be fed in as the supposed silence.
                juce::FloatVectorOperations::clear (buffer.getWritePointer (0), block);
                juce::FloatVectorOperations::clear (buffer.getWritePointer (1), block);
            }
            else
            {
                source.fill (buffer, 2, block);
            }
            const auto start = Clock::now();
            p.processBlock (buffer, midi);
            const auto end = Clock::now();
            benchmark::DoNotOptimize (buffer.getWritePointer (0));
            benchmark::ClobberMemory();
            // Divided by the block length to give nanoseconds per frame: 51200 ns for 512 frames
            // is 100.
            return std::chrono::duration<double, std::nano> (end - start).count() / block;
        }

        // The 24 rates, knob settings and inputs of one block size, so that
        // every ratio of the targets compares blocks timed side by side.
        void interleavedChain (benchmark::State& state, int block)
        {
            // Four rates, three knob settings and two inputs. The vector is complete before timing
            // starts, so looking up and settling processors is not measured.
            std::vector<Configuration> configurations;
            for (int rate : { 44100, 48000, 96000, 192000 })
                for (int k = 0; k < 3; ++k)
                    for (bool silence : { false, true })
                    {
                        // Without the block size, which the benchmark's own name already carries.
                        // The longer key below does contain it and must be spelled as in
                        // Side::key, or the pair benchmarks would not find the same processors.
                        const auto tail = std::to_string (rate) + "/" + knobSetName (k) + (silence ? "/silence" : "/noise");
                        // The same processors as the chain/ benchmarks: settled once.
                        auto& p = settledProcessor ("chain/" + std::to_string (rate) + "/" + std::to_string (block) + "/"
                                                        + knobSetName (k) + (silence ? "/silence" : "/noise"),
                                                    Layout::stereo, rate, knobSet (k), silence ? silencePreRollSeconds : 0.0);
                        // The address is kept while further processors are looked up, so
                        // settledProcessor must leave earlier ones where they are.
                        configurations.push_back ({ tail, (double) rate, silence, &p, {} });
                    }

            juce::AudioBuffer<float> buffer (2, block);
            NoiseSource source;
            // One iteration runs a block of each configuration, so the time the library reports
            // for it is the sum over the 24. The separate figures are in the counters set
            // afterwards.
            for (auto _ : state)
                for (auto& c : configurations)
                    c.nsPerFrame.push_back (timedBlock (*c.processor, buffer, source, block, c.silence));

            for (const auto& c : configurations)
                state.counters[c.name] = median (c.nsPerFrame);
        }

        // Times the full chain and the floor alternately within each iteration and reports how
        // many times the floor the chain costs.
        void interleavedFloor (benchmark::State& state, const FloorProfile& profile)
        {
            const int block = FloorBlock::frames;
            auto& chain = settledProcessor ("chain/48000/512/full/noise", Layout::stereo, 48000.0, Knobs::full());
            FloorBlock floor (profile);
            juce::AudioBuffer<float> buffer (2, block);
            NoiseSource source;
            std::vector<double> chainNs, floorNs;

            // Holds for both sides, so the floor's arithmetic runs with denormals flushed just as
            // in its own benchmark.
            juce::ScopedNoDenormals noDenormals;
            for (auto _ : state)
            {
                chainNs.push_back (timedBlock (chain, buffer, source, block, false));
                // The same clock and the same division by the block length as in timedBlock, so
                // the two medians are in the same unit.
                const auto start = Clock::now();
                floor.run();
                const auto end = Clock::now();
                floorNs.push_back (std::chrono::duration<double, std::nano> (end - start).count() / block);
            }

            const double c = median (chainNs), f = median (floorNs);
            state.counters["chain"] = c;
            state.counters["floor"] = f;
            // Medians of 600 ns for the chain and 150 ns for the floor give 4. A floor of zero
            // yields 0 instead of a division by zero.
            state.counters["ratio"] = f > 0.0 ? c / f : 0.0;
        }
    }

    namespace
    {
        // One half of a pair. knobs is an index for knobSet and knobSetName, and the member order
        // matters because the registrations below fill it with braces.
        struct Side
        {
            int rate, knobs;
            bool silence;

            std::string key (int block) const
            {
                return "chain/" + std::to_string (rate) + "/" + std::to_string (block) + "/" + knobSetName (knobs) + (silence ? "/silence" : "/noise");
            }
        };

        // Two configurations of one block size, block by block: the ratio of a
        // target with nothing else between its two sides.
        void pairBenchmark (benchmark::State& state, int block, Side a, Side b)
        {
            // Both processors are fetched before the loop, so settling is not timed. The first
            // reference is still in use after the second lookup and has to remain valid across it.
            auto& pa = settledProcessor (a.key (block), Layout::stereo, a.rate, knobSet (a.knobs), a.silence ? silencePreRollSeconds : 0.0);
            auto& pb = settledProcessor (b.key (block), Layout::stereo, b.rate, knobSet (b.knobs), b.silence ? silencePreRollSeconds : 0.0);
            juce::AudioBuffer<float> buffer (2, block);
            NoiseSource source;
            std::vector<double> aNs, bNs;
            for (auto _ : state)
            {
                // Side a always goes first, and both sides share one buffer, which timedBlock
                // refills or clears before each block.
                aNs.push_back (timedBlock (pa, buffer, source, block, a.silence));
                bNs.push_back (timedBlock (pb, buffer, source, block, b.silence));
            }
            const double x = median (aNs), y = median (bNs);
            state.counters["a"] = x;
            state.counters["b"] = y;
            // The ratio compares cost per frame, not per second of audio. For 192000 against
            // 48000, a ratio of 1 means equal work per frame and thus four times the work per
            // second.
            state.counters["ratio"] = y > 0.0 ? x / y : 0.0; // per frame
        }
    }

    // Registers 26 pairs for each block size: 3 + 2 at each of the four rates and 6 across rates,
    // 104 in all. The lambdas copy the loop variables, which no longer exist when the benchmarks
    // run.
    void registerPairBenchmarks()
    {
        const int rates[] = { 44100, 48000, 96000, 192000 };
        for (int block : { 32, 128, 512, 2048 })
        {
            const auto b = std::to_string (block);
            for (int rate : rates)
            {
                const auto r = std::to_string (rate);
                for (int k = 0; k < 3; ++k)
                    benchmark::RegisterBenchmark (("pair/silence_vs_noise/" + r + "/" + b + "/" + knobSetName (k)).c_str(),
                                                  [=] (benchmark::State& s) { pairBenchmark (s, block, { rate, k, true }, { rate, k, false }); });
                // Knob index 2 is the zero side and index 1 the full side, so the ratio is zero
                // over full with rate and input held equal.
                for (bool silence : { false, true })
                    benchmark::RegisterBenchmark (("pair/zero_vs_full/" + r + "/" + b + (silence ? "/silence" : "/noise")).c_str(),
                                                  [=] (benchmark::State& s) { pairBenchmark (s, block, { rate, 2, silence }, { rate, 1, silence }); });
            }
            // The higher rate is side a, so the ratio grows when a frame at 192 kHz costs more
            // than one at 48 kHz.
            for (int k = 0; k < 3; ++k)
                for (bool silence : { false, true })
                    benchmark::RegisterBenchmark (("pair/192000_vs_48000/" + b + "/" + knobSetName (k) + (silence ? "/silence" : "/noise")).c_str(),
                                                  [=] (benchmark::State& s) { pairBenchmark (s, block, { 192000, k, silence }, { 48000, k, silence }); });
        }
    }

    // The chain lambdas copy the block size, but the floor lambda refers to the caller's profile,
    // which must outlive the benchmark run.
    void registerInterleavedBenchmarks (const FloorProfile& profile)
    {
        for (int block : { 32, 128, 512, 2048 })
            benchmark::RegisterBenchmark (("interleaved/chain/" + std::to_string (block)).c_str(),
                                          [=] (benchmark::State& s) { interleavedChain (s, block); });
        benchmark::RegisterBenchmark ("interleaved/floor/48000/512",
                                      [&profile] (benchmark::State& s) { interleavedFloor (s, profile); });
    }
}
