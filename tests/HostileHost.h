#pragma once

// A host that sends what it should not: knob values that are not numbers or
// out of range, rates no chain can run at, block sizes it does not keep to,
// and calls in orders a careful host avoids. Each must leave the plug-in
// making finite sound, with its knobs where the host last put them. The tables
// work on any juce::AudioProcessor, the plug-in loaded from the built bundle
// or the processor itself; the caller says how one is made and prepared.

#include "Parameters.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hostile
{
    using Signal = std::vector<std::vector<float>>;
    using Knobs = std::array<float, 4>; // normalised, in parameter order

    inline constexpr float floatNaN = std::numeric_limits<float>::quiet_NaN();
    inline constexpr float floatInf = std::numeric_limits<float>::infinity();
    inline constexpr double doubleNaN = std::numeric_limits<double>::quiet_NaN();
    inline constexpr double doubleInf = std::numeric_limits<double>::infinity();
    inline constexpr int latency = 52;
    inline constexpr int blockSize = 512;

    // A normalised value a host may send, and the normalised value the knob
    // holds for it: the previous one for NaN, the clamped or snapped one otherwise.
    struct KnobValue
    {
        const char* name;
        float sent;
        bool keepsPrevious;
        float kept; // when it does not keep the previous value
    };

    inline const KnobValue knobValues[] = {
        { "NaN", floatNaN, true, 0.0f },
        { "-NaN", -floatNaN, true, 0.0f },
        { "+inf", floatInf, false, 1.0f },
        { "-inf", -floatInf, false, 0.0f },
        { "-1", -1.0f, false, 0.0f },
        { "2", 2.0f, false, 1.0f },
        { "denormal", 1.0e-40f, false, 0.0f }, // 1e-38 % snaps to 0 on the 0.1 grid
        { "largest float", std::numeric_limits<float>::max(), false, 1.0f },
    };

    // A rate a host may prepare with, and whether the chain runs at it; at
    // every other rate the input comes out delayed by the latency.
    struct Rate
    {
        const char* name;
        double hz;
        bool chainRuns;
    };

    inline const Rate rates[] = {
        { "0 Hz", 0.0, false },
        { "-48 kHz", -48000.0, false },
        { "NaN", doubleNaN, false },
        { "+inf", doubleInf, false },
        { "-inf", -doubleInf, false },
        { "denormal", 4.9e-324, false },
        { "1 Hz", 1.0, false },
        { "100 Hz", 100.0, false },
        { "7999 Hz", 7999.0, false },
        { "8 kHz", 8000.0, true },
        { "44.1 kHz", 44100.0, true },
        { "384 kHz", 384000.0, true },
        { "384001 Hz", 384001.0, false },
        { "3 MHz", 3.0e6, false },
        { "largest double", std::numeric_limits<double>::max(), false },
    };

    // How the tables reach a plug-in.
    struct Host
    {
        std::function<std::unique_ptr<juce::AudioProcessor>()> create;
        // A preparation as the host makes it, announcing a maximum block size.
        std::function<void (juce::AudioProcessor&, double rate, int announcedBlockSize)> prepare;
        // What the plug-in's editor shows for knob k in percent, if this host can see inside it.
        std::function<std::optional<float> (juce::AudioProcessorEditor&, int knob)> editorShows;
        // Block sizes to announce before blocks of 300.
        std::vector<int> announcedBlockSizes;
    };

    // Noise in [-0.8, 0.8).
    inline Signal noise (int numChannels, int numSamples, juce::int64 seed)
    {
        juce::Random random (seed);
        Signal s ((size_t) numChannels, std::vector<float> ((size_t) numSamples));
        for (auto& channel : s)
            for (auto& x : channel)
                x = random.nextFloat() * 1.6f - 0.8f;
        return s;
    }

    inline int firstNonFinite (const Signal& signal)
    {
        for (const auto& channel : signal)
            for (size_t i = 0; i < channel.size(); ++i)
                if (! std::isfinite (channel[i]))
                    return (int) i;
        return -1;
    }

    // Index of the first sample of `output` that is not `input` delayed by
    // the latency (silence before it), or -1.
    inline int firstNotDelayed (const std::vector<float>& output, const std::vector<float>& input)
    {
        for (size_t i = 0; i < output.size(); ++i)
        {
            const float expected = i < (size_t) latency ? 0.0f : input[i - (size_t) latency];
            if (std::memcmp (&output[i], &expected, sizeof (float)) != 0)
                return (int) i;
        }
        return -1;
    }

    inline void setKnob (juce::AudioProcessor& plugin, int knob, float normalised)
    {
        plugin.getParameters()[knob]->setValueNotifyingHost (normalised);
    }

    // `input` through `plugin` in blocks of `length`, calling `beforeBlock`
    // with each block's index first. Buffers have as many channels as the
    // larger side, the inputs first.
    inline Signal run (juce::AudioProcessor& plugin, const Signal& input, int length,
                       const std::function<void (int block)>& beforeBlock = {})
    {
        const int inputs = plugin.getTotalNumInputChannels();
        const int channels = juce::jmax (inputs, plugin.getTotalNumOutputChannels());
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

    // The knobs as a saved state holds them: the state loaded into a fresh
    // instance, as a project reload does, and read back.
    inline Knobs savedKnobs (const Host& host, juce::AudioProcessor& plugin)
    {
        juce::MemoryBlock state;
        plugin.getStateInformation (state);
        Knobs knobs { floatNaN, floatNaN, floatNaN, floatNaN };
        auto fresh = host.create();
        if (fresh == nullptr || state.isEmpty())
            return knobs;
        fresh->setStateInformation (state.getData(), (int) state.getSize());
        for (int k = 0; k < 4; ++k)
            knobs[(size_t) k] = fresh->getParameters()[k]->getValue();
        return knobs;
    }

    // One block carries the hostile value, the next goes back to 50 %, with
    // the editor open. The stream must be exactly the one whose block carried
    // the value the knob keeps, and the editor and a state saved after that
    // block must show that value. A NaN before the knob was ever set keeps the
    // default.
    inline void checkKnobValues (const Host& host)
    {
        const auto input = noise (2, 8 * blockSize, 5);
        constexpr int hostileBlock = 3;
        constexpr float fifty = 0.5f;

        for (int k = 0; k < 4; ++k)
        {
            struct After
            {
                Knobs saved;
                std::optional<float> shown;
            };
            // `before`, then `hostile` (if any) in the hostile block, then `before` again;
            // no `before` leaves the knob at its default.
            auto stream = [&] (std::optional<float> before, std::optional<float> hostile, After* after) {
                auto plugin = host.create();
                if (plugin == nullptr)
                    return Signal();
                host.prepare (*plugin, 48000.0, blockSize);
                const std::unique_ptr<juce::AudioProcessorEditor> editor (after != nullptr ? plugin->createEditorIfNeeded() : nullptr);
                return run (*plugin, input, blockSize, [&] (int block) {
                    if (block == 0 && before)
                        setKnob (*plugin, k, *before);
                    if (block == hostileBlock && hostile)
                        setKnob (*plugin, k, *hostile);
                    if (block == hostileBlock + 1)
                    {
                        if (after != nullptr)
                            *after = { savedKnobs (host, *plugin),
                                       editor != nullptr && host.editorShows ? host.editorShows (*editor, k) : std::nullopt };
                        if (before)
                            setKnob (*plugin, k, *before);
                    }
                });
            };

            const float defaultValue = host.create()->getParameters()[k]->getDefaultValue();
            for (const std::optional<float> before : { std::optional<float> (fifty), std::optional<float>() })
            {
                std::map<float, Signal> expected; // by the value kept
                for (const auto& v : knobValues)
                {
                    if (! before && ! v.keepsPrevious)
                        continue; // nothing to learn from the default there
                    const std::string what = std::string (murkmoor::knobTable[(size_t) k].id) + " at " + v.name + (before ? "" : " before any value");
                    const float kept = v.keepsPrevious ? before.value_or (defaultValue) : v.kept;
                    if (expected.count (kept) == 0)
                        expected[kept] = stream (before, v.keepsPrevious ? std::nullopt : std::optional<float> (kept), nullptr);

                    After after {};
                    const auto output = stream (before, v.sent, &after);
                    ASSERT_FALSE (output.empty()) << what;
                    EXPECT_EQ (firstNonFinite (output), -1) << what;
                    EXPECT_TRUE (output == expected[kept]) << what;
                    EXPECT_NEAR (after.saved[(size_t) k], kept, 1.0e-6f) << what;
                    if (after.shown)
                    {
                        EXPECT_NEAR (*after.shown, kept * 100.0f, 1.0e-4f) << what; // in percent
                    }
                }
            }
        }
    }

    // Blocks of 300 after each preparation. At a rate the chain runs at, the
    // output is the one of a preparation at that rate announcing 512; at any
    // other, it is the input 52 samples late, the chain standing still (its
    // random sequences too), so that a preparation at 48 kHz afterwards sounds
    // as if the bad one had never been.
    inline void checkPreparations (const Host& host)
    {
        const auto input = noise (2, 12 * 300, 9);
        auto stream = [&] (juce::AudioProcessor& plugin, double rate, int announcedSize) {
            host.prepare (plugin, rate, announcedSize);
            return run (plugin, input, 300);
        };
        auto fresh = [&] (double rate) {
            auto plugin = host.create();
            return plugin != nullptr ? stream (*plugin, rate, blockSize) : Signal();
        };
        const auto at48k = fresh (48000.0);

        for (const auto& rate : rates)
        {
            const auto atThisRate = rate.chainRuns ? fresh (rate.hz) : Signal();
            for (int size : host.announcedBlockSizes)
            {
                const std::string what = std::string (rate.name) + ", announcing " + std::to_string (size);
                auto plugin = host.create();
                ASSERT_NE (plugin, nullptr) << what;
                const auto output = stream (*plugin, rate.hz, size);

                EXPECT_EQ (firstNonFinite (output), -1) << what;
                if (rate.chainRuns)
                    EXPECT_TRUE (output == atThisRate) << what;
                else
                    for (int c = 0; c < 2; ++c)
                        EXPECT_EQ (firstNotDelayed (output[(size_t) c], input[(size_t) c]), -1) << what << ", channel " << c;
                EXPECT_EQ (plugin->getLatencySamples(), latency) << what;

                if (! rate.chainRuns)
                {
                    plugin->releaseResources();
                    EXPECT_TRUE (stream (*plugin, 48000.0, blockSize) == at48k) << what << ", then 48 kHz";
                }
            }
        }
    }

    // A host's session with one instance: every block it processes is checked
    // for finite output, and the knobs it last set are remembered.
    struct Session
    {
        explicit Session (const Host& h) : host (h)
        {
            if (plugin != nullptr)
                setKnobs (knobs);
        }

        ~Session()
        {
            editor.reset();
            if (plugin != nullptr)
                plugin->releaseResources();
        }

        void prepare (double rate, int announcedBlockSize = blockSize) { host.prepare (*plugin, rate, announcedBlockSize); }

        void setKnobs (const Knobs& k)
        {
            knobs = k;
            for (int i = 0; i < 4; ++i)
                setKnob (*plugin, i, k[(size_t) i]);
        }

        void block (int length = blockSize)
        {
            ++seed;
            if (length == 0)
            {
                juce::AudioBuffer<float> empty (juce::jmax (plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels()), 0);
                juce::MidiBuffer midi;
                plugin->processBlock (empty, midi);
                return;
            }
            const auto output = run (*plugin, noise (2, length, seed), length);
            if (const int i = firstNonFinite (output); i >= 0)
                failures += " non-finite sample " + std::to_string (i) + " in block " + std::to_string (seed) + ";";
        }

        void layout (const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
        {
            juce::AudioProcessor::BusesLayout buses;
            buses.inputBuses.add (in);
            buses.outputBuses.add (out);
            if (! plugin->setBusesLayout (buses))
                failures += " layout refused;";
        }

        void openEditor()
        {
            editor.reset (plugin->createEditorIfNeeded());
            if (editor == nullptr)
                failures += " no editor;";
        }

        // The knobs of a project saved elsewhere, loaded into this instance.
        void loadState (const Knobs& k)
        {
            auto other = host.create();
            for (int i = 0; i < 4; ++i)
                setKnob (*other, i, k[(size_t) i]);
            juce::MemoryBlock state;
            other->getStateInformation (state);
            plugin->setStateInformation (state.getData(), (int) state.getSize());
            knobs = k;
        }

        const Host& host;
        std::unique_ptr<juce::AudioProcessor> plugin = host.create();
        std::unique_ptr<juce::AudioProcessorEditor> editor;
        Knobs knobs { 0.7f, 0.6f, 0.45f, 0.8f };
        juce::int64 seed = 1;
        std::string failures;
    };

    inline void checkCallSequences (const Host& host)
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
                  s.block(); s.block (100); s.prepare (48000.0); s.block(); } },
            { "blocks after release, not prepared again", [] (Session& s) {
                  s.prepare (48000.0); s.block(); s.plugin->releaseResources(); s.block(); s.block(); } },
            // The VST3 wrapper's setProcessing (false) calls reset.
            { "processing switched off and on", [] (Session& s) {
                  s.prepare (48000.0); s.block(); s.plugin->reset(); s.block(); s.plugin->reset(); s.plugin->reset(); s.block(); } },
            { "activation toggled", [] (Session& s) {
                  s.prepare (48000.0); s.block();
                  s.plugin->releaseResources(); s.prepare (48000.0); s.block();
                  s.plugin->releaseResources(); s.plugin->releaseResources();
                  s.prepare (44100.0); s.prepare (48000.0, 256); s.block (256); } },
            { "zero-length blocks", [] (Session& s) {
                  s.prepare (48000.0); s.block (0); s.block(); s.block (0); s.block (0); s.block (100); } },
            { "mono and stereo between preparations", [=] (Session& s) {
                  s.prepare (48000.0); s.block(); s.plugin->releaseResources();
                  s.layout (mono, mono); s.prepare (48000.0); s.block(); s.plugin->releaseResources();
                  s.layout (mono, stereo); s.prepare (48000.0); s.block(); s.plugin->releaseResources();
                  s.layout (stereo, stereo); s.prepare (48000.0); s.block(); } },
            { "another rate with the editor open", [] (Session& s) {
                  s.prepare (48000.0); s.openEditor(); s.block();
                  s.prepare (96000.0); s.block();
                  s.setKnobs ({ 0.2f, 0.9f, 1.0f, 0.05f });
                  s.prepare (8000.0); s.block();
                  s.editor.reset(); s.block(); } },
            { "state loaded between two blocks", [] (Session& s) {
                  s.prepare (48000.0); s.block(); s.loadState ({ 0.1f, 0.9f, 0.3f, 0.2f }); s.block(); } },
        };

        for (const auto& sequence : sequences)
        {
            Session session (host);
            ASSERT_NE (session.plugin, nullptr) << sequence.name;
            sequence.steps (session);
            EXPECT_EQ (session.failures, "") << sequence.name;

            const auto saved = savedKnobs (host, *session.plugin);
            for (size_t k = 0; k < 4; ++k)
                EXPECT_NEAR (saved[k], session.knobs[k], 1.0e-6f) << sequence.name << ", knob " << k;
        }
    }
}
