// Memory: the bytes that prepareToPlay allocates at each rate, against the
// sum of the buffers the stages define, and the allocations processBlock
// makes (none) across layouts, rates, block sizes and knob settings.

#include "AllocationCounter.h"
#include "BenchSupport.h"
#include "Benchmarks.h"
#include "StageProbes.h"

#include <benchmark/benchmark.h>

namespace bench
{
    namespace
    {
        // Copies the two figures out of a counting scope, so that they can still be reported once
        // the scope has closed.
        struct Tally
        {
            long long allocations = 0, bytes = 0;

            static Tally of (const rtcheck::CountingScope& scope) { return { scope.counts().allocations, scope.bytesAllocated() }; }
        };

        template <typename Container>
        long long floatBytes (const Container& buffers)
        {
            // Counts the elements in use, not the reserved capacity: two buffers of 100 floats
            // give 800 bytes. Each element of the container must itself be a buffer of floats.
            long long bytes = 0;
            for (const auto& b : buffers)
                bytes += (long long) (b.size() * sizeof (float));
            return bytes;
        }

        // The delay lines and histories the stages size for the rate.
        long long stageBufferBytes (MurkmoorAudioProcessor& processor)
        {
            const ProcessorProbe p (processor);
            const auto& space = probe (p.outputStage).space;
            long long bytes = floatBytes (probe (p.layers).delayBuffer) + floatBytes (probe (p.grainMangler).recordBuffer)
                + floatBytes (probe (p.tapeAge).buffer) + floatBytes (probe (space).lines) + floatBytes (probe (space).loopAp)
                + floatBytes (probe (space).preDelay);
            // The `inAp` buffers are nested one level deeper, by channel, so each channel's set is
            // summed on its own.
            for (const auto& channel : probe (space).inAp)
                bytes += floatBytes (channel);
            return bytes;
        }

        void prepareMemoryBenchmark (benchmark::State& state, double rate)
        {
            // Overwritten by every iteration rather than summed, so the reported figures are those
            // of one preparation.
            Tally tally;
            long long buffers = 0;
            for (auto _ : state)
            {
                // A new processor each time makes this a first preparation. It is built before the
                // scope opens, so what its constructor allocates is left out.
                MurkmoorAudioProcessor p;
                p.setRateAndBufferSizeDetails (rate, 512);
                {
                    // The inner braces close the scope right after the tally is read, which keeps
                    // the buffer sums below out of the count.
                    rtcheck::CountingScope scope;
                    p.prepareToPlay (rate, 512);
                    tally = Tally::of (scope);
                }
                buffers = stageBufferBytes (p);
            }
            state.counters["bytes_allocated"] = (double) tally.bytes;
            state.counters["allocations"] = (double) tally.allocations;
            state.counters["buffer_bytes"] = (double) buffers;
            // With no buffer bytes the ratio is 0 instead of a division by zero, and the summary
            // then prints no memory target for it.
            state.counters["ratio"] = buffers > 0 ? (double) tally.bytes / (double) buffers : 0.0;
        }

        // A second preparation at the same rate reuses every buffer.
        void reprepareMemoryBenchmark (benchmark::State& state)
        {
            Tally tally;
            for (auto _ : state)
            {
                MurkmoorAudioProcessor p;
                p.setRateAndBufferSizeDetails (48000.0, 512);
                p.prepareToPlay (48000.0, 512);
                // Opened after the first preparation, so only the second one is counted. Being
                // declared after the processor, it also closes before the processor is destroyed.
                rtcheck::CountingScope scope;
                p.prepareToPlay (48000.0, 512);
                tally = Tally::of (scope);
            }
            state.counters["bytes_allocated"] = (double) tally.bytes;
            state.counters["allocations"] = (double) tally.allocations;
        }

        void processBlockAllocationsBenchmark (benchmark::State& state)
        {
            long long allocations = 0, blocks = 0;
            for (auto _ : state)
            {
                // Both totals restart here, so they describe one full sweep: 2 layouts × 4 rates ×
                // 3 knob settings × 6 sizes = 144 blocks.
                allocations = 0;
                blocks = 0;
                for (auto layout : { Layout::stereo, Layout::mono })
                    for (double rate : { 44100.0, 48000.0, 96000.0, 192000.0 })
                        for (auto knobs : { Knobs::defaults(), Knobs::full(), Knobs::zero() })
                        {
                            MurkmoorAudioProcessor p;
                            prepareSettled (p, layout, rate, knobs);
                            const int channels = layout == Layout::stereo ? 2 : 1;
                            // Allocated at the largest block size, so the setSize calls below,
                            // told to avoid reallocating, can shrink and regrow it within the same
                            // memory.
                            juce::AudioBuffer<float> buffer (channels, 2048);
                            juce::MidiBuffer midi;
                            NoiseSource source;
                            // All six sizes run on the same processor without a new preparation
                            // between them, so changes of block size are covered too.
                            for (int block : { 1, 32, 128, 511, 512, 2048 })
                            {
                                buffer.setSize (channels, block, false, false, true);
                                source.fill (buffer, channels, block);
                                // Opened only after the buffer has been resized and filled, so the
                                // count belongs to processBlock alone.
                                rtcheck::CountingScope scope;
                                p.processBlock (buffer, midi);
                                allocations += scope.counts().allocations;
                                ++blocks;
                            }
                        }
            }
            state.counters["allocations"] = (double) allocations;
            state.counters["blocks"] = (double) blocks;
        }
    }

    void registerMemoryBenchmarks()
    {
        // The cast to int gives names such as `memory/prepare/48000`, the form in which
        // printSummary looks them up; to_string on the double would add decimals.
        for (double rate : { 44100.0, 48000.0, 96000.0, 192000.0 })
            benchmark::RegisterBenchmark (("memory/prepare/" + std::to_string ((int) rate)).c_str(),
                                          [=] (benchmark::State& s) { prepareMemoryBenchmark (s, rate); })
                ->Iterations (1);
        benchmark::RegisterBenchmark ("memory/prepare_again/48000", reprepareMemoryBenchmark)->Iterations (1);
        benchmark::RegisterBenchmark ("memory/process_block", processBlockAllocationsBenchmark)->Iterations (1);
    }
}
