// The built MURKMOOR.lv2's state as an LV2 host saves it with a project and
// loads it again: lilv's serialisation into a fresh instance, the same state
// bytes as the VST3 bundle's, and damaged states that must change nothing.

#include "Lv2Rendering.h"

#include <gtest/gtest.h>

using namespace lv2_rendering;

namespace
{
    // The property whose text carries the plug-in's state bytes, written in JUCE's own base64 form
    // with the length in front.
    const std::string stateKey = pluginUri + ":StateString";

    std::string describe (const Knobs& k)
    {
        std::ostringstream s;
        s << k[0] << " " << k[1] << " " << k[2] << " " << k[3];
        return s.str();
    }

    // An instance whose knobs were set by patch:Set and taken in by one block.
    std::unique_ptr<murkmoor::lv2::Instance> withKnobs (murkmoor::lv2::World& world, const Knobs& knobs)
    {
        auto plugin = createLv2 (world, 48000.0, 512);
        if (plugin != nullptr)
        {
            setKnobs (*plugin, knobs);
            // 64 silent frames are enough, since one run call is what makes the plug-in take in
            // the values that setKnobs sent. The result is null if the instance couldn't be
            // created.
            runLv2 (*plugin, Channels (2, std::vector<float> (64)), 64);
        }
        return plugin;
    }

    // The knobs as the host knows them: what it set and what the plug-in reported.
    std::array<std::optional<float>, 4> hostKnobs (const murkmoor::lv2::Instance& plugin)
    {
        std::array<std::optional<float>, 4> k;
        for (size_t i = 0; i < 4; ++i)
            k[i] = plugin.parameterValue (knobUris[i]);
        return k;
    }

    // Gives the expected knobs the type hostKnobs returns. A parameter the host has no value for
    // is empty there and so never equals a number, not even 0.
    std::array<std::optional<float>, 4> optionalKnobs (const Knobs& knobs)
    {
        return { knobs[0], knobs[1], knobs[2], knobs[3] };
    }

    juce::MemoryBlock fromBase64 (const std::string& text)
    {
        juce::MemoryBlock block;
        // A failed decode is recorded but doesn't stop the test, and the caller gets whatever the
        // block then holds.
        EXPECT_TRUE (block.fromBase64Encoding (text));
        return block;
    }

    // The defaults, then two sets that mix both ends of the range with fractions, so that a knob
    // stored as a whole number or swapped with its neighbour would show.
    const Knobs settings[] = { defaultKnobs, { 12.3f, 99.9f, 0.0f, 100.0f }, { 100.0f, 0.0f, 33.3f, 70.0f } };
}

// Saves one instance as project text, loads the text into a second and sets the same knobs by hand
// on a third. The second must then report the same knobs, save the same properties and give the
// same samples as the third.
TEST (Lv2State, AProjectReloadIntoAFreshInstanceKeepsTheKnobsAndTheSound)
{
    murkmoor::lv2::World world (lv2Bundle);
    const auto input = testInput (24000, 9);

    for (const auto& knobs : settings)
    {
        auto source = withKnobs (world, knobs);
        ASSERT_NE (source, nullptr);
        const auto project = source->saveState();
        // The key must stand in the text in full, which shows that the plug-in's own state was
        // saved and not merely an empty project.
        ASSERT_NE (project.find (stateKey), std::string::npos) << project;

        auto restored = createLv2 (world, 48000.0, 512);
        auto direct = createLv2 (world, 48000.0, 512); // the knobs set by patch:Set instead
        ASSERT_NE (restored, nullptr);
        ASSERT_NE (direct, nullptr);
        ASSERT_TRUE (restored->restoreState (project));
        setKnobs (*direct, knobs);

        // Runs before the knobs are checked. Nothing was set on this instance by parameter, so the
        // host can know its values only from what the plug-in reports while running.
        const auto restoredOutput = runLv2 (*restored, input, 512);
        EXPECT_EQ (hostKnobs (*restored), optionalKnobs (knobs)) << describe (knobs);
        EXPECT_EQ (restored->saveProperties(), source->saveProperties()) << describe (knobs);
        // Both instances are fresh and have their settings before the first block, so their
        // histories match and the outputs must agree to the bit.
        EXPECT_EQ (firstDifference (restoredOutput, runLv2 (*direct, input, 512)), "") << describe (knobs);
    }
}

TEST (Lv2State, HoldsTheVst3StateBytesBothWays)
{
    // The VST3 component state is the plug-in's state bytes followed by
    // JUCE's private bypass record; the LV2 state is those bytes alone.
    murkmoor::lv2::World world (lv2Bundle);
    for (const auto& knobs : settings)
    {
        auto lv2 = withKnobs (world, knobs);
        ASSERT_NE (lv2, nullptr);
        const auto lv2Bytes = fromBase64 (lv2->saveProperties()[stateKey]);
        // memcmp over no bytes reports equality, so an empty state would pass the comparison
        // further down.
        ASSERT_GT (lv2Bytes.getSize(), 8u);

        auto vst3 = murkmoor::host::loadPlugin (vst3Bundle, 48000.0, 512);
        ASSERT_NE (vst3.instance, nullptr) << vst3.error;
        for (int k = 0; k < 4; ++k)
            vst3.instance->getParameters()[k]->setValueNotifyingHost (knobs[(size_t) k] / 100.0f);
        juce::MemoryBlock vst3State;
        vst3.instance->getStateInformation (vst3State);
        // JUCE's VST3 hosting wraps the component state in an XML document, as base64 text under
        // IComponent, so it takes two decodings to reach the bytes.
        const auto vst3Xml = juce::AudioProcessor::getXmlFromBinary (vst3State.getData(), (int) vst3State.getSize());
        ASSERT_NE (vst3Xml, nullptr);
        const auto* component = vst3Xml->getChildByName ("IComponent");
        ASSERT_NE (component, nullptr);
        const auto componentBytes = fromBase64 (component->getAllSubText().toStdString());
        // Strictly longer because of the bypass record at the end. The comparison that follows
        // covers only the LV2 length, so it tests that the LV2 bytes are the beginning of the VST3
        // ones.
        ASSERT_GT (componentBytes.getSize(), lv2Bytes.getSize());
        EXPECT_EQ (std::memcmp (componentBytes.getData(), lv2Bytes.getData(), lv2Bytes.getSize()), 0) << describe (knobs);

        // An LV2 project's state moved into a VST3 instance, and back.
        auto moved = murkmoor::host::loadPlugin (vst3Bundle, 48000.0, 512);
        ASSERT_NE (moved.instance, nullptr) << moved.error;
        // Built by hand in the shape the host's own state has, holding the LV2 bytes alone: the
        // VST3 plug-in has to accept a state that ends before any bypass record.
        juce::XmlElement movedState ("VST3PluginState");
        movedState.createNewChildElement ("IComponent")->addTextElement (lv2Bytes.toBase64Encoding());
        juce::MemoryBlock movedBlock;
        juce::AudioProcessor::copyXmlToBinary (movedState, movedBlock);
        moved.instance->setStateInformation (movedBlock.getData(), (int) movedBlock.getSize());
        // Compared with what the first instance holds, not with knobs / 100, so any rounding in
        // the plug-in's own parameters affects both sides.
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ (moved.instance->getParameters()[k]->getValue(), vst3.instance->getParameters()[k]->getValue())
                << describe (knobs) << ", knob " << k;

        auto back = createLv2 (world, 48000.0, 512);
        ASSERT_NE (back, nullptr);
        const auto pluginBytes = componentBytes.toBase64Encoding().toStdString();
        // The opposite case: the bypass record is still attached, and the LV2 plug-in must take
        // the longer bytes and answer 0, the LV2 status for success.
        EXPECT_EQ (back->restoreProperties ({ { stateKey, pluginBytes } }), 0);
        runLv2 (*back, Channels (2, std::vector<float> (64)), 64);
        EXPECT_EQ (hostKnobs (*back), optionalKnobs (knobs)) << describe (knobs);
    }
}

TEST (Lv2State, ADamagedStateLeavesTheKnobsAsTheyWere)
{
    murkmoor::lv2::World world (lv2Bundle);
    // All four differ from the defaults, so a damaged state that reset the plug-in would be
    // noticed.
    const Knobs knobs { 12.3f, 99.9f, 0.0f, 100.0f };

    auto reference = withKnobs (world, knobs);
    ASSERT_NE (reference, nullptr);
    const auto goodText = reference->saveProperties()[stateKey];
    const auto goodProject = reference->saveState();
    const auto good = fromBase64 (goodText);

    // Produces valid base64, so cases built with it get past the decoding and are damaged only in
    // the bytes inside.
    const auto encode = [] (const void* data, size_t size) { return juce::MemoryBlock (data, size).toBase64Encoding().toStdString(); };
    auto flipped = good;
    // XOR with a mask that isn't zero changes the byte whatever it was.
    static_cast<char*> (flipped.getData())[0] ^= 0x5a;
    juce::MemoryBlock otherXml;
    // A well-formed document in JUCE's binary XML form, wrong only in its root tag.
    juce::AudioProcessor::copyXmlToBinary (juce::XmlElement ("SOMETHING_ELSE"), otherXml);
    const std::string noise = "\x01\x02\xff\xfe not a state at all";

    struct Case
    {
        const char* what;
        std::map<std::string, std::string> properties;
    };
    const Case cases[] = {
        { "no state property", {} },
        { "an empty string", { { stateKey, "" } } },
        { "not base64", { { stateKey, "%%%% ####" } } },
        { "the first half", { { stateKey, encode (good.getData(), good.getSize() / 2) } } },
        { "its binary header altered", { { stateKey, encode (flipped.getData(), flipped.getSize()) } } },
        { "another document", { { stateKey, encode (otherXml.getData(), otherXml.getSize()) } } },
        { "bytes that are no document", { { stateKey, encode (noise.data(), noise.size()) } } },
    };

    for (const auto& c : cases)
    {
        auto plugin = withKnobs (world, knobs);
        ASSERT_NE (plugin, nullptr);
        plugin->restoreProperties (c.properties); // the status may say it failed; the knobs must stay
        runLv2 (*plugin, Channels (2, std::vector<float> (64)), 64);
        EXPECT_EQ (hostKnobs (*plugin), optionalKnobs (knobs)) << c.what;
        // The host remembers the values it set itself, so the check above could miss a change the
        // plug-in never reported. The newly saved state would reveal it.
        EXPECT_EQ (plugin->saveProperties()[stateKey], goodText) << c.what;
    }

    // Project text that lilv cannot read is refused before the plug-in sees it.
    for (const auto& text : { goodProject.substr (0, goodProject.size() / 2), std::string ("@prefix broken") })
    {
        auto plugin = withKnobs (world, knobs);
        ASSERT_NE (plugin, nullptr);
        // The result is not checked, only that the state afterwards equals the untouched
        // reference.
        plugin->restoreState (text);
        runLv2 (*plugin, Channels (2, std::vector<float> (64)), 64);
        EXPECT_EQ (plugin->saveProperties()[stateKey], goodText) << text;
    }
}
