// With the knobs held and the ramps settled, everything the chain does once
// per block (the fuzz amount's step, the fuzz mix ramp, the per-block
// controls, the make-up and compensation scans) works from the same values in
// every block, so how the host cuts the stream into blocks must not change a
// single bit of the output.

#include "ProcessorHarness.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

using namespace testing_support;

namespace
{
    // Uniform values in [-0.8, 0.8). The generator is built anew from the seed at each call, so a
    // repeated call with the same arguments gives the same signal.
    Signal noise (int numChannels, int numSamples, juce::int64 seed)
    {
        juce::Random random (seed);
        return makeSignal (numChannels, numSamples, [&] (int, int) { return random.nextFloat() * 1.6f - 0.8f; });
    }

    // Processes `input` in blocks whose sizes `nextSize` hands out.
    Signal processCut (ProcessorHarness& h, const Signal& input, const std::function<int()>& nextSize)
    {
        // The length is taken from channel 0, so input needs at least one channel and the others
        // must be as long.
        const int total = (int) input[0].size();
        // Sized by the harness's buffer, not by input: in the mono-to-stereo layout one channel
        // goes in and two come out.
        Signal out ((size_t) h.bufferChannels(), std::vector<float> ((size_t) total));
        for (int start = 0; start < total;)
        {
            // The last block is cut to what is left: 40000 samples in blocks of 16384 run as
            // 16384, 16384 and 7232. nextSize must return at least 1, or start would stop
            // advancing and the loop would never end.
            const int n = juce::jmin (nextSize(), total - start);
            Signal block (input.size());
            for (size_t c = 0; c < input.size(); ++c)
                block[c].assign (input[c].begin() + start, input[c].begin() + start + n);
            const auto result = h.processBlock (block);
            for (size_t c = 0; c < result.size(); ++c)
                std::copy (result[c].begin(), result[c].end(), out[c].begin() + start);
            start += n;
        }
        return out;
    }

    // The first sample at which two outputs differ, or -1.
    int firstDifference (const Signal& a, const Signal& b)
    {
        // The bounds come from a, so b must have at least its channels and samples. Channel 0 is
        // searched to its end before channel 1, so the index belongs to the lowest channel that
        // differs.
        for (size_t c = 0; c < a.size(); ++c)
            for (size_t i = 0; i < a[c].size(); ++i)
                if (a[c][i] != b[c][i])
                    return (int) i;
        return -1;
    }
}

TEST (BlockPartition, TheOutputDoesNotDependOnHowTheStreamIsCut)
{
    struct Setting
    {
        float bleed, fuzz, grain, age;
    };
    struct Case
    {
        Setting knobs;
        double rate;
        ProcessorHarness::Layout layout;
    };
    const Case cases[] = {
        { { 50.0f, 40.0f, 20.0f, 30.0f }, 48000.0, ProcessorHarness::Layout::stereo },
        { { 100.0f, 100.0f, 100.0f, 100.0f }, 44100.0, ProcessorHarness::Layout::stereo },
        { { 100.0f, 100.0f, 100.0f, 100.0f }, 96000.0, ProcessorHarness::Layout::monoToStereo },
        { { 80.0f, 0.0f, 60.0f, 100.0f }, 48000.0, ProcessorHarness::Layout::mono },
        { { 0.0f, 0.0f, 0.0f, 0.0f }, 22050.0, ProcessorHarness::Layout::stereo },
    };

    struct Cut
    {
        const char* name;
        // Builds a new size source for each run, so a cut that keeps state starts from its
        // beginning in each case.
        std::function<std::function<int()>()> make;
    };
    const auto fixed = [] (int n) { return [n] { return std::function<int()> ([n] { return n; }); }; };
    // TapeAge starts its chunks of at most 32 frames afresh at each call and works on frames in
    // pairs: a call of 1, 3 or 31 frames ends on an unpaired frame, which a call of 512 does not.
    const Cut cuts[] = {
        { "1", fixed (1) },
        { "2", fixed (2) },
        { "3", fixed (3) },
        { "31", fixed (31) },
        { "4096", fixed (4096) },
        { "16384", fixed (16384) },
        { "random lengths", [] {
             // The generator sits behind a shared pointer because std::function copies its
             // callable: copies then go on with one sequence instead of repeating it. nextInt
             // (3000) gives 0 to 2999, hence the 1.
             auto random = std::make_shared<juce::Random> (77);
             return std::function<int()> ([random] { return 1 + random->nextInt (3000); });
         } },
        { "alternating 1 and 1000", [] {
             auto count = std::make_shared<int> (0);
             return std::function<int()> ([count] { return (*count)++ % 2 == 0 ? 1 : 1000; });
         } },
    };

    testing_support::TestPlayHead playHead;
    playHead.bpm = 133.0;

    for (const auto& c : cases)
    {
        const int ins = c.layout == ProcessorHarness::Layout::stereo ? 2 : 1;
        // At 22050 Hz this is 5512 samples, against 1764 for 80 ms.
        const int settle = (int) (0.25 * c.rate); // every ramp (80 ms at the longest) is done
        const auto warmUp = noise (ins, settle, 1);
        const auto input = noise (ins, 40000, 2);
        const std::string where = "knobs " + std::to_string ((int) c.knobs.bleed) + "/" + std::to_string ((int) c.knobs.fuzz) + "/"
            + std::to_string ((int) c.knobs.grain) + "/" + std::to_string ((int) c.knobs.age) + " at "
            + std::to_string ((int) c.rate) + " Hz";

        // Each run has a processor of its own and the same warm-up in blocks of 512, so the cut of
        // input is the one thing that varies between runs.
        auto run = [&] (const std::function<int()>& nextSize) {
            ProcessorHarness h (c.layout);
            h.processor.setPlayHead (&playHead);
            h.setKnobs (c.knobs.bleed, c.knobs.fuzz, c.knobs.grain, c.knobs.age);
            h.prepare (c.rate);
            h.process (warmUp, 512);
            auto out = processCut (h, input, nextSize);
            h.processor.setPlayHead (nullptr);
            return out;
        };

        const auto reference = run ([] { return 512; });
        for (const auto& cut : cuts)
        {
            const auto out = run (cut.make());
            EXPECT_EQ (firstDifference (out, reference), -1) << where << ", blocks of " << cut.name;
        }
    }
}
