// The real-time sweep once more, in the executable built with AddressSanitizer
// and UndefinedBehaviorSanitizer: every rate, block size and layout must run
// without an out-of-bounds access, a use after free or undefined behaviour
// (each of which stops the program with a report), and keep its output finite.
// Then every rate at the default and the full knobs, preparation at another
// rate mid-stream, and host tempos that are not numbers.

#include "PluginProcessor.h"
#include "RealtimeSweep.h"
#include "StageProbes.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

TEST (Robustness, EveryRateBlockSizeAndLayoutRunsCleanly)
{
    std::vector<std::unique_ptr<MurkmoorAudioProcessor>> processors;

    auto hooks = realtime_sweep::processorHooks (processors);
    hooks.run = [] (juce::AudioProcessor& p, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi,
                    const realtime_sweep::Where& where) {
        if (where.block->bypassed)
            p.processBlockBypassed (buffer, midi);
        else
            p.processBlock (buffer, midi);
    };
    hooks.check = [] (const juce::AudioBuffer<float>& buffer, const realtime_sweep::Where& where) {
        int channel = 0;
        const int i = realtime_sweep::firstNonFinite (buffer, &channel);
        EXPECT_EQ (i, -1) << where.describe() << ", channel " << channel;
    };

    EXPECT_GT (realtime_sweep::runSweep (hooks), 0);
}

TEST (Robustness, ProcessorsComeAndGoAtEveryRate)
{
    // Creation, preparation and destruction in quick succession, as a host
    // scanning plug-ins or rebuilding its graph does.
    for (double rate : realtime_sweep::sampleRates)
    {
        for (auto layout : realtime_sweep::layouts)
        {
            MurkmoorAudioProcessor processor;
            ASSERT_TRUE (realtime_sweep::applyLayout (processor, layout));
            processor.setRateAndBufferSizeDetails (rate, 64);
            processor.prepareToPlay (rate, 64);
            juce::AudioBuffer<float> buffer (realtime_sweep::outputChannels (layout), 64);
            buffer.clear();
            buffer.setSample (0, 0, 1.0f);
            juce::MidiBuffer midi;
            processor.processBlock (buffer, midi);
            processor.releaseResources();
            processor.processBlock (buffer, midi); // released, not re-prepared: the old state carries on
        }
    }
}

namespace
{
    // Runs `seconds` of noise through `processor` in blocks of 512 and tells
    // whether every output sample was finite.
    bool processNoise (MurkmoorAudioProcessor& processor, double rate, double seconds, juce::int64 seed,
                       juce::AudioBuffer<float>* lastBlock = nullptr)
    {
        juce::Random random (seed);
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        bool finite = true;
        for (int done = 0, total = (int) (seconds * rate); done < total; done += 512)
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 512; ++i)
                    buffer.setSample (c, i, random.nextFloat() * 1.6f - 0.8f);
            processor.processBlock (buffer, midi);
            finite = finite && realtime_sweep::firstNonFinite (buffer) < 0;
        }
        if (lastBlock != nullptr)
            lastBlock->makeCopyOf (buffer);
        return finite;
    }

    void setAllKnobs (MurkmoorAudioProcessor& processor, const float (&percent)[4])
    {
        const auto& parameters = processor.getParameters();
        for (int k = 0; k < 4; ++k)
            parameters[k]->setValueNotifyingHost (percent[k] / 100.0f);
    }
}

TEST (Robustness, EveryRateAtDefaultAndFullKnobsGivesFiniteOutput)
{
    const float settings[][4] = { { 50.0f, 40.0f, 20.0f, 30.0f }, { 100.0f, 100.0f, 100.0f, 100.0f } };
    for (const auto& knobs : settings)
        for (double rate : realtime_sweep::sampleRates)
        {
            MurkmoorAudioProcessor processor;
            setAllKnobs (processor, knobs);
            processor.setRateAndBufferSizeDetails (rate, 512);
            processor.prepareToPlay (rate, 512);
            EXPECT_TRUE (processNoise (processor, rate, 0.25, 1)) << rate << " Hz, knobs at " << knobs[0];
        }
}

TEST (Robustness, PreparingAtAnotherRateMidStreamLeavesNothingOfTheOldOne)
{
    // Down to 8 kHz, up to 384 kHz and back while the tails ring: each
    // preparation resizes every buffer and clears it, so silence afterwards
    // comes out exactly as from a processor that never ran at the old rate.
    const float full[4] = { 100.0f, 100.0f, 100.0f, 100.0f };
    MurkmoorAudioProcessor processor;
    setAllKnobs (processor, full);
    processor.setRateAndBufferSizeDetails (48000.0, 512);
    processor.prepareToPlay (48000.0, 512);
    ASSERT_TRUE (processNoise (processor, 48000.0, 0.3, 2));

    for (double rate : { 8000.0, 384000.0, 11025.0, 192000.0, 44100.0 })
    {
        MurkmoorAudioProcessor fresh;
        setAllKnobs (fresh, full);
        for (auto* p : { &processor, &fresh })
        {
            p->setRateAndBufferSizeDetails (rate, 512);
            p->prepareToPlay (rate, 512);
        }

        juce::AudioBuffer<float> a (2, 4096), b (2, 4096);
        a.clear();
        b.clear();
        juce::MidiBuffer midi;
        processor.processBlock (a, midi);
        fresh.processBlock (b, midi);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 4096; ++i)
                ASSERT_EQ (a.getSample (c, i), b.getSample (c, i)) << rate << " Hz, channel " << c << ", sample " << i;

        EXPECT_TRUE (processNoise (processor, rate, 0.2, 3)) << rate; // the tails ring into the next change
    }
}

TEST (Robustness, NonFiniteHostTempoCountsAsNoTempoOrIsLimited)
{
    // A NaN tempo would pass the 20..300 BPM limits: it counts as no tempo
    // (120 BPM). Infinite tempos are limited like any other.
    struct Case
    {
        double reported;
        realtime_sweep::PlayHead::Mode sameAsMode;
        double sameAsBpm, bpm;
        const char* name;
    };
    const Case cases[] = {
        { std::numeric_limits<double>::quiet_NaN(), realtime_sweep::PlayHead::Mode::noPosition, 0.0, 120.0, "NaN" },
        { std::numeric_limits<double>::infinity(), realtime_sweep::PlayHead::Mode::tempo, 300.0, 300.0, "+inf" },
        { -std::numeric_limits<double>::infinity(), realtime_sweep::PlayHead::Mode::tempo, 20.0, 20.0, "-inf" },
    };
    const float knobs[4] = { 60.0f, 40.0f, 100.0f, 30.0f }; // the grain length follows the tempo

    for (const auto& c : cases)
    {
        realtime_sweep::PlayHead odd, plain;
        odd.bpm = c.reported;
        plain.mode = c.sameAsMode;
        plain.bpm = c.sameAsBpm;

        MurkmoorAudioProcessor a, b;
        a.setPlayHead (&odd);
        b.setPlayHead (&plain);
        juce::AudioBuffer<float> outA, outB;
        for (auto* p : { &a, &b })
        {
            setAllKnobs (*p, knobs);
            p->setRateAndBufferSizeDetails (48000.0, 512);
            p->prepareToPlay (48000.0, 512);
        }
        EXPECT_TRUE (processNoise (a, 48000.0, 0.5, 4, &outA)) << c.name;
        EXPECT_TRUE (processNoise (b, 48000.0, 0.5, 4, &outB)) << c.name;
        EXPECT_EQ (probe (ProcessorProbe (a).grainMangler).beatSamples, (float) (60.0 / c.bpm * 48000.0)) << c.name;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < outA.getNumSamples(); ++i)
                ASSERT_EQ (outA.getSample (ch, i), outB.getSample (ch, i)) << c.name << ", channel " << ch << ", sample " << i;
        a.setPlayHead (nullptr);
        b.setPlayHead (nullptr);
    }
}
