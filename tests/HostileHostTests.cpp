// The built MURKMOOR.vst3 under a host that sends what it should not: knob
// values that are not numbers or out of range, rates no chain can run at, and
// calls in orders a careful host avoids. Each must leave the plug-in making
// finite sound, with its knobs where the host last put them.

#include "HostedPlugin.h"
#include "HostileCases.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <string>

namespace
{
    const juce::File bundle { MURKMOOR_BUNDLE_PATH };
    constexpr int blockSize = 512;

    using Signal = std::vector<std::vector<float>>;
    using Knobs = std::array<float, 4>; // normalised, in parameter order

    std::unique_ptr<juce::AudioPluginInstance> load()
    {
        auto result = murkmoor::host::loadPlugin (bundle, 48000.0, blockSize);
        EXPECT_EQ (result.error, juce::String());
        return std::move (result.instance);
    }

    void setKnob (juce::AudioPluginInstance& plugin, int index, float normalised)
    {
        plugin.getParameters()[index]->setValueNotifyingHost (normalised);
    }

    // The knobs as a saved state holds them: the state loaded into a fresh
    // instance, as a project reload does, and read back by the host.
    Knobs savedKnobs (juce::AudioPluginInstance& plugin)
    {
        juce::MemoryBlock state;
        plugin.getStateInformation (state);
        auto fresh = load();
        Knobs knobs {};
        if (fresh == nullptr || state.isEmpty())
            return knobs;
        fresh->setStateInformation (state.getData(), (int) state.getSize());
        for (int k = 0; k < 4; ++k)
            knobs[(size_t) k] = fresh->getParameters()[k]->getValue();
        return knobs;
    }

    // `input` through `plugin` in blocks of `length`, calling `beforeBlock`
    // with each block's index first. Buffers have as many channels as the
    // larger bus, the inputs first.
    Signal run (juce::AudioPluginInstance& plugin, const Signal& input, int length,
                const std::function<void (int block)>& beforeBlock = {})
    {
        const int inputs = plugin.getMainBusNumInputChannels();
        const int channels = juce::jmax (inputs, plugin.getMainBusNumOutputChannels());
        const int total = (int) input[0].size();
        Signal out ((size_t) channels, std::vector<float> ((size_t) total));
        juce::AudioBuffer<float> buffer (channels, length);
        juce::MidiBuffer midi;

        for (int start = 0, block = 0; start < total; start += length, ++block)
        {
            if (beforeBlock)
                beforeBlock (block);
            const int n = juce::jmin (length, total - start);
            juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), channels, n);
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < n; ++i)
                    view.setSample (c, i, c < inputs ? input[(size_t) juce::jmin (c, (int) input.size() - 1)][(size_t) (start + i)] : 0.0f);
            plugin.processBlock (view, midi);
            for (int c = 0; c < channels; ++c)
                std::copy (view.getReadPointer (c), view.getReadPointer (c) + n, out[(size_t) c].begin() + start);
        }
        return out;
    }
}

TEST (HostileHost, AKnobKeepsWhatItCanUseOfEveryValue)
{
    // One block carries the hostile value, the next goes back to 50 %. The
    // stream must be exactly the one whose block carried the value the knob
    // keeps, and a state saved after that block must show it.
    const auto input = hostile::noise (2, 8 * blockSize, 5);
    constexpr int hostileBlock = 3;

    for (int k = 0; k < 4; ++k)
    {
        auto stream = [&] (float valueInHostileBlock, Knobs* savedAfter)
        {
            auto plugin = load();
            if (plugin == nullptr)
                return Signal();
            plugin->prepareToPlay (48000.0, blockSize);
            return run (*plugin, input, blockSize, [&] (int block)
            {
                if (block == 0)
                    setKnob (*plugin, k, hostile::before);
                if (block == hostileBlock)
                    setKnob (*plugin, k, valueInHostileBlock);
                if (block == hostileBlock + 1)
                {
                    if (savedAfter != nullptr)
                        *savedAfter = savedKnobs (*plugin);
                    setKnob (*plugin, k, hostile::before);
                }
            });
        };

        std::map<float, Signal> expected; // by the value kept
        for (const auto& v : hostile::knobValues)
        {
            const std::string what = std::string (hostile::knobIds[k]) + " at " + v.name;
            const float kept = hostile::keptValue (v);
            if (expected.count (kept) == 0)
                expected[kept] = stream (kept, nullptr);

            Knobs saved {};
            const auto output = stream (v.sent, &saved);
            ASSERT_FALSE (output.empty()) << what;
            EXPECT_EQ (hostile::firstNonFinite (output), -1) << what;
            EXPECT_TRUE (output == expected[kept]) << what;
            EXPECT_EQ (saved[(size_t) k], kept) << what;
        }
    }
}

TEST (HostileHost, EveryPreparationLeavesFiniteSound)
{
    // Blocks of 300 after announcing at least that. At a rate the chain runs at,
    // the output is the one of a preparation at that rate announcing 512; at
    // any other, it is the input 52 samples late, the chain standing still
    // (its random sequences too), so that a preparation at 48 kHz afterwards
    // sounds as if the bad one had never been.
    const auto input = hostile::noise (2, 12 * 300, 9);
    // The wrapper copies every block into a buffer sized from the announced
    // maximum, so a host that sends longer blocks than it announced corrupts
    // the wrapper's heap before the plug-in is called; the in-process table
    // announces 0, negative and huge sizes.
    const int announced[] = { 512, 300, 1 << 16 };

    auto preparedStream = [&] (double rate, int announcedSize, juce::AudioPluginInstance* reuse = nullptr)
    {
        auto owned = reuse == nullptr ? load() : nullptr;
        auto* plugin = reuse != nullptr ? reuse : owned.get();
        plugin->prepareToPlay (rate, announcedSize);
        return run (*plugin, input, 300);
    };
    const auto at48k = preparedStream (48000.0, blockSize);

    for (const auto& rate : hostile::rates)
        for (int size : announced)
        {
            const std::string what = std::string (rate.name) + ", announcing " + std::to_string (size);
            auto plugin = load();
            ASSERT_NE (plugin, nullptr) << what;
            const auto output = preparedStream (rate.hz, size, plugin.get());

            EXPECT_EQ (hostile::firstNonFinite (output), -1) << what;
            if (rate.chainRuns)
                EXPECT_TRUE (output == preparedStream (rate.hz, blockSize)) << what;
            else
                for (int c = 0; c < 2; ++c)
                    EXPECT_EQ (hostile::firstNotDelayed (output[(size_t) c], input[(size_t) c]), -1) << what << ", channel " << c;
            EXPECT_EQ (murkmoor::host::reportedLatency (*plugin), hostile::latency) << what;

            if (! rate.chainRuns)
            {
                plugin->releaseResources();
                EXPECT_TRUE (preparedStream (48000.0, blockSize, plugin.get()) == at48k) << what << ", then 48 kHz";
            }
        }
}

TEST (HostileHost, ReportsTheLatencyFromInsertionOn)
{
    auto plugin = load();
    ASSERT_NE (plugin, nullptr);
    EXPECT_EQ (murkmoor::host::reportedLatency (*plugin), hostile::latency) << "before any preparation";
    plugin->prepareToPlay (44100.0, blockSize);
    EXPECT_EQ (murkmoor::host::reportedLatency (*plugin), hostile::latency);
    EXPECT_EQ (plugin->getLatencySamples(), hostile::latency);
}

namespace
{
    // A host's session with one instance: every block it processes is checked
    // for finite output, and the knobs it last set are remembered.
    struct Session
    {
        std::unique_ptr<juce::AudioPluginInstance> plugin = load();
        std::unique_ptr<juce::AudioProcessorEditor> editor;
        Knobs knobs { 0.7f, 0.6f, 0.45f, 0.8f };
        juce::int64 seed = 1;
        std::string failures;

        Session() { setKnobs (knobs); }

        ~Session()
        {
            editor.reset();
            if (plugin != nullptr)
                plugin->releaseResources();
        }

        void setKnobs (const Knobs& k)
        {
            knobs = k;
            for (int i = 0; i < 4; ++i)
                setKnob (*plugin, i, k[(size_t) i]);
        }

        void block (int length = blockSize)
        {
            const int channels = juce::jmax (plugin->getMainBusNumInputChannels(), plugin->getMainBusNumOutputChannels());
            ++seed;
            if (length == 0)
            {
                juce::AudioBuffer<float> empty (channels, 0);
                juce::MidiBuffer midi;
                plugin->processBlock (empty, midi);
                return;
            }
            const auto output = run (*plugin, hostile::noise (channels, length, seed), length);
            if (const int i = hostile::firstNonFinite (output); i >= 0)
                failures += " non-finite sample " + std::to_string (i) + " in block " + std::to_string (seed) + ";";
        }

        void layout (const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
        {
            if (! murkmoor::host::setMainLayout (*plugin, in, out))
                failures += " layout refused;";
        }

        // The host's window creates the plug-in's view, which creates the
        // plug-in's editor with its knobs attached; it stays off screen.
        void openEditor()
        {
            editor.reset (plugin->createEditorIfNeeded());
            if (editor == nullptr)
                failures += " no editor;";
        }

        // The knobs of a project saved elsewhere, loaded into this instance.
        void loadState (const Knobs& k)
        {
            auto other = load();
            for (int i = 0; i < 4; ++i)
                setKnob (*other, i, k[(size_t) i]);
            juce::MemoryBlock state;
            other->getStateInformation (state);
            plugin->setStateInformation (state.getData(), (int) state.getSize());
            knobs = k;
        }
    };
}

TEST (HostileHost, SurvivesEveryCallSequence)
{
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();

    struct Sequence
    {
        const char* name;
        std::function<void (Session&)> steps;
    };
    const Sequence sequences[] = {
        { "blocks before any preparation", [] (Session& s) {
              s.block(); s.block (100);
              s.plugin->prepareToPlay (48000.0, blockSize); s.block(); } },
        { "blocks after release, not prepared again", [] (Session& s) {
              s.plugin->prepareToPlay (48000.0, blockSize); s.block();
              s.plugin->releaseResources(); s.block(); s.block(); } },
        { "processing switched off and on", [] (Session& s) {
              s.plugin->prepareToPlay (48000.0, blockSize); s.block();
              s.plugin->reset(); s.block(); s.plugin->reset(); s.plugin->reset(); s.block(); } },
        { "activation toggled", [] (Session& s) {
              s.plugin->prepareToPlay (48000.0, blockSize); s.block();
              s.plugin->releaseResources(); s.plugin->prepareToPlay (48000.0, blockSize); s.block();
              s.plugin->releaseResources(); s.plugin->releaseResources();
              s.plugin->prepareToPlay (44100.0, blockSize); s.plugin->prepareToPlay (48000.0, 256); s.block (256); } },
        { "zero-length blocks", [] (Session& s) {
              s.plugin->prepareToPlay (48000.0, blockSize);
              s.block (0); s.block(); s.block (0); s.block (0); s.block (100); } },
        { "mono and stereo between preparations", [=] (Session& s) {
              s.plugin->prepareToPlay (48000.0, blockSize); s.block(); s.plugin->releaseResources();
              s.layout (mono, mono); s.plugin->prepareToPlay (48000.0, blockSize); s.block(); s.plugin->releaseResources();
              s.layout (mono, stereo); s.plugin->prepareToPlay (48000.0, blockSize); s.block(); s.plugin->releaseResources();
              s.layout (stereo, stereo); s.plugin->prepareToPlay (48000.0, blockSize); s.block(); } },
        { "another rate with the editor open", [] (Session& s) {
              s.plugin->prepareToPlay (48000.0, blockSize); s.openEditor(); s.block();
              s.plugin->prepareToPlay (96000.0, blockSize); s.block();
              s.setKnobs ({ 0.2f, 0.9f, 1.0f, 0.05f });
              s.plugin->prepareToPlay (8000.0, blockSize); s.block();
              s.editor.reset(); s.block(); } },
        { "state loaded between two blocks", [] (Session& s) {
              s.plugin->prepareToPlay (48000.0, blockSize); s.block();
              s.loadState ({ 0.1f, 0.9f, 0.3f, 0.2f }); s.block(); } },
    };

    for (const auto& sequence : sequences)
    {
        Session session;
        ASSERT_NE (session.plugin, nullptr) << sequence.name;
        sequence.steps (session);
        EXPECT_EQ (session.failures, "") << sequence.name;

        const auto saved = savedKnobs (*session.plugin);
        for (size_t k = 0; k < 4; ++k)
            EXPECT_NEAR (saved[k], session.knobs[k], 1.0e-6f) << sequence.name << ", knob " << k;
    }
}
