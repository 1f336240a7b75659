// Bypass keeps the reported latency: a bypassed block plays the input 52
// samples late, untouched otherwise, while the chain stands still.

#include "ProcessorHarness.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

using namespace testing_support;

namespace
{
    constexpr int latency = MurkmoorAudioProcessor::latencySamples;

    // Noise with values the chain would never let through unchanged: beyond
    // full scale, denormal, and not finite at all.
    float awkwardSample (juce::Random& random, int i)
    {
        // Each special value turns up once in 97 samples, at the same index in each channel: i =
        // 108 leaves 11 and gives a NaN. Those samples draw nothing from the generator.
        switch (i % 97)
        {
            case 11: return std::numeric_limits<float>::quiet_NaN();
            case 23: return std::numeric_limits<float>::infinity();
            case 37: return -std::numeric_limits<float>::infinity();
            case 41: return 3.5f;
            case 53: return -7.25f;
            // Below the smallest normal float, about 1.18e-38: arithmetic that flushes denormals
            // would turn this and the next one into zero, while a plain copy keeps them.
            case 67: return 1.0e-40f;
            case 79: return -3.0e-42f;
            default: return random.nextFloat() * 1.8f - 0.9f;
        }
    }

    Signal awkward (int numChannels, int numSamples, juce::int64 seed)
    {
        juce::Random random (seed);
        return makeSignal (numChannels, numSamples, [&] (int, int i) { return awkwardSample (random, i); });
    }

    // Finite values within full scale, for signals whose outputs are compared with ==, where a NaN
    // would differ even from itself.
    Signal noise (int numChannels, int numSamples, juce::int64 seed)
    {
        juce::Random random (seed);
        return makeSignal (numChannels, numSamples, [&] (int, int) { return random.nextFloat() * 1.6f - 0.8f; });
    }

    // Comparing bits lets a NaN match its own copy and tells +0 from -0, neither of which == on
    // floats does.
    std::uint32_t sampleBits (float x) { return std::bit_cast<std::uint32_t> (x); }

    // Runs `input` through processBlockBypassed in blocks of the given sizes,
    // in turn; channels beyond the inputs hold what a host may leave there.
    Signal processBypassed (MurkmoorAudioProcessor& p, const Signal& input, std::initializer_list<int> sizes)
    {
        const int total = (int) input[0].size();
        // JUCE processes in place, so the buffer needs the larger of the two counts: 2 for mono to
        // stereo.
        const int numChannels = juce::jmax (p.getTotalNumInputChannels(), p.getTotalNumOutputChannels());
        Signal out ((size_t) numChannels, std::vector<float> ((size_t) total));
        juce::MidiBuffer midi;
        auto size = sizes.begin();

        for (int start = 0; start < total;)
        {
            // The sizes repeat until the input is used up, and the last block is shortened. With
            // 1, 7, 52, 53, 300, 4096, 2 a round is 4511 samples, so 12000 samples take two
            // rounds, then 413 samples in five blocks and a final 2565 in place of 4096. The list
            // must not be empty, as it is read before the wrap is checked.
            const int n = juce::jmin (*size, total - start);
            if (++size == sizes.end())
                size = sizes.begin();

            juce::AudioBuffer<float> buffer (numChannels, n);
            // The filler is not zero, so an output channel that processBlockBypassed leaves
            // unwritten shows up in the result.
            for (int c = 0; c < numChannels; ++c)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (c, i, c < p.getTotalNumInputChannels() ? input[(size_t) c][(size_t) (start + i)] : 0.375f);
            p.processBlockBypassed (buffer, midi);
            for (int c = 0; c < numChannels; ++c)
                for (int i = 0; i < n; ++i)
                    out[(size_t) c][(size_t) (start + i)] = buffer.getSample (c, i);
            start += n;
        }
        return out;
    }

    void expectDelayedCopy (const Signal& out, const std::vector<float>& in, int channel, const std::string& where)
    {
        // The first 52 outputs must be +0, and output 52 must be in[0]. A failed ASSERT leaves
        // only this helper, so a caller's loop still goes on to its next channel.
        for (size_t i = 0; i < in.size(); ++i)
        {
            const float expected = i < (size_t) latency ? 0.0f : in[i - (size_t) latency];
            ASSERT_EQ (sampleBits (out[(size_t) channel][i]), sampleBits (expected))
                << where << ", channel " << channel << ", sample " << i << ": " << out[(size_t) channel][i] << " for " << expected;
        }
    }
}

TEST (Bypass, PlaysTheInputDelayedByTheLatencyInEveryLayout)
{
    struct Case
    {
        ProcessorHarness::Layout layout;
        int inputs;
        const char* name;
    };
    const Case cases[] = { { ProcessorHarness::Layout::mono, 1, "mono" },
                           { ProcessorHarness::Layout::monoToStereo, 1, "mono->stereo" },
                           { ProcessorHarness::Layout::stereo, 2, "stereo" } };

    for (const auto& c : cases)
    {
        ProcessorHarness h (c.layout);
        h.setKnobs (100.0f, 100.0f, 100.0f, 100.0f); // nothing of the chain may show
        h.prepare (48000.0);
        const auto input = awkward (c.inputs, 12000, 5);
        // Blocks shorter than, equal to and longer than the delay.
        const auto out = processBypassed (h.processor, input, { 1, 7, 52, 53, 300, 4096, 2 });

        // Checked before the loop, which takes its channel count from out and would pass over a
        // missing channel.
        ASSERT_EQ (out.size(), c.layout == ProcessorHarness::Layout::mono ? 1u : 2u) << c.name;
        for (int ch = 0; ch < (int) out.size(); ++ch)
            expectDelayedCopy (out, input[(size_t) juce::jmin (ch, c.inputs - 1)], ch, c.name); // mono feeds both outputs
    }
}

TEST (Bypass, WithoutInputTheOutputsAreCleared)
{
    ProcessorWithoutInput processor;

    // With no input channel the buffer is the filler 0.375 throughout, so the zeros expected below
    // have to be written by the bypass itself.
    const auto out = processBypassed (processor, awkward (1, 3000, 6), { 256, 17 }); // a length, no input channel
    for (const auto& channel : out)
        for (float y : channel)
            ASSERT_EQ (sampleBits (y), sampleBits (0.0f));
}

TEST (Bypass, SwitchingOnContinuesTheLiveInputWithoutAGap)
{
    // The live blocks feed the same delay, so the first bypassed samples are
    // the last live input, whatever the knobs and however it was cut.
    struct Cut
    {
        int liveBlock, lastLiveBlock;
    };
    // Last live blocks shorter than, equal to and longer than the delay. With one of 2 samples,
    // the other 50 that the delay holds must have survived from earlier blocks.
    for (auto layout : { ProcessorHarness::Layout::stereo, ProcessorHarness::Layout::mono })
        for (const auto [liveBlock, lastLiveBlock] : { Cut { 512, 5 }, Cut { 512, 52 }, Cut { 512, 700 }, Cut { 13, 5 }, Cut { 13, 31 }, Cut { 13, 2 }, Cut { 7, 3 } })
        {
            ProcessorHarness h (layout);
            h.prepare (44100.0);
            const int channels = h.processor.getTotalNumInputChannels();
            // The awkward values go through the live chain too: the delay has to hold the input as
            // it came in, not anything the stages made of it.
            const auto live = awkward (channels, 8000 + lastLiveBlock, 9);
            Signal earlier, last;
            for (const auto& channel : live)
            {
                // Split at the end, so that the final live block has exactly the wanted length
                // whatever liveBlock is; earlier is 8000 samples in each case.
                earlier.emplace_back (channel.begin(), channel.end() - lastLiveBlock);
                last.emplace_back (channel.end() - lastLiveBlock, channel.end());
            }
            h.process (earlier, liveBlock);
            h.processBlock (last);

            const auto bypassedInput = noise (channels, 400, 10);
            const auto out = processBypassed (h.processor, bypassedInput, { 100 });

            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < 400; ++i)
                {
                    // Output 0 is the live sample 52 from the end, output 51 the last live one,
                    // and output 52 the first bypassed one.
                    const float expected = i < latency ? live[(size_t) c][live[0].size() - (size_t) latency + (size_t) i]
                                                       : bypassedInput[(size_t) c][(size_t) (i - latency)];
                    ASSERT_EQ (sampleBits (out[(size_t) c][(size_t) i]), sampleBits (expected))
                        << channels << " channels, live blocks " << liveBlock << ", last live block " << lastLiveBlock << ", channel " << c
                        << ", sample " << i;
                }
        }
}

TEST (Bypass, TheChainStandsStillAndResumesFromItsState)
{
    // Live, bypassed, live again gives exactly what live without the bypassed
    // stretch gives: no stage, ramp or random sequence moved meanwhile.
    struct Setting
    {
        float bleed, fuzz, grain, age;
    };
    const Setting settings[] = { { 50.0f, 40.0f, 20.0f, 30.0f }, { 100.0f, 100.0f, 100.0f, 100.0f } };

    for (const auto& s : settings)
    {
        // Two new processors can be compared because their random sequences start alike: TapeAge's
        // seed, for one, has a fixed initial value and prepare does not reset it.
        ProcessorHarness bypassed, continuous;
        for (auto* h : { &bypassed, &continuous })
        {
            h->prepare (48000.0);
            h->setKnobs (s.bleed, s.fuzz, s.grain, s.age);
            h->process (noise (2, 7000, 1), 512); // the ramps are still running
        }

        // The output is dropped; what counts is whether this stretch changes the state that the
        // live blocks below start from.
        processBypassed (bypassed.processor, noise (2, 5000, 2), { 512 });
        // Both get the same new values, bleed 50 to 25 and grain 20 to 80 in the first setting, so
        // the ramps towards them must start from the same point in both.
        for (auto* h : { &bypassed, &continuous })
            h->setKnobs (s.bleed * 0.5f, s.fuzz, 100.0f - s.grain, s.age); // moved while bypassed

        const auto after = noise (2, 20000, 3);
        // An exact comparison of the whole signals: one stage that had moved on by a single sample
        // during the bypass could change the result.
        EXPECT_EQ (bypassed.process (after, 512), continuous.process (after, 512)) << s.bleed;
    }
}

TEST (Bypass, PreparationClearsTheDelay)
{
    ProcessorHarness h;
    h.prepare (48000.0);
    // Fills the delay with noise. If the second prepare kept it, the first 52 outputs below would
    // be its tail instead of zeros.
    processBypassed (h.processor, noise (2, 1000, 4), { 256 });
    h.prepare (48000.0);

    const auto input = noise (2, 500, 5);
    const auto out = processBypassed (h.processor, input, { 500 });
    for (int c = 0; c < 2; ++c)
        expectDelayedCopy (out, input[(size_t) c], c, "after the second preparation");
}
