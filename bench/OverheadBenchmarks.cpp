// What a block costs beyond its frames: one stream processed in blocks of 8
// to 2048 frames, every size fed the same noise by its own processor, the
// sizes taking turns round by round. A round gives each size 2048 frames,
// its blocks timed as one run, so that the clock's own cost is the same for
// every size and never counts as a block's. A size's figure is its median
// round per frame; the cost of a block, the overhead, is fitted from them as
// time per frame = per frame + overhead ÷ block. Each stage's pass is split
// the same way at blocks of 8 and 512, to show where the overhead sits, and
// `overhead/block/...` runs one short block size alone, for a profiler.

#include "BenchSupport.h"
#include "Benchmarks.h"
#include "BlockCost.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bench
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        constexpr int framesPerRound = 2048;
        constexpr double rate = 48000.0;

        // A round's frames and the blocks that refer to them, as a host passes its buffers.
        struct Round
        {
            explicit Round (int block)
                : whole (2, framesPerRound)
            {
                parts.reserve ((size_t) (framesPerRound / block));
                for (int start = 0; start < framesPerRound; start += block)
                    parts.emplace_back (whole.getArrayOfWritePointers(), 2, start, block);
            }

            juce::AudioBuffer<float> whole;
            std::vector<juce::AudioBuffer<float>> parts;
        };

        // One block size: its processor, its round, and its rounds' figures.
        struct Side
        {
            int block;
            MurkmoorAudioProcessor* processor;
            std::unique_ptr<Round> round;
            std::vector<double> nsPerFrame;
        };

        template <typename Fill, typename Process>
        double timedRound (Side& side, Fill&& fill, Process&& process)
        {
            fill (side.round->whole);
            const auto start = Clock::now();
            for (auto& part : side.round->parts)
                process (*side.processor, part);
            const auto end = Clock::now();
            benchmark::DoNotOptimize (side.round->whole.getWritePointer (0));
            benchmark::ClobberMemory();
            return std::chrono::duration<double, std::nano> (end - start).count() / framesPerRound;
        }

        std::string blockKey (int block) { return std::to_string (block); }

        void chainOverhead (benchmark::State& state, int knobIndex)
        {
            std::vector<Side> sides;
            std::vector<NoiseSource> sources (blockCost::chainBlocks.size());
            for (int block : blockCost::chainBlocks)
            {
                auto& p = settledProcessor ("overhead/chain/" + blockKey (block) + "/" + knobSetName (knobIndex), Layout::stereo, rate,
                                            knobSet (knobIndex));
                sides.push_back ({ block, &p, std::make_unique<Round> (block), {} });
            }

            juce::MidiBuffer midi;
            for (auto _ : state)
                for (size_t i = 0; i < sides.size(); ++i)
                    sides[i].nsPerFrame.push_back (timedRound (
                        sides[i], [&] (juce::AudioBuffer<float>& whole) { sources[i].fill (whole, 2, framesPerRound); },
                        [&] (MurkmoorAudioProcessor& p, juce::AudioBuffer<float>& part) { p.processBlock (part, midi); }));

            std::vector<blockCost::Point> points;
            for (const auto& side : sides)
            {
                const double ns = median (side.nsPerFrame);
                state.counters[blockKey (side.block)] = ns;
                points.push_back ({ side.block, ns });
            }
            const auto fit = blockCost::fit (points);
            state.counters["overhead"] = fit.overheadNs;
            state.counters["per_frame"] = fit.perFrameNs;
        }

        void stageOverhead (benchmark::State& state, int stage, int knobIndex)
        {
            const Knobs knobs = knobSet (knobIndex);
            static std::map<std::string, StageInput> captures; // one capture for all of a benchmark's runs
            const auto key = std::string (stageNames[stage]) + "/" + knobSetName (knobIndex);
            auto found = captures.find (key);
            if (found == captures.end())
                found = captures.emplace (key, captureStageInput (stage, Layout::stereo, rate, knobs)).first;
            const StageInput& captured = found->second;
            std::vector<Side> sides;
            std::vector<StageInput> inputs;
            for (int block : blockCost::stageBlocks)
            {
                auto& p = settledProcessor (std::string ("overhead/stage/") + stageNames[stage] + "/" + blockKey (block) + "/"
                                                + knobSetName (knobIndex),
                                            Layout::stereo, rate, knobs);
                sides.push_back ({ block, &p, std::make_unique<Round> (block), {} });
                inputs.push_back (captured);
            }

            juce::ScopedNoDenormals noDenormals; // as the block frame runs every pass
            for (auto _ : state)
                for (size_t i = 0; i < sides.size(); ++i)
                    sides[i].nsPerFrame.push_back (timedRound (
                        sides[i], [&] (juce::AudioBuffer<float>& whole) { inputs[i].fill (whole, 2, framesPerRound); },
                        [&] (MurkmoorAudioProcessor& p, juce::AudioBuffer<float>& part) {
                            passes::run (stage, p, part, 2, part.getNumSamples(), knobs);
                        }));

            for (const auto& side : sides)
                state.counters[blockKey (side.block)] = median (side.nsPerFrame);
        }

        // One short block size alone, over and over: what a profiler needs to
        // see the block's own cost rather than the frames'.
        void shortBlocks (benchmark::State& state, int block, int knobIndex)
        {
            auto& p = settledProcessor ("overhead/block/" + blockKey (block) + "/" + knobSetName (knobIndex), Layout::stereo, rate,
                                        knobSet (knobIndex));
            juce::AudioBuffer<float> buffer (2, block);
            juce::MidiBuffer midi;
            NoiseSource source;
            for (auto _ : state)
            {
                source.fill (buffer, 2, block);
                p.processBlock (buffer, midi);
                benchmark::DoNotOptimize (buffer.getWritePointer (0));
                benchmark::ClobberMemory();
            }
            // Seconds per block.
            state.counters["block_time"] = benchmark::Counter (1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
        }
    }

    void registerOverheadBenchmarks()
    {
        for (int k : { 0, 1 })
        {
            benchmark::RegisterBenchmark ((std::string ("overhead/chain/48000/") + knobSetName (k)).c_str(),
                                          [=] (benchmark::State& s) { chainOverhead (s, k); });
            for (int stage = 0; stage < numStages; ++stage)
                benchmark::RegisterBenchmark ((std::string ("overhead/stage/") + stageNames[stage] + "/" + knobSetName (k)).c_str(),
                                              [=] (benchmark::State& s) { stageOverhead (s, stage, k); });
            for (int block : { 8, 32, 512 })
                benchmark::RegisterBenchmark (("overhead/block/" + blockKey (block) + "/" + knobSetName (k)).c_str(),
                                              [=] (benchmark::State& s) { shortBlocks (s, block, k); });
        }
    }
}
