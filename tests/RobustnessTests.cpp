// The real-time sweep once more, in the executable built with AddressSanitizer
// and UndefinedBehaviorSanitizer: every rate, block size and layout must run
// without an out-of-bounds access, a use after free or undefined behaviour
// (each of which stops the program with a report), and keep its output finite.

#include "PluginProcessor.h"
#include "RealtimeSweep.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

TEST (Robustness, EveryRateBlockSizeAndLayoutRunsCleanly)
{
    std::vector<std::unique_ptr<MurkmoorAudioProcessor>> processors;

    realtime_sweep::Hooks hooks;
    hooks.create = [&] (realtime_sweep::Layout layout) -> juce::AudioProcessor* {
        processors.push_back (std::make_unique<MurkmoorAudioProcessor>());
        EXPECT_TRUE (realtime_sweep::applyLayout (*processors.back(), layout)) << realtime_sweep::name (layout);
        return processors.back().get();
    };
    hooks.prepare = [] (juce::AudioProcessor& p, double rate) {
        p.setRateAndBufferSizeDetails (rate, 512);
        p.prepareToPlay (rate, 512);
    };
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
