// The built MURKMOOR.vst3, loaded through JUCE's VST3 hosting as a DAW loads
// it: these see the real binary and the wrapper, not just the class.

#include "HostedPlugin.h"

#include <gtest/gtest.h>

namespace
{
    const juce::File bundle { MURKMOOR_BUNDLE_PATH };

    // A failed load is recorded here with EXPECT, since gtest's ASSERT macros cannot be used in a
    // function that returns a value. The instance is handed back either way, so callers must check
    // it for null before using it.
    std::unique_ptr<juce::AudioPluginInstance> load (double rate = 48000.0, int block = 512)
    {
        auto result = murkmoor::host::loadPlugin (bundle, rate, block);
        EXPECT_EQ (result.error, juce::String());
        return std::move (result.instance);
    }
}

TEST (HostedBundle, HasTheExpectedLayoutOnDisk)
{
    EXPECT_TRUE (bundle.getChildFile ("Contents/x86_64-linux/MURKMOOR.so").existsAsFile());

    const auto info = juce::JSON::parse (bundle.getChildFile ("Contents/Resources/moduleinfo.json"));
    // JSON::parse yields a void value for a missing or malformed file, so this one check stops the
    // test before the lookups below.
    ASSERT_TRUE (info.isObject());
    EXPECT_EQ (info["Name"].toString(), "MURKMOOR");
    EXPECT_EQ (info["Version"].toString(), "1.0.0");
    EXPECT_EQ (info["Factory Info"]["Vendor"].toString(), "Orvek");
    EXPECT_EQ (info["Factory Info"]["URL"].toString(), "");
    EXPECT_EQ (info["Factory Info"]["E-Mail"].toString(), "");
    EXPECT_TRUE ((bool) info["Factory Info"]["Flags"]["Unicode"]);

    const auto* classes = info["Classes"].getArray();
    ASSERT_NE (classes, nullptr);
    // The loop would pass on an empty class list, so the flag proves that an audio processor class
    // was among the entries.
    bool foundProcessor = false;
    for (const auto& c : *classes)
    {
        EXPECT_EQ (c["Name"].toString(), "MURKMOOR");
        EXPECT_EQ (c["Vendor"].toString(), "Orvek");
        EXPECT_EQ (c["Version"].toString(), "1.0.0");
        EXPECT_EQ (c["SDKVersion"].toString(), "VST 3.7.12");
        // Name, vendor and version must match for each class listed, while the flags and
        // sub-categories are checked only on the processor's entry.
        if (c["Category"].toString() == "Audio Module Class")
        {
            foundProcessor = true;
            EXPECT_EQ ((int) c["Class Flags"], 0);
            const auto* sub = c["Sub Categories"].getArray();
            ASSERT_NE (sub, nullptr);
            ASSERT_EQ (sub->size(), 1);
            EXPECT_EQ ((*sub)[0].toString(), "Fx");
        }
    }
    EXPECT_TRUE (foundProcessor);
}

TEST (HostedBundle, DescribesItselfAsAnOrvekEffect)
{
    // Loaded directly rather than through load(), because the description is needed as well as the
    // instance. `d` refers into `result`, which has to outlive it.
    auto result = murkmoor::host::loadPlugin (bundle, 48000.0, 512);
    ASSERT_EQ (result.error, juce::String());
    const auto& d = result.description;
    EXPECT_EQ (d.name, "MURKMOOR");
    EXPECT_EQ (d.manufacturerName, "Orvek");
    EXPECT_EQ (d.version, "1.0.0");
    EXPECT_EQ (d.category, "Fx");
    EXPECT_EQ (d.pluginFormatName, "VST3");
    EXPECT_FALSE (d.isInstrument);
    // Stereo in and out until the host asks for another layout.
    EXPECT_EQ (result.instance->getMainBusNumInputChannels(), 2);
    EXPECT_EQ (result.instance->getMainBusNumOutputChannels(), 2);
    EXPECT_FALSE (result.instance->acceptsMidi());
    EXPECT_FALSE (result.instance->producesMidi());
    EXPECT_TRUE (result.instance->hasEditor());
}

TEST (HostedBundle, ShowsFourKnobsAndTheWrappersBypass)
{
    auto plugin = load();
    ASSERT_NE (plugin, nullptr);
    const auto& params = plugin->getParameters();
    // Fatal on a mismatch, because the indices 0 to 4 are used below without further checks.
    ASSERT_EQ (params.size(), 5);

    struct Row
    {
        const char* name;
        float defaultPercent;
    };
    const Row rows[] = { { "Bleed", 50.0f }, { "Fuzz", 40.0f }, { "Grain", 20.0f }, { "Age", 30.0f } };
    for (int i = 0; i < 4; ++i)
    {
        auto* p = params[i];
        EXPECT_EQ (p->getName (100), rows[i].name);
        EXPECT_EQ (p->getLabel(), "%");
        // The host sees normalised values, so 50 percent is expected as 0.5. Nothing has moved the
        // knobs of this new instance, so the current value must equal the default too.
        EXPECT_NEAR (p->getDefaultValue(), rows[i].defaultPercent / 100.0f, 1e-6f);
        EXPECT_NEAR (p->getValue(), rows[i].defaultPercent / 100.0f, 1e-6f);
        EXPECT_TRUE (p->isAutomatable());
        EXPECT_EQ (p->getText (p->getValue(), 16), juce::String ((int) rows[i].defaultPercent));
    }
    EXPECT_EQ (params[4]->getName (100), "Bypass");
    EXPECT_EQ (plugin->getBypassParameter(), params[4]);

    // The host's own text display goes through the wrapper to the plug-in's value text.
    EXPECT_EQ (params[0]->getText (0.333f, 16), "33");
}

TEST (HostedBundle, ReportsLatencyAndTailAtEveryRate)
{
    // The latency is a fixed number of samples, about 1.18 ms at 44.1 kHz and 0.54 ms at 96 kHz,
    // whereas the tail is a fixed time at each of these rates.
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        auto plugin = load (rate);
        ASSERT_NE (plugin, nullptr);
        plugin->prepareToPlay (rate, 512);
        EXPECT_EQ (plugin->getLatencySamples(), 52) << rate;
        EXPECT_NEAR (plugin->getTailLengthSeconds(), 0.6, 1e-9) << rate;
        plugin->releaseResources();
    }
}

TEST (HostedBundle, AcceptsExactlyItsThreeLayouts)
{
    auto plugin = load();
    ASSERT_NE (plugin, nullptr);
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();

    struct Case
    {
        juce::AudioChannelSet in, out;
        bool accepted;
    };
    const Case cases[] = { { mono, mono, true }, { mono, stereo, true }, { stereo, stereo, true }, { stereo, mono, false } };
    for (const auto& c : cases)
    {
        // This only asks whether the layout would do and does not apply it, so one instance can
        // serve all the cases.
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (plugin->checkBusesLayoutSupported (layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST (HostedBundle, ProcessesAudioInEveryLayout)
{
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    const std::pair<juce::AudioChannelSet, juce::AudioChannelSet> layouts[] = { { mono, mono }, { mono, stereo }, { stereo, stereo } };

    for (const auto& [in, out] : layouts)
    {
        auto plugin = load();
        ASSERT_NE (plugin, nullptr);
        // The layout is set before prepareToPlay, as JUCE expects bus changes while the plug-in is
        // not prepared.
        ASSERT_TRUE (murkmoor::host::setMainLayout (*plugin, in, out));
        plugin->prepareToPlay (48000.0, 256);

        // Processing is in place, so the buffer must hold the larger side. The output count is
        // enough because no layout here has more inputs than outputs.
        juce::AudioBuffer<float> buffer (out.size(), 256);
        juce::MidiBuffer midi;
        for (int block = 0; block < 40; ++block)
        {
            // Refilled for every block, as processBlock overwrites it. The phase runs on across
            // blocks: block 1 starts at sample 256, or 12.8 radians. In mono to stereo, channel 1
            // has no input and starts silent.
            for (int c = 0; c < buffer.getNumChannels(); ++c)
                for (int i = 0; i < 256; ++i)
                    buffer.setSample (c, i, c < in.size() ? std::sin ((float) (block * 256 + i) * 0.05f) * 0.5f : 0.0f);
            plugin->processBlock (buffer, midi);
            for (int c = 0; c < buffer.getNumChannels(); ++c)
                for (int i = 0; i < 256; ++i)
                    ASSERT_TRUE (std::isfinite (buffer.getSample (c, i)));
        }
        // The buffer now holds the output of the last block, samples 9984 to 10239, far beyond the
        // 52 samples of latency, so silence here would mean that no signal gets through. Only the
        // first channel is checked.
        EXPECT_GT (buffer.getMagnitude (0, 0, 256), 0.0f);
        plugin->releaseResources();
    }
}
