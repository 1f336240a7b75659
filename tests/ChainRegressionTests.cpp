// The chain's output, bit for bit, in a set of fixed scenarios: rates,
// layouts, knob settings and automation, tempo changes, block sizes from 1
// up, and preparations in the middle of a stream. Each scenario's output is
// hashed in chunks of 4096 frames and compared with the hashes recorded in
// tests/fixtures/chain-hashes/, so any change to a single output bit fails
// and names the chunk where the output first differs.
//
// The chain's arithmetic is the C library's single-precision functions, and
// C libraries differ in the last bit (glibc 2.41's tanhf and tanf are
// correctly rounded, 2.36's are not). So there is one fixture per library,
// named by a fingerprint of the library's results on a few arguments. On a
// library without one, each scenario still has to give the same bits twice,
// and the test says how to record a fixture for it.
//
// The recorded hashes change only when the sound is meant to change (or for a
// new library). Then, and only then, write them again with
//     MURKMOOR_WRITE_CHAIN_FIXTURE=1 <build>/tests/murkmoor_chain_tests --gtest_filter='ChainFixture.*'
// and say in the commit why the output changed.

#include "ProcessorHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gnu/libc-version.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace testing_support;

namespace
{
    constexpr int chunkFrames = 4096;

    struct Knobs
    {
        float bleed, fuzz, grain, age;
    };

    constexpr Knobs defaultKnobs { murkmoor::knobDefault (murkmoor::knob::bleed), murkmoor::knobDefault (murkmoor::knob::fuzz),
                                   murkmoor::knobDefault (murkmoor::knob::grain), murkmoor::knobDefault (murkmoor::knob::age) };
    constexpr Knobs allFull { 100.0f, 100.0f, 100.0f, 100.0f };
    constexpr Knobs allZero { 0.0f, 0.0f, 0.0f, 0.0f };

    struct Scenario
    {
        const char* name;
        double sampleRate;
        ProcessorHarness::Layout layout;
        double seconds;
        std::vector<int> blockSizes; // used in turn, over and over
        Knobs knobs;                 // set before the first block
        bool automate = false;       // knob moves between blocks
        bool tempoChanges = false;   // the host's tempo moves, drops out, comes back
        double reprepareAt = -1.0;   // seconds into the stream; negative for none
        double reprepareRate = 0.0;  // 0 for the scenario's own rate
    };

    void PrintTo (const Scenario& s, std::ostream* os) { *os << s.name; }

    std::vector<Scenario> scenarios()
    {
        using L = ProcessorHarness::Layout;
        return {
            { "stereo-48k-default", 48000.0, L::stereo, 3.0, { 512 }, defaultKnobs },
            { "stereo-48k-full", 48000.0, L::stereo, 3.0, { 512 }, allFull },
            { "stereo-48k-zero", 48000.0, L::stereo, 2.0, { 512 }, allZero },
            { "stereo-44k-automation-tempo", 44100.0, L::stereo, 4.0, { 256 }, defaultKnobs, true, true },
            { "monotostereo-44k-default-odd-blocks", 44100.0, L::monoToStereo, 2.0, { 1, 7, 33, 512, 1023, 64, 2, 300 }, defaultKnobs },
            { "mono-48k-full-automation", 48000.0, L::mono, 2.5, { 128 }, allFull, true },
            { "stereo-96k-full", 96000.0, L::stereo, 2.0, { 1024 }, allFull },
            { "mono-96k-default-odd-blocks", 96000.0, L::mono, 1.5, { 97, 1, 480, 31 }, defaultKnobs, false, true },
            { "stereo-48k-reprepare", 48000.0, L::stereo, 3.0, { 480 }, defaultKnobs, true, false, 1.3 },
            { "stereo-48k-reprepare-at-96k", 48000.0, L::stereo, 2.5, { 512, 100 }, allFull, false, false, 1.0, 96000.0 },
            { "stereo-44k-single-frames", 44100.0, L::stereo, 0.5, { 1 }, defaultKnobs, true },
            { "monotostereo-192k-automation", 192000.0, L::monoToStereo, 1.0, { 2048, 17 }, allFull, true, true },
        };
    }

    // A repeatable input with everything the stages react to: tones, noise
    // bursts beyond full scale, a silent stretch and a stretch of values too
    // small for normal floats. The two channels differ.
    float inputSample (int channel, std::int64_t index, double sampleRate)
    {
        const double t = (double) index / sampleRate;
        const double phase = t - std::floor (t / 1.7) * 1.7; // the pattern repeats every 1.7 s

        std::uint32_t h = (std::uint32_t) (index * 2654435761u) ^ ((std::uint32_t) channel * 0x9e3779b9u);
        h ^= h >> 15;
        h *= 0x2c1b3c6du;
        h ^= h >> 12;
        h *= 0x297a2d39u;
        h ^= h >> 15;
        const double noise = (double) h / 4294967296.0 * 2.0 - 1.0;

        const double pi = 3.14159265358979323846;
        double x;
        if (phase < 0.7)
            x = 0.5 * std::sin (2.0 * pi * (channel == 0 ? 220.0 : 331.0) * t) + 0.2 * noise;
        else if (phase < 1.0)
            x = 1.4 * noise * std::sin (pi * (phase - 0.7) / 0.3); // a burst well past the clip knees
        else if (phase < 1.25)
            x = 0.0;
        else if (phase < 1.35)
            x = 1.0e-39 * noise; // subnormal input
        else
            x = 0.3 * std::sin (2.0 * pi * 1500.0 * t) * (channel == 0 ? 1.0 : -0.5) + 0.05 * noise;
        return (float) x;
    }

    // Knob moves across blocks: slow ramps, jumps across the grain length
    // thresholds, BLEED through 45 %, AGE back to exactly 0.
    Knobs automatedKnobs (int blockIndex)
    {
        const int b = blockIndex;
        Knobs k;
        k.bleed = (float) ((b * 3) % 101);
        k.fuzz = (b / 40) % 2 == 0 ? (float) ((b * 7) % 101) : 0.0f;
        k.grain = (float) ((b / 25) * 14.4 - std::floor ((b / 25) * 14.4 / 100.0) * 100.0);
        k.age = (b / 30) % 3 == 2 ? 0.0f : (float) ((b * 11) % 101) * 0.5f;
        return k;
    }

    double tempoFor (int blockIndex, TestPlayHead& head)
    {
        const int phase = (blockIndex / 50) % 5;
        head.mode = phase == 3 ? TestPlayHead::Mode::noTempo : TestPlayHead::Mode::tempo;
        const double tempos[] = { 120.0, 90.0, 174.0, 120.0, 61.5 };
        return tempos[phase];
    }

    std::uint64_t fnv1a (std::uint64_t h, float value)
    {
        std::uint32_t bits;
        std::memcpy (&bits, &value, sizeof bits);
        for (int i = 0; i < 4; ++i)
        {
            h ^= (bits >> (8 * i)) & 0xffu;
            h *= 0x100000001b3ull;
        }
        return h;
    }

    // The output of one scenario as one FNV-1a hash per 4096-frame chunk over
    // the raw bits of every output channel, frame by frame.
    std::vector<std::uint64_t> runScenario (const Scenario& s)
    {
        ProcessorHarness harness (s.layout);
        auto& processor = harness.processor;
        TestPlayHead head;
        processor.setPlayHead (&head);
        harness.prepare (s.sampleRate, 512);
        harness.setKnobs (s.knobs.bleed, s.knobs.fuzz, s.knobs.grain, s.knobs.age);

        const int ins = processor.getTotalNumInputChannels();
        const int channels = harness.bufferChannels();
        const auto total = (std::int64_t) std::llround (s.seconds * s.sampleRate);
        const auto reprepareFrame = s.reprepareAt < 0.0 ? (std::int64_t) -1 : (std::int64_t) std::llround (s.reprepareAt * s.sampleRate);

        int maxBlock = 0;
        for (int size : s.blockSizes)
            maxBlock = std::max (maxBlock, size);
        juce::AudioBuffer<float> buffer (channels, maxBlock);
        juce::MidiBuffer midi;

        std::vector<std::uint64_t> hashes;
        std::uint64_t hash = 0xcbf29ce484222325ull;
        std::int64_t framesInChunk = 0;
        double rate = s.sampleRate;
        bool reprepared = false;

        std::int64_t start = 0;
        for (int block = 0; start < total; ++block)
        {
            const int n = (int) std::min<std::int64_t> (s.blockSizes[(size_t) block % s.blockSizes.size()], total - start);

            if (! reprepared && reprepareFrame >= 0 && start >= reprepareFrame)
            {
                rate = s.reprepareRate > 0.0 ? s.reprepareRate : s.sampleRate;
                harness.prepare (rate, 512);
                reprepared = true;
            }
            if (s.automate)
            {
                const auto k = automatedKnobs (block);
                harness.setKnobs (k.bleed, k.fuzz, k.grain, k.age);
            }
            if (s.tempoChanges)
                head.bpm = tempoFor (block, head);

            buffer.setSize (channels, n, false, false, true);
            buffer.clear();
            for (int c = 0; c < ins; ++c)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (c, i, inputSample (c, start + i, rate));

            processor.processBlock (buffer, midi);

            for (int i = 0; i < n; ++i)
            {
                for (int c = 0; c < channels; ++c)
                    hash = fnv1a (hash, buffer.getSample (c, i));
                if (++framesInChunk == chunkFrames)
                {
                    hashes.push_back (hash);
                    hash = 0xcbf29ce484222325ull;
                    framesInChunk = 0;
                }
            }
            start += n;
        }
        if (framesInChunk > 0)
            hashes.push_back (hash);

        processor.setPlayHead (nullptr);
        return hashes;
    }

    std::string hex (std::uint64_t h)
    {
        char text[17];
        std::snprintf (text, sizeof text, "%016llx", (unsigned long long) h);
        return text;
    }

    // The C library's results, bit for bit, on arguments from the ranges the
    // chain uses, hashed. Arguments where glibc 2.36 and 2.41 differ are among
    // them (tanhf at 0.3 and 0.5, tanf at 3.3); none of them tells glibc's
    // FMA and SSE2 forms apart, which give the chain the same bits.
    std::string libraryFingerprint()
    {
        static constexpr float arguments[] = { 0.03125f, 0.1f, 0.25f, 0.3f, 0.4f, 0.5f, 0.7f, 0.9f,
                                               1.1f, 1.5f, 2.0f, 2.5f, 3.3f, 4.0f, 6.0f, 8.5f };
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (float a : arguments)
        {
            const volatile float x = a; // a real call, never a folded constant
            for (float y : { ::tanhf (x), ::tanf (x), ::sinf (x), ::expf (-x), ::exp2f (-x), ::powf (x, 1.7f) })
                h = fnv1a (h, y);
        }
        return hex (h);
    }

    std::string fixturePath()
    {
        return std::string (MURKMOOR_CHAIN_FIXTURES) + "/" + libraryFingerprint() + ".txt";
    }

    // scenario name -> hashes of its chunks, in order; empty without a fixture for this library
    std::map<std::string, std::vector<std::uint64_t>> readFixture()
    {
        std::map<std::string, std::vector<std::uint64_t>> recorded;
        std::ifstream file (fixturePath());
        std::string line;
        while (std::getline (file, line))
        {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream fields (line);
            std::string name, value;
            fields >> name;
            auto& hashes = recorded[name];
            while (fields >> value)
                hashes.push_back (std::stoull (value, nullptr, 16));
        }
        return recorded;
    }

    class ChainRegression : public ::testing::TestWithParam<Scenario>
    {
    };
}

TEST_P (ChainRegression, OutputMatchesRecordedHashes)
{
    const auto& scenario = GetParam();
    const auto recorded = readFixture();
    const auto actual = runScenario (scenario);

    if (recorded.empty())
    {
        const auto again = runScenario (scenario);
        ASSERT_EQ (actual, again) << scenario.name << ": two runs of the same stream gave different output";
        GTEST_SKIP() << "no chain fixture for this C library (glibc " << gnu_get_libc_version() << ", fingerprint "
                     << libraryFingerprint() << "): the output was only checked to repeat itself. Record one with\n"
                     << "    MURKMOOR_WRITE_CHAIN_FIXTURE=1 <build>/tests/murkmoor_chain_tests --gtest_filter='ChainFixture.*'\n"
                     << "which writes " << fixturePath();
    }

    const auto found = recorded.find (scenario.name);
    ASSERT_NE (found, recorded.end()) << "no hashes recorded for " << scenario.name << " in " << fixturePath();
    const auto& expected = found->second;

    ASSERT_EQ (actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        ASSERT_EQ (hex (actual[i]), hex (expected[i]))
            << scenario.name << ": the output differs from frame " << i * chunkFrames << " on (chunk " << i << ")";
}

INSTANTIATE_TEST_SUITE_P (Scenarios, ChainRegression, ::testing::ValuesIn (scenarios()),
                          [] (const ::testing::TestParamInfo<Scenario>& scenario) {
                              std::string name = scenario.param.name;
                              std::replace (name.begin(), name.end(), '-', '_');
                              return name;
                          });

// Writes the fixture; skipped unless MURKMOOR_WRITE_CHAIN_FIXTURE is set.
TEST (ChainFixture, Write)
{
    if (std::getenv ("MURKMOOR_WRITE_CHAIN_FIXTURE") == nullptr)
        GTEST_SKIP() << "set MURKMOOR_WRITE_CHAIN_FIXTURE=1 to record the chain's output anew";

    std::ofstream file (fixturePath());
    ASSERT_TRUE (file.good()) << fixturePath();
    file << "# Hashes of the chain's output (tests/ChainRegressionTests.cpp) with glibc " << gnu_get_libc_version()
         << ": scenario, then one\n"
            "# FNV-1a hash per 4096 frames. Record again only when the sound is meant to change.\n";
    for (const auto& s : scenarios())
    {
        file << s.name;
        for (auto h : runScenario (s))
            file << ' ' << hex (h);
        file << '\n';
    }
}

// The stereo space takes the floor of its read positions four lanes at a
// time with floorLanes instead of the library's floor. They must agree on
// every float the space can pass. A position is a line's write index (a
// whole number) minus a delay of at least 8, whose ulp is at least 2^-20:
// it is 0 or at least 2^-20 in magnitude, never −0, and within ±65536 at any
// rate up to 700 kHz. Every float of that range is checked, not a sample.
TEST (LaneFloor, EqualsTheLibraryFloorOnEveryPositionTheSpaceCanTake)
{
    const auto lowest = std::bit_cast<std::uint32_t> (0x1p-21f);
    const auto limit = std::bit_cast<std::uint32_t> (65536.0f);
    long long mismatches = 0, checked = 0;

    EXPECT_EQ (floorLanes (FloatLanes { 0.0f, 0.0f, 0.0f, 0.0f })[0], 0);
    for (const std::uint32_t sign : { 0u, 0x80000000u })
    {
        for (std::uint32_t bits = lowest; bits <= limit; bits += 4)
        {
            FloatLanes x {};
            for (int k = 0; k < 4; ++k)
                x[k] = std::bit_cast<float> (sign | std::min (bits + (std::uint32_t) k, limit));
            const IntLanes n = floorLanes (x);
            for (int k = 0; k < 4; ++k)
            {
                const float library = std::floor (x[k]);
                const bool same = (float) n[k] == library
                    && std::bit_cast<std::uint32_t> (x[k] - (float) n[k]) == std::bit_cast<std::uint32_t> (x[k] - library);
                mismatches += same ? 0 : 1;
            }
            checked += 4;
        }
    }

    EXPECT_EQ (mismatches, 0) << "of " << checked << " floats";
}
