// The hostile host's tables once more, in-process on the processor built with
// AddressSanitizer and UndefinedBehaviorSanitizer: the knob values and the
// preparations that the bundle's tests send through the wrapper, here also
// with block sizes the wrapper itself would not survive, and with the editor
// open to see what its knobs show.

#include "HostileCases.h"
#include "PluginEditor.h"
#include "ProcessorHarness.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

using testing_support::ProcessorHarness;
using testing_support::Signal;

namespace
{
    using Panel = MurkmoorAudioProcessorEditor::Panel;

    juce::Slider& sliderFor (Panel& panel, int knob)
    {
        juce::Slider* const sliders[] = { &panel.bleedSlider, &panel.fuzzSlider, &panel.grainSlider, &panel.ageSlider };
        return *sliders[knob];
    }

    Panel* panelOf (juce::AudioProcessorEditor& editor)
    {
        for (auto* child : editor.getChildren())
            if (auto* panel = dynamic_cast<Panel*> (child))
                return panel;
        return nullptr;
    }

    // The value a saved state holds for the knob `id`.
    float savedValue (MurkmoorAudioProcessor& processor, const char* id)
    {
        juce::MemoryBlock state;
        processor.getStateInformation (state);
        const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
        if (xml != nullptr)
            for (const auto* child : xml->getChildIterator())
                if (child->getStringAttribute ("id") == id)
                    return (float) child->getDoubleAttribute ("value", hostile::doubleNaN);
        return hostile::floatNaN;
    }
}

TEST (HostileProcessor, AKnobKeepsWhatItCanUseOfEveryValue)
{
    // The wrapper hands a host's value to setValueNotifyingHost, as here. The
    // editor is open, so its slider attachment hears the value too.
    const juce::ScopedJuceInitialiser_GUI gui; // this thread is the message thread
    const auto input = hostile::noise (2, 8 * 512, 5);
    constexpr int hostileBlock = 3;

    struct After
    {
        float chain, slider, saved;
    };

    for (int k = 0; k < 4; ++k)
    {
        const char* id = hostile::knobIds[k];
        auto stream = [&] (float valueInHostileBlock, After* after)
        {
            ProcessorHarness h;
            h.prepare (48000.0);
            auto* parameter = h.processor.apvts.getParameter (id);
            const std::unique_ptr<juce::AudioProcessorEditor> editor (h.processor.createEditor());
            Panel* panel = panelOf (*editor);

            return h.process (input, 512, [&] (int start)
            {
                const int block = start / 512;
                if (block == 0)
                    parameter->setValueNotifyingHost (hostile::before);
                if (block == hostileBlock)
                    parameter->setValueNotifyingHost (valueInHostileBlock);
                if (block == hostileBlock + 1)
                {
                    if (after != nullptr)
                        *after = { h.processor.apvts.getRawParameterValue (id)->load(),
                                   panel != nullptr ? (float) sliderFor (*panel, k).getValue() : hostile::floatNaN,
                                   savedValue (h.processor, id) };
                    parameter->setValueNotifyingHost (hostile::before);
                }
            });
        };

        std::map<float, Signal> expected; // by the value kept
        for (const auto& v : hostile::knobValues)
        {
            const std::string what = std::string (id) + " at " + v.name;
            const float kept = hostile::keptValue (v);
            if (expected.count (kept) == 0)
                expected[kept] = stream (kept, nullptr);

            After after {};
            const auto output = stream (v.sent, &after);
            EXPECT_EQ (hostile::firstNonFinite (output), -1) << what;
            EXPECT_TRUE (output == expected[kept]) << what;

            // 0, 50 or 100 %, exact in float.
            const float keptPercent = kept * 100.0f;
            EXPECT_EQ (after.chain, keptPercent) << what;
            EXPECT_EQ (after.slider, keptPercent) << what;
            EXPECT_EQ (after.saved, keptPercent) << what;
        }
    }
}

TEST (HostileProcessor, EveryPreparationLeavesFiniteSound)
{
    // As through the bundle, with every announced block size: blocks of 300
    // follow. The chain runs exactly as after a preparation announcing 512, or
    // the input comes out 52 samples late, the chain standing still (its random
    // sequences too), so that a preparation at 48 kHz afterwards sounds as if
    // the bad one had never been.
    const auto input = hostile::noise (2, 12 * 300, 9);
    auto stream = [&] (ProcessorHarness& h, double rate, int announcedSize)
    {
        h.prepare (rate, announcedSize);
        return h.process (input, 300);
    };
    ProcessorHarness fresh48k;
    const auto at48k = stream (fresh48k, 48000.0, 512);

    for (const auto& rate : hostile::rates)
    {
        ProcessorHarness reference;
        const auto atThisRate = rate.chainRuns ? stream (reference, rate.hz, 512) : Signal();

        for (int size : hostile::announcedBlockSizes)
        {
            const std::string what = std::string (rate.name) + ", announcing " + std::to_string (size);
            ProcessorHarness h;
            const auto output = stream (h, rate.hz, size);

            EXPECT_EQ (hostile::firstNonFinite (output), -1) << what;
            if (rate.chainRuns)
                EXPECT_TRUE (output == atThisRate) << what;
            else
                for (int c = 0; c < 2; ++c)
                    EXPECT_EQ (hostile::firstNotDelayed (output[(size_t) c], input[(size_t) c]), -1) << what << ", channel " << c;
            EXPECT_EQ (h.processor.getLatencySamples(), hostile::latency) << what;

            if (! rate.chainRuns)
                EXPECT_TRUE (stream (h, 48000.0, 512) == at48k) << what << ", then 48 kHz";
        }
    }
}

TEST (HostileProcessor, BlocksBeforeAnyPreparationPassTheInputDelayed)
{
    const auto input = hostile::noise (2, 5 * 300, 3);
    ProcessorHarness h;
    EXPECT_EQ (h.processor.getLatencySamples(), hostile::latency);
    const auto output = h.process (input, 300);
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ (hostile::firstNotDelayed (output[(size_t) c], input[(size_t) c]), -1) << "channel " << c;
}
