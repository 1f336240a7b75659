// Every stage alone, and the whole processBlock across rates, block sizes,
// knob settings and inputs. Each iteration processes one block; the figures
// are per stereo frame (per frame in mono) and as a share of real time.

#include "BenchSupport.h"
#include "Benchmarks.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace bench
{
    namespace
    {
        // Call it after the timing loop. If a block of 512 frames at 48 kHz takes 10 µs of CPU
        // time, frame_time is 10 µs ÷ 512, about 19.5 ns, and cpu_share is 10 µs ÷ 10.67 ms, about
        // 0.0009 of real time.
        void setFrameCounters (benchmark::State& state, int framesPerIteration, double sampleRate)
        {
            using benchmark::Counter;
            // Rates over CPU time, inverted: seconds per frame, and seconds of processing per second of audio.
            state.counters["frame_time"] = Counter ((double) framesPerIteration, Counter::kIsIterationInvariantRate | Counter::kInvert);
            state.counters["cpu_share"] = Counter ((double) framesPerIteration / sampleRate, Counter::kIsIterationInvariantRate | Counter::kInvert);
            // Plain values, not rates: they record the block size and sample rate that the two
            // figures above were worked out with.
            state.counters["frames"] = (double) framesPerIteration;
            state.counters["rate"] = sampleRate;
        }

        // Captured once per stage, layout and knobs.
        StageInput& stageInput (const std::string& key, int stage, Layout layout, double rate, Knobs knobs)
        {
            static std::map<std::string, StageInput> inputs;
            // Looked up first because emplace would evaluate its arguments, and so run the whole
            // capture, even for a key already present. Map entries do not move, so the reference
            // stays valid, and the read position carries on from the previous call.
            auto found = inputs.find (key);
            if (found == inputs.end())
                found = inputs.emplace (key, captureStageInput (stage, layout, rate, knobs)).first;
            return found->second;
        }

        // Times one pass on the signal it meets inside the chain. The capture and the settling
        // happen before the loop, so neither is part of the time.
        void stageBenchmark (benchmark::State& state, int stage, Layout layout, int knobIndex)
        {
            const double rate = 48000.0;
            const int block = 512;
            const int channels = layout == Layout::stereo ? 2 : 1;
            const Knobs knobs = knobSet (knobIndex);
            // Serves both caches, the captured inputs and the settled processors, and equals the
            // name the benchmark is registered under.
            const std::string key = std::string ("stage/") + stageNames[stage] + (channels == 2 ? "/stereo/" : "/mono/") + knobSetName (knobIndex);
            auto& input = stageInput (key, stage, layout, rate, knobs);

            auto& p = settledProcessor (key, layout, rate, knobs);
            juce::AudioBuffer<float> buffer (channels, block);
            juce::ScopedNoDenormals noDenormals; // as the block frame runs every pass
            for (auto _ : state)
            {
                // The pass overwrites its buffer, so the input is copied in anew for each
                // iteration. That copy is inside the timed loop; block_copy shows what a copy of
                // this size costs.
                input.fill (buffer, channels, block);
                passes::run (stage, p, buffer, channels, block, knobs);
                // With ClobberMemory below, this makes the compiler treat the samples as read, so
                // that it cannot drop the work that produced them.
                benchmark::DoNotOptimize (buffer.getWritePointer (0));
                benchmark::ClobberMemory();
            }
            setFrameCounters (state, block, rate);
        }

        // The baseline and the AVX2 code block by block on the same input, each
        // block timed alone: one stage (its input as the chain gives it), or
        // every pass in chain order (`numStages`, on noise: the chain without
        // the block frame's own work, which is baseline code either way).
        void codesBenchmark (benchmark::State& state, int stage, int knobIndex)
        {
            using chaincode::Code;
            // Leaves before the loop: the medians further down need at least one timed block on
            // each side.
            if (! chaincode::available (Code::avx2))
            {
                state.SkipWithError ("no AVX2 code on this CPU or in this build");
                return;
            }
            const double rate = 48000.0;
            const int block = 512;
            const Knobs knobs = knobSet (knobIndex);
            const std::string name = stage < numStages ? stageNames[stage] : "chain";
            const std::string key = "codes/" + name + "/stereo/" + knobSetName (knobIndex);
            // One processor for each code, settled alike, because the passes change the state of
            // the stages. With a shared one, each side would continue from what the other had
            // left.
            MurkmoorAudioProcessor* processors[] = { &settledProcessor (key + "/baseline", Layout::stereo, rate, knobs),
                                                     &settledProcessor (key + "/avx2", Layout::stereo, rate, knobs) };
            const chaincode::Kernels* codes[] = { &chaincode::kernels (Code::baseline), &chaincode::kernels (Code::avx2) };

            // The same key as the stereo stage benchmark uses, so the two share one capture
            // instead of each making its own.
            StageInput* input = stage < numStages ? &stageInput ("stage/" + name + "/stereo/" + knobSetName (knobIndex), stage, Layout::stereo, rate, knobs)
                                                  : nullptr;
            // One stage gives a range of one; `numStages` gives 0 to the last stage, the limiter
            // included.
            const int first = stage < numStages ? stage : 0, last = stage < numStages ? stage : numStages - 1;
            NoiseSource noise;
            juce::AudioBuffer<float> source (2, block), buffer (2, block);
            std::vector<double> ns[2];
            juce::ScopedNoDenormals noDenormals;
            for (auto _ : state)
            {
                if (input != nullptr)
                    input->fill (source, 2, block);
                else
                    noise.fill (source, 2, block);
                // Both codes take their turn on every block, so that a slow change in the
                // machine's speed falls on both alike rather than on one of them.
                for (int side = 0; side < 2; ++side)
                {
                    // Both sides start from the same samples, and the copy is made before the
                    // clock starts. The true lets the buffer keep its memory.
                    buffer.makeCopyOf (source, true);
                    const auto start = std::chrono::steady_clock::now();
                    for (int s = first; s <= last; ++s)
                        passes::run (s, *processors[side], buffer, 2, block, knobs, *codes[side]);
                    const auto end = std::chrono::steady_clock::now();
                    benchmark::DoNotOptimize (buffer.getWritePointer (0));
                    benchmark::ClobberMemory();
                    // Nanoseconds per stereo frame: a block that takes 10240 ns counts as 20.
                    ns[side].push_back (std::chrono::duration<double, std::nano> (end - start).count() / block);
                }
            }
            // The median over the blocks, the upper one of an even count, so that a few blocks
            // interrupted by the system do not shift the figure as they would a mean.
            for (auto& v : ns)
                std::nth_element (v.begin(), v.begin() + (std::ptrdiff_t) (v.size() / 2), v.end());
            const double baseline = ns[0][ns[0].size() / 2], avx2 = ns[1][ns[1].size() / 2];
            state.counters["baseline"] = baseline;
            state.counters["avx2"] = avx2;
            // Below 1 the AVX2 code is the faster: 12 ns against 20 ns gives 0.6.
            state.counters["ratio"] = baseline > 0.0 ? avx2 / baseline : 0.0;
        }

        // The copy of one block into the buffer that every stage benchmark includes.
        void copyBenchmark (benchmark::State& state, Layout layout)
        {
            // Uses the same block length and channel counts as the stage benchmarks, so that its
            // figure can be set against theirs.
            const int channels = layout == Layout::stereo ? 2 : 1;
            juce::AudioBuffer<float> buffer (channels, 512);
            NoiseSource source;
            for (auto _ : state)
            {
                source.fill (buffer, channels, 512);
                benchmark::DoNotOptimize (buffer.getWritePointer (0));
                benchmark::ClobberMemory();
            }
            setFrameCounters (state, 512, 48000.0);
        }

        void chainBenchmark (benchmark::State& state, double rate, int block, int knobIndex, bool silence)
        {
            // Every combination gets a processor of its own, even where only the block size
            // differs and the settling, always in blocks of 512, is the same. Noise and silence
            // must be kept apart, or a noise run would refill the tails that a silence run is
            // meant to hear decay.
            const std::string key = "chain/" + std::to_string ((int) rate) + "/" + std::to_string (block) + "/" + knobSetName (knobIndex)
                + (silence ? "/silence" : "/noise");
            auto& p = settledProcessor (key, Layout::stereo, rate, knobSet (knobIndex), silence ? silencePreRollSeconds : 0.0);
            juce::AudioBuffer<float> buffer (2, block);
            juce::MidiBuffer midi;
            NoiseSource source;
            for (auto _ : state)
            {
                // On silence the tails keep decaying through the measurement,
                // where denormals would show.
                if (silence)
                {
                    // Cleared in every iteration, because processBlock has written its output
                    // here; without this the processor would hear its own tail as input.
                    juce::FloatVectorOperations::clear (buffer.getWritePointer (0), block);
                    juce::FloatVectorOperations::clear (buffer.getWritePointer (1), block);
                }
                else
                {
                    source.fill (buffer, 2, block);
                }
                p.processBlock (buffer, midi);
                benchmark::DoNotOptimize (buffer.getWritePointer (0));
                benchmark::ClobberMemory();
            }
            setFrameCounters (state, block, rate);
        }
    }

    void registerStageBenchmarks()
    {
        for (auto layout : { Layout::stereo, Layout::mono })
        {
            const char* layoutName = layout == Layout::stereo ? "stereo" : "mono";
            // Full knobs first, then the defaults; the zero setting is left to the chain
            // benchmarks.
            for (int knobIndex : { 1, 0 })
                for (int stage = 0; stage < numStages; ++stage)
                {
                    const auto name = std::string ("stage/") + stageNames[stage] + "/" + layoutName + "/" + knobSetName (knobIndex);
                    // Captured by value, since the benchmark runs long after these loop variables
                    // are gone.
                    benchmark::RegisterBenchmark (name.c_str(), [=] (benchmark::State& s) { stageBenchmark (s, stage, layout, knobIndex); });
                }
            benchmark::RegisterBenchmark ((std::string ("stage/block_copy/") + layoutName).c_str(),
                                          [=] (benchmark::State& s) { copyBenchmark (s, layout); });
        }
        // Baseline against AVX2 code: ns per stereo frame (medians of the blocks) and their ratio.
        // The limiter alone is baseline code either way.
        for (int knobIndex : { 1, 0 })
            for (int stage = 0; stage <= numStages; ++stage)
            {
                // The loop goes one past the last stage, because the index `numStages` stands for
                // the whole chain. With the limiter left out, that makes six comparisons for each
                // knob setting.
                if (stage == limiterStage)
                    continue;
                const std::string name = stage < numStages ? stageNames[stage] : "chain";
                benchmark::RegisterBenchmark (("codes/" + name + "/stereo/" + knobSetName (knobIndex)).c_str(),
                                              [=] (benchmark::State& s) { codesBenchmark (s, stage, knobIndex); });
            }
    }

    // Registers 4 rates × 4 block sizes × 3 knob settings × 2 inputs, 96 benchmarks. Each one that
    // runs keeps its settled processor until the program ends, so a filter saves memory as well as
    // time.
    void registerChainBenchmarks()
    {
        for (double rate : { 44100.0, 48000.0, 96000.0, 192000.0 })
            for (int block : { 32, 128, 512, 2048 })
                for (int knobIndex : { 0, 1, 2 })
                    for (bool silence : { false, true })
                    {
                        const auto name = "chain/" + std::to_string ((int) rate) + "/" + std::to_string (block) + "/"
                            + knobSetName (knobIndex) + (silence ? "/silence" : "/noise");
                        benchmark::RegisterBenchmark (name.c_str(), [=] (benchmark::State& s) { chainBenchmark (s, rate, block, knobIndex, silence); });
                    }
    }
}
