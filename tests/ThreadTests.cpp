// A host's threads all at once, in the executable built with ThreadSanitizer:
// the audio thread processes while one thread automates the knobs and another
// saves and restores the state. Any data race stops the program with a report.

#include "Parameters.h"
#include "PluginProcessor.h"
#include "StageProbes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace
{
    struct TempoPlayHead final : juce::AudioPlayHead
    {
        juce::Optional<PositionInfo> getPosition() const override
        {
            PositionInfo info;
            info.setBpm (140.0);
            return info;
        }
    };

    // The four knobs of a saved state, or an empty vector if it does not parse.
    std::vector<float> knobsIn (const juce::MemoryBlock& state)
    {
        std::vector<float> values;
        auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
        if (xml == nullptr || ! xml->hasTagName ("PARAMS"))
            return values;
        for (const auto& knob : murkmoor::knobTable)
            for (auto* child : xml->getChildWithTagNameIterator ("PARAM"))
                if (child->getStringAttribute ("id") == knob.id)
                    values.push_back ((float) child->getDoubleAttribute ("value", -1.0));
        return values;
    }
}

TEST (Threads, AutomationAndStateCallsRunBesideTheAudioThread)
{
    MurkmoorAudioProcessor processor;
    TempoPlayHead playHead;
    processor.setPlayHead (&playHead);
    processor.setRateAndBufferSizeDetails (48000.0, 256);
    processor.prepareToPlay (48000.0, 256);

    // Two saved states to alternate between, taken before the threads start.
    juce::MemoryBlock quiet, loud;
    for (auto* p : processor.getParameters())
        p->setValueNotifyingHost (0.1f);
    processor.getStateInformation (quiet);
    for (auto* p : processor.getParameters())
        p->setValueNotifyingHost (0.9f);
    processor.getStateInformation (loud);

    // Where the knobs must end: written by the automation thread once the
    // state thread is done, so that they are the last write of all.
    const float lastWrite[4] = { 0.123f, 0.456f, 0.789f, 0.001f };

    std::atomic<int> helpersRunning { 2 };
    std::atomic<bool> stateDone { false };
    std::atomic<int> blocksAfterHelpers { 0 };
    std::atomic<bool> nonFinite { false };
    std::atomic<int> blocks { 0 }, badStates { 0 };

    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        juce::Random random (7);
        // Keep processing until both helpers are done, so that every call
        // overlaps audio, and a few blocks more to take the last write.
        while (helpersRunning.load() > 0 || blocks.load() < 50 || blocksAfterHelpers.load() < 3)
        {
            if (helpersRunning.load() == 0)
                ++blocksAfterHelpers;
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 256; ++i)
                    buffer.setSample (c, i, random.nextFloat() - 0.5f);
            processor.processBlock (buffer, midi);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 256; ++i)
                    if (! std::isfinite (buffer.getSample (c, i)))
                        nonFinite = true;
            ++blocks;
        }
    });

    std::thread automation ([&] {
        juce::Random random (11);
        const auto& params = processor.getParameters();
        for (int i = 0; i < 3000; ++i)
        {
            auto* p = params[i % params.size()];
            p->beginChangeGesture();
            p->setValueNotifyingHost (random.nextFloat());
            p->endChangeGesture();
        }
        while (! stateDone.load())
            std::this_thread::yield();
        for (int k = 0; k < 4; ++k)
            params[k]->setValueNotifyingHost (lastWrite[k]);
        --helpersRunning;
    });

    std::thread state ([&] {
        for (int i = 0; i < 150; ++i)
        {
            juce::MemoryBlock saved;
            processor.getStateInformation (saved);
            const auto knobs = knobsIn (saved);
            if (knobs.size() != 4)
                ++badStates;
            for (float k : knobs)
                if (! (k >= 0.0f && k <= 100.0f))
                    ++badStates;
            const auto& restore = i % 2 == 0 ? quiet : loud;
            processor.setStateInformation (restore.getData(), (int) restore.getSize());
        }
        stateDone = true;
        --helpersRunning;
    });

    automation.join();
    state.join();
    audio.join();
    processor.setPlayHead (nullptr);

    EXPECT_FALSE (nonFinite.load());
    EXPECT_EQ (badStates.load(), 0);
    EXPECT_GE (blocks.load(), 50);

    // The knobs hold the last write, for the host, for the audio thread and
    // in the stages' targets, which the audio thread set from them.
    float percent[4] {};
    for (int k = 0; k < 4; ++k)
    {
        const char* const id = murkmoor::knobTable[(size_t) k].id;
        auto* parameter = processor.apvts.getParameter (id);
        percent[k] = parameter->convertFrom0to1 (lastWrite[k]);
        EXPECT_EQ (parameter->getValue(), parameter->convertTo0to1 (percent[k])) << id;
        EXPECT_EQ (processor.apvts.getRawParameterValue (id)->load(), percent[k]) << id;
    }
    ProcessorProbe stages (processor);
    EXPECT_EQ (probe (stages.layers).amount.getTargetValue(), percent[0] * 0.01f);
    EXPECT_EQ (probe (stages.fuzzStage).fuzzAmount.getTargetValue(), percent[1] * 0.01f);
    EXPECT_EQ (probe (stages.grainMangler).amount.getTargetValue(), percent[2] * 0.01f);
    EXPECT_EQ (probe (stages.tapeAge).age.getTargetValue(), percent[3] * 0.01f);
    juce::MemoryBlock last;
    processor.getStateInformation (last);
    EXPECT_EQ (knobsIn (last), std::vector<float> (percent, percent + 4));

    // Once the threads are done, a restored state reads back exactly.
    processor.setStateInformation (loud.getData(), (int) loud.getSize());
    juce::MemoryBlock again;
    processor.getStateInformation (again);
    EXPECT_EQ (knobsIn (again), knobsIn (loud));
}
