// The two copies of the chain's code (baseline x86-64 and AVX2): the one
// the environment asks for is the one that runs, and both give the same bits.
// Linked into murkmoor_chain_tests, which ctest runs once per forced path
// (MURKMOOR_CHAIN_CODE=baseline and =avx2) besides the run as loaded.

#include "ProcessorHarness.h"
#include "StageProbes.h"
#include "dsp/ChainKernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using chaincode::Code;

namespace
{
    bool environmentAsks (const char* code)
    {
        const char* requested = std::getenv ("MURKMOOR_CHAIN_CODE");
        return requested != nullptr && std::strcmp (requested, code) == 0;
    }

    bool cpuRunsAvx2() { return __builtin_cpu_supports ("avx2"); }

    // A run forced onto the AVX2 code on a CPU without it would test the
    // baseline code under the AVX2 code's name: every test says so and skips.
    class ForcedAvx2Environment : public ::testing::Environment
    {
    public:
        void SetUp() override
        {
            if (environmentAsks ("avx2") && ! chaincode::available (Code::avx2))
                GTEST_SKIP() << "MURKMOOR_CHAIN_CODE=avx2, but "
                             << (cpuRunsAvx2() ? "this build has no AVX2 code" : "this CPU has no AVX2")
                             << ": the baseline code runs, and these tests are skipped";
        }
    };

    [[maybe_unused]] auto* const forcedAvx2 = ::testing::AddGlobalTestEnvironment (new ForcedAvx2Environment);

    // A processor whose passes run with a table of entry points of one's
    // choosing; its block frame sets the controls (an empty block does it).
    struct Chain
    {
        testing_support::ProcessorHarness harness;

        Chain (testing_support::ProcessorHarness::Layout layout, double rate) : harness (layout) { harness.prepare (rate); }

        void setKnobs (float bleed, float fuzz, float grain, float age)
        {
            harness.setKnobs (bleed, fuzz, grain, age);
            juce::AudioBuffer<float> empty (2, 0);
            juce::MidiBuffer midi;
            harness.processor.processBlock (empty, midi);
        }

        void chain (const chaincode::Kernels& k, float* const* channels, int numChannels, int n)
        {
            ProcessorProbe p (harness.processor);
            k.chain ({ p.layers, p.fuzzStage, p.grainMangler, p.tapeAge, p.outputStage }, channels, numChannels, n);
        }

        void pass (int stage, const chaincode::Kernels& k, float* const* channels, int numChannels, int n)
        {
            ProcessorProbe p (harness.processor);
            switch (stage)
            {
                case 0: k.layers (p.layers, channels, numChannels, n); break;
                case 1: k.fuzz (p.fuzzStage, channels, numChannels, n); break;
                case 2: k.grain (p.grainMangler, channels, numChannels, n); break;
                case 3: k.tapeAge (p.tapeAge, channels, numChannels, n); break;
                default: k.output (p.outputStage, channels, numChannels, n); break;
            }
        }
    };

    constexpr const char* stageNames[] = { "layers", "fuzz", "grain", "tape age", "output" };

    struct Case
    {
        const char* name;
        double rate;
        int channels;
        std::vector<int> blocks; // in turn
        bool automate;           // the knobs move every block
        float knobs;             // percent, all four, when not automated
    };

    void PrintTo (const Case& c, std::ostream* os) { *os << c.name; }

    class ChainCodeBits : public ::testing::TestWithParam<Case>
    {
    };

    // Noise past full scale with silent and tiny stretches, so that every
    // clip, knee and denormal path of the stages is taken.
    float inputSample (std::uint32_t& state, std::int64_t index)
    {
        state = state * 1664525u + 1013904223u;
        const float noise = (float) (state >> 8) / 8388608.0f - 1.0f;
        const std::int64_t phase = index % 48000;
        return phase < 30000 ? 1.3f * noise : phase < 36000 ? 0.0f
            : phase < 40000                                 ? 1.0e-39f * noise
                                                            : 0.2f * noise;
    }
}

TEST (ChainCode, RunsThePathTheEnvironmentAsksFor)
{
#if MURKMOOR_CHAIN_AVX2_COPY
    const bool built = true;
#else
    const bool built = false;
#endif
    const Code expected = ! environmentAsks ("baseline") && built && cpuRunsAvx2() ? Code::avx2 : Code::baseline;
    EXPECT_EQ (chaincode::codeName (chaincode::chosenCode()), std::string (chaincode::codeName (expected)));
    EXPECT_EQ (&chaincode::chosen(), &chaincode::kernels (expected));
    EXPECT_EQ (chaincode::available (Code::avx2), built && cpuRunsAvx2());

    // The two tables are different code wherever both exist.
    if (chaincode::available (Code::avx2))
    {
        const auto& a = chaincode::kernels (Code::avx2);
        const auto& b = chaincode::kernels (Code::baseline);
        EXPECT_NE (a.layers, b.layers);
        EXPECT_NE (a.fuzz, b.fuzz);
        EXPECT_NE (a.grain, b.grain);
        EXPECT_NE (a.tapeAge, b.tapeAge);
        EXPECT_NE (a.output, b.output);
        EXPECT_NE (a.chain, b.chain);
    }
}

// The same stages fed the same blocks, one through each code, compared bit
// for bit after every pass, so that a difference names its stage and block.
TEST_P (ChainCodeBits, Avx2CodeGivesTheBaselineBitsAfterEveryStage)
{
    if (! chaincode::available (Code::avx2))
        GTEST_SKIP() << (cpuRunsAvx2() ? "this build has no AVX2 code" : "this CPU has no AVX2");

    const Case& c = GetParam();
    using Layout = testing_support::ProcessorHarness::Layout;
    const Layout layout = c.channels == 2 ? Layout::stereo : Layout::mono;
    auto a = std::make_unique<Chain> (layout, c.rate), b = std::make_unique<Chain> (layout, c.rate);

    const int maxBlock = 4096;
    std::vector<float> bufferA ((std::size_t) (2 * maxBlock)), bufferB ((std::size_t) (2 * maxBlock));
    float* channelsA[] = { bufferA.data(), bufferA.data() + maxBlock };
    float* channelsB[] = { bufferB.data(), bufferB.data() + maxBlock };

    juce::ScopedNoDenormals noDenormals; // as the processor runs the passes
    std::uint32_t noise = 12345;
    std::int64_t position = 0;
    const std::int64_t length = (std::int64_t) (2.0 * c.rate);
    for (int block = 0; position < length; ++block)
    {
        const int n = c.blocks[(std::size_t) block % c.blocks.size()];
        for (int i = 0; i < n; ++i)
            for (int ch = 0; ch < c.channels; ++ch)
                channelsA[ch][i] = channelsB[ch][i] = inputSample (noise, position + i);
        position += n;

        const float k = (float) ((block * 7) % 101);
        for (auto* chain : { a.get(), b.get() })
            if (c.automate)
                chain->setKnobs (k, 100.0f - k, (float) ((block * 3) % 101), 0.5f * k);
            else
                chain->setKnobs (c.knobs, c.knobs, c.knobs, c.knobs);

        for (int stage = 0; stage < 5; ++stage)
        {
            a->pass (stage, chaincode::kernels (Code::baseline), channelsA, c.channels, n);
            b->pass (stage, chaincode::kernels (Code::avx2), channelsB, c.channels, n);
            for (int ch = 0; ch < c.channels; ++ch)
                for (int i = 0; i < n; ++i)
                    if (std::bit_cast<std::uint32_t> (channelsA[ch][i]) != std::bit_cast<std::uint32_t> (channelsB[ch][i]))
                        FAIL() << stageNames[stage] << ", block " << block << ", channel " << ch << ", frame " << i
                               << ": baseline " << channelsA[ch][i] << ", avx2 " << channelsB[ch][i];
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, ChainCodeBits,
                          ::testing::Values (Case { "stereo_48k_full", 48000.0, 2, { 512 }, false, 100.0f },
                                             Case { "stereo_44k_automated_odd_blocks", 44100.0, 2, { 1, 7, 33, 512, 1023, 64 }, true, 0.0f },
                                             Case { "mono_96k_half", 96000.0, 1, { 480 }, false, 50.0f },
                                             Case { "stereo_192k_automated", 192000.0, 2, { 2048, 17 }, true, 0.0f }),
                          [] (const ::testing::TestParamInfo<Case>& c) { return std::string (c.param.name); });

// The pass over all five stages counts the channels once: on whatever a
// caller sends it must leave the samples and the stages' states exactly as
// the five passes in turn do. Each odd block is followed by a stereo one,
// whose output shows the state the odd one left.
TEST (ChainCode, ChainPassGivesTheFivePassesBits)
{
    struct Arrangement
    {
        const char* name;
        int count;      // the count the pass is given
        int present;    // 0: no channel array; 1: channel 1 null; 2: both channels
        bool firstNull; // channel 0 null
    };
    const Arrangement arrangements[] = {
        { "stereo", 2, 2, false },
        { "mono", 1, 2, false },
        { "three_counted", 3, 2, false },
        { "second_null", 2, 1, false },
        { "first_null", 2, 2, true },
        { "no_array", 2, 0, false },
        { "none_counted", 0, 2, false },
        { "negative_count", -1, 2, false },
    };
    using Layout = testing_support::ProcessorHarness::Layout;
    for (const Code code : { Code::baseline, Code::avx2 })
    {
        if (! chaincode::available (code))
            continue;
        const auto& k = chaincode::kernels (code);
        for (const auto& arrangement : arrangements)
        {
            auto a = std::make_unique<Chain> (Layout::stereo, 48000.0), b = std::make_unique<Chain> (Layout::stereo, 48000.0);
            std::vector<float> bufferA (2 * 512), bufferB (2 * 512);
            std::uint32_t noise = 777;
            std::int64_t position = 0;
            juce::ScopedNoDenormals noDenormals;
            int block = 0;
            for (const int n : { 7, 64, 1, 300, 33, 8 })
            {
                for (const bool odd : { true, false })
                {
                    for (int i = 0; i < 2 * n; ++i)
                        bufferA[(std::size_t) i] = bufferB[(std::size_t) i] = inputSample (noise, position + i / 2);
                    position += n;
                    float* channelsA[] = { arrangement.firstNull && odd ? nullptr : bufferA.data(), bufferA.data() + n };
                    float* channelsB[] = { arrangement.firstNull && odd ? nullptr : bufferB.data(), bufferB.data() + n };
                    if (odd && arrangement.present == 1)
                        channelsA[1] = channelsB[1] = nullptr;
                    const bool noArray = odd && arrangement.present == 0;
                    const int count = odd ? arrangement.count : 2;
                    for (auto* chain : { a.get(), b.get() })
                        chain->setKnobs (60.0f, 70.0f, (float) (block * 17 % 101), 80.0f);
                    for (int stage = 0; stage < 5; ++stage)
                        a->pass (stage, k, noArray ? nullptr : channelsA, count, n);
                    b->chain (k, noArray ? nullptr : channelsB, count, n);
                    for (int i = 0; i < 2 * n; ++i)
                        ASSERT_EQ (std::bit_cast<std::uint32_t> (bufferA[(std::size_t) i]), std::bit_cast<std::uint32_t> (bufferB[(std::size_t) i]))
                            << chaincode::codeName (code) << ", " << arrangement.name << ", block " << block << (odd ? " (odd)" : "")
                            << ", sample " << i;
                    ++block;
                }
            }
        }
    }
}
