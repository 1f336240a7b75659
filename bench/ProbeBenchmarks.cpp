// What a short block pays beyond its instructions, probed from outside. After
// every block of 8 the chain runs a probe: a piece of code that adds one kind
// of load the chain itself puts on the core (code to fetch, lines reached by
// a taken jump, data lines to load), beside a control that runs the same
// instructions without that load. A probe's cost beside the chain, less the
// bare chain's and less the probe's alone (all three timed in the same
// round), is what the chain's company adds to it: near nothing where the
// chain has room to spare for that kind of load, a cost per line where it
// has none. Every probe has its own processor, and the probes and the bare
// chain take turns round by round.
// `overhead/overlap/<block>` asks whether a short block waits on its own
// chains of dependent operations: two processors' stage passes run one chain
// after the other, or stage by stage side by side, where the core could run
// one processor's pass beside the other's. `overhead/passes` times sets of
// the passes (each alone, all five, all but one) at blocks of 8 and 512, to
// show whether a short block's cost is the sum of its passes' own.

#include "BenchSupport.h"
#include "Benchmarks.h"
#include "StageProbes.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#if defined(__x86_64__)
// The code probes, each ending in a return. The nops are the 4-byte form,
// sixteen to a 64-byte line.
asm(R"(
    .pushsection .text
    .macro MURKMOOR_STRAIGHT name, lines
    .globl \name
    .type \name, @function
    .p2align 6
\name:
    .rept \lines * 16
    nopl 0(%rax)
    .endr
    ret
    .size \name, . - \name
    .endm

    .macro MURKMOOR_LOOPED name, lines
    .globl \name
    .type \name, @function
    .p2align 6
\name:
    mov $(\lines / 4), %ecx
    .p2align 6
1:
    .rept 64
    nopl 0(%rax)
    .endr
    dec %ecx
    jnz 1b
    ret
    .size \name, . - \name
    .endm

    .macro MURKMOOR_JUMPS name, jumps, alignment
    .globl \name
    .type \name, @function
    .p2align 6
\name:
    .rept \jumps
    jmp 1f
    .p2align \alignment
1:
    .endr
    ret
    .size \name, . - \name
    .endm

    MURKMOOR_STRAIGHT murkmoor_probe_straight_16k, 256
    MURKMOOR_STRAIGHT murkmoor_probe_straight_32k, 512
    MURKMOOR_LOOPED murkmoor_probe_looped_32k, 512
    MURKMOOR_JUMPS murkmoor_probe_jumps_new_lines, 512, 6
    MURKMOOR_JUMPS murkmoor_probe_jumps_four_a_line, 512, 4
    .popsection
)");

extern "C" void murkmoor_probe_straight_16k();
extern "C" void murkmoor_probe_straight_32k();
extern "C" void murkmoor_probe_looped_32k();
extern "C" void murkmoor_probe_jumps_new_lines();
extern "C" void murkmoor_probe_jumps_four_a_line();
#endif

namespace bench
{
    namespace
    {
        constexpr int loads = 512;

        // 512 independent loads, one a line, in a shuffled order: over 512
        // lines (32 KB, which does not stay in L1 beside the chain) or over 16.
        struct DataProbe
        {
            DataProbe()
            {
                for (size_t i = 0; i < buffer.size(); ++i)
                    buffer[i] = (float) i;
                uint32_t seed = 12345;
                std::array<int, loads> order {};
                for (int i = 0; i < loads; ++i)
                    order[(size_t) i] = i;
                for (int i = loads - 1; i > 0; --i)
                {
                    seed = seed * 1103515245u + 12345u;
                    std::swap (order[(size_t) i], order[(seed >> 8) % (uint32_t) (i + 1)]);
                }
                for (int i = 0; i < loads; ++i)
                {
                    wide[(size_t) i] = order[(size_t) i] * 16;
                    narrow[(size_t) i] = (order[(size_t) i] % 16) * 16;
                }
            }

            float run (const std::array<int, loads>& offsets) const noexcept
            {
                float a = 0.0f, b = 0.0f, c = 0.0f, d = 0.0f;
                for (int i = 0; i < loads; i += 4)
                {
                    a += buffer[(size_t) offsets[(size_t) i]];
                    b += buffer[(size_t) offsets[(size_t) i + 1]];
                    c += buffer[(size_t) offsets[(size_t) i + 2]];
                    d += buffer[(size_t) offsets[(size_t) i + 3]];
                }
                return (a + b) + (c + d);
            }

            alignas (64) std::array<float, loads * 16> buffer {};
            std::array<int, loads> wide {}, narrow {};
        };

        const DataProbe& dataProbe()
        {
            static const DataProbe probe;
            return probe;
        }

        void data32k() { benchmark::DoNotOptimize (dataProbe().run (dataProbe().wide)); }
        void dataHot() { benchmark::DoNotOptimize (dataProbe().run (dataProbe().narrow)); }
        void nothing() {}

        struct Probe
        {
            const char* name;
            void (*run)();
        };

        // The bare chain first: every other probe is measured against it.
        const Probe probes[] = {
            { "none", nothing },
#if defined(__x86_64__)
            { "straight_code_16k", murkmoor_probe_straight_16k },
            { "straight_code_32k", murkmoor_probe_straight_32k },
            { "looped_code_32k", murkmoor_probe_looped_32k },
            { "jumps_to_new_lines", murkmoor_probe_jumps_new_lines },
            { "jumps_four_a_line", murkmoor_probe_jumps_four_a_line },
#endif
            { "data_32k", data32k },
            { "data_hot", dataHot },
        };
        constexpr size_t numProbes = sizeof (probes) / sizeof (probes[0]);

        double nsSince (std::chrono::steady_clock::time_point start, int blocks)
        {
            return std::chrono::duration<double, std::nano> (std::chrono::steady_clock::now() - start).count() / blocks;
        }

        // A processor of its own, settled at 48 kHz and default knobs, and a
        // round of frames cut into blocks that refer to it, as a host passes its buffers.
        struct BlockStream
        {
            BlockStream (const std::string& key, int frames, int block)
                : processor (&settledProcessor (key, Layout::stereo, 48000.0, knobSet (0))),
                  whole (2, frames)
            {
                for (int start = 0; start < frames; start += block)
                    parts.emplace_back (whole.getArrayOfWritePointers(), 2, start, block);
            }

            MurkmoorAudioProcessor* processor;
            juce::AudioBuffer<float> whole;
            std::vector<juce::AudioBuffer<float>> parts;
        };

        void probeShortBlocks (benchmark::State& state)
        {
            constexpr int block = 8, frames = 2048, blocks = frames / block;
            struct Side
            {
                BlockStream stream;
                std::vector<double> beside, alone, added;
            };
            std::vector<Side> sides;
            sides.reserve (numProbes);
            for (const auto& probe : probes)
                sides.push_back ({ BlockStream (std::string ("overhead/probe/") + probe.name, frames, block), {}, {}, {} });
            dataProbe();

            NoiseSource source;
            juce::MidiBuffer midi;
            for (auto _ : state)
            {
                for (size_t p = 0; p < numProbes; ++p)
                {
                    auto& side = sides[p];
                    auto& stream = side.stream;
                    const auto run = probes[p].run;
                    source.fill (stream.whole, 2, frames);
                    auto start = std::chrono::steady_clock::now();
                    for (auto& part : stream.parts)
                    {
                        stream.processor->processBlock (part, midi);
                        run();
                    }
                    side.beside.push_back (nsSince (start, blocks));
                    benchmark::DoNotOptimize (stream.whole.getWritePointer (0));
                    benchmark::ClobberMemory();

                    start = std::chrono::steady_clock::now();
                    for (int i = 0; i < blocks; ++i)
                        run();
                    side.alone.push_back (nsSince (start, blocks));
                }
                for (size_t p = 1; p < numProbes; ++p)
                    sides[p].added.push_back (sides[p].beside.back() - sides[0].beside.back() - sides[p].alone.back());
            }

            state.counters["block"] = median (sides[0].beside);
            for (size_t p = 1; p < numProbes; ++p)
            {
                state.counters[probes[p].name] = median (sides[p].added);
                state.counters[std::string (probes[p].name) + "_alone"] = median (sides[p].alone);
            }
        }

        // The chain's passes without the block frame, as the chain pass runs them.
        void chainPass (int pass, MurkmoorAudioProcessor& p, juce::AudioBuffer<float>& buffer)
        {
            const auto& code = chaincode::chosen();
            ProcessorProbe probe (p);
            float* const* channels = buffer.getArrayOfWritePointers();
            const int n = buffer.getNumSamples();
            switch (pass)
            {
                case 0: code.layers (probe.layers, channels, 2, n); break;
                case 1: code.fuzz (probe.fuzzStage, channels, 2, n); break;
                case 2: code.grain (probe.grainMangler, channels, 2, n); break;
                case 3: code.tapeAge (probe.tapeAge, channels, 2, n); break;
                default: code.output (probe.outputStage, channels, 2, n); break;
            }
        }
        constexpr int chainPasses = 5;

        void overlapPasses (benchmark::State& state, int block)
        {
            constexpr int frames = 2048;
            const int blocks = frames / block;
            // Two pairs of processors, one for each order, so that each keeps its own stream.
            std::vector<BlockStream> sides;
            sides.reserve (4);
            for (int i = 0; i < 4; ++i)
                sides.emplace_back ("overhead/overlap/" + std::to_string (block) + "/" + std::to_string (i), frames, block);

            NoiseSource source;
            juce::ScopedNoDenormals noDenormals; // as the block frame runs every pass
            std::vector<double> after, beside, ratio;
            for (auto _ : state)
                for (int order = 0; order < 2; ++order)
                {
                    BlockStream& a = sides[(size_t) (2 * order)];
                    BlockStream& b = sides[(size_t) (2 * order + 1)];
                    source.fill (a.whole, 2, frames);
                    source.fill (b.whole, 2, frames);
                    const auto start = std::chrono::steady_clock::now();
                    for (size_t k = 0; k < (size_t) blocks; ++k)
                        if (order == 0)
                        {
                            for (int pass = 0; pass < chainPasses; ++pass)
                                chainPass (pass, *a.processor, a.parts[k]);
                            for (int pass = 0; pass < chainPasses; ++pass)
                                chainPass (pass, *b.processor, b.parts[k]);
                        }
                        else
                            for (int pass = 0; pass < chainPasses; ++pass)
                            {
                                chainPass (pass, *a.processor, a.parts[k]);
                                chainPass (pass, *b.processor, b.parts[k]);
                            }
                    (order == 0 ? after : beside).push_back (nsSince (start, 2 * blocks));
                    benchmark::DoNotOptimize (a.whole.getWritePointer (0));
                    benchmark::DoNotOptimize (b.whole.getWritePointer (0));
                    benchmark::ClobberMemory();
                    if (order == 1)
                        ratio.push_back (beside.back() / after.back());
                }
            // ns per block of one processor, and stage by stage ÷ chain after chain round by round.
            state.counters["chain_after_chain"] = median (after);
            state.counters["stage_by_stage"] = median (beside);
            state.counters["ratio"] = median (ratio);
        }

        // The sets of passes `overhead/passes` times, as bits of the passes in chain order.
        constexpr int passSets[] = { 0b00001, 0b00010, 0b00100, 0b01000, 0b10000, 0b11111, 0b11110, 0b11101, 0b11011, 0b10111, 0b01111 };

        std::string passSetName (int set)
        {
            static constexpr const char* letters[chainPasses] = { "L", "F", "G", "T", "O" };
            std::string name;
            for (int pass = 0; pass < chainPasses; ++pass)
                if ((set & (1 << pass)) != 0)
                    name += letters[pass];
            return name;
        }

        void passSetsAtShortBlocks (benchmark::State& state)
        {
            constexpr int frames = 4096;
            struct Side
            {
                int set;
                BlockStream stream;
                std::vector<double> nsPerFrame;
            };
            std::vector<Side> sides;
            sides.reserve (2 * std::size (passSets));
            for (int set : passSets)
                for (int block : { 8, 512 })
                    sides.push_back ({ set, BlockStream ("overhead/passes/" + passSetName (set) + "/" + std::to_string (block), frames, block), {} });

            NoiseSource source;
            juce::ScopedNoDenormals noDenormals; // as the block frame runs every pass
            for (auto _ : state)
                for (auto& side : sides)
                {
                    auto& stream = side.stream;
                    source.fill (stream.whole, 2, frames);
                    const auto start = std::chrono::steady_clock::now();
                    for (auto& part : stream.parts)
                        for (int pass = 0; pass < chainPasses; ++pass)
                            if ((side.set & (1 << pass)) != 0)
                                chainPass (pass, *stream.processor, part);
                    side.nsPerFrame.push_back (nsSince (start, frames));
                    benchmark::DoNotOptimize (stream.whole.getWritePointer (0));
                    benchmark::ClobberMemory();
                }
            // Per set: ns a stereo frame at block 512, and what a block of 8 costs beyond 8 such frames.
            for (size_t i = 0; i < sides.size(); i += 2)
            {
                const double at8 = median (sides[i].nsPerFrame), at512 = median (sides[i + 1].nsPerFrame);
                const auto name = passSetName (sides[i].set);
                state.counters[name] = 8.0 * (at8 - at512);
                state.counters[name + "_frame"] = at512;
            }
        }
    }

    void registerProbeBenchmarks()
    {
        benchmark::RegisterBenchmark ("overhead/probe/8", probeShortBlocks);
        for (int block : { 8, 512 })
            benchmark::RegisterBenchmark (("overhead/overlap/" + std::to_string (block)).c_str(),
                                          [=] (benchmark::State& s) { overlapPasses (s, block); });
        benchmark::RegisterBenchmark ("overhead/passes", passSetsAtShortBlocks);
    }
}
