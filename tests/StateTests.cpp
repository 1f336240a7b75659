// Saving and loading the four knobs: the blob a host keeps with its project,
// and what a loaded blob may and may not do to the parameters.

#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>

namespace
{
    using Knobs = std::array<float, 4>; // BLEED, FUZZ, GRAIN, AGE in percent

    const char* const ids[] = { "BLEED", "FUZZ", "GRAIN", "AGE" };
    const Knobs defaults { 50.0f, 40.0f, 20.0f, 30.0f };
    constexpr juce::uint32 magic = 0x21324356; // "VC2!"
    const std::string declaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

    void setKnob (MurkmoorAudioProcessor& p, const char* id, float percent)
    {
        auto* parameter = p.apvts.getParameter (id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (percent));
    }

    void setKnobs (MurkmoorAudioProcessor& p, const Knobs& k)
    {
        for (size_t i = 0; i < 4; ++i)
            setKnob (p, ids[i], k[i]);
    }

    // What the block frame reads.
    Knobs rawKnobs (const MurkmoorAudioProcessor& p)
    {
        Knobs k {};
        for (size_t i = 0; i < 4; ++i)
            k[i] = p.apvts.getRawParameterValue (ids[i])->load();
        return k;
    }

    // What the host and the editor see.
    Knobs parameterKnobs (const MurkmoorAudioProcessor& p)
    {
        Knobs k {};
        for (size_t i = 0; i < 4; ++i)
        {
            auto* parameter = p.apvts.getParameter (ids[i]);
            k[i] = parameter->convertFrom0to1 (parameter->getValue());
        }
        return k;
    }

    void expectKnobs (const MurkmoorAudioProcessor& p, const Knobs& expected, const std::string& what)
    {
        const auto raw = rawKnobs (p);
        const auto shown = parameterKnobs (p);
        for (size_t i = 0; i < 4; ++i)
        {
            EXPECT_FLOAT_EQ (raw[i], expected[i]) << what << ": raw " << ids[i];
            EXPECT_FLOAT_EQ (shown[i], expected[i]) << what << ": parameter " << ids[i];
        }
    }

    juce::MemoryBlock save (MurkmoorAudioProcessor& p)
    {
        juce::MemoryBlock blob;
        p.getStateInformation (blob);
        return blob;
    }

    void load (MurkmoorAudioProcessor& p, const juce::MemoryBlock& blob)
    {
        p.setStateInformation (blob.getData(), (int) blob.getSize());
    }

    juce::uint32 readLength (const juce::MemoryBlock& blob)
    {
        return juce::ByteOrder::littleEndianInt (static_cast<const char*> (blob.getData()) + 4);
    }

    // A blob in the saved layout around `text`, with a declared length and magic of choice.
    juce::MemoryBlock makeBlob (const std::string& text, std::optional<juce::uint32> declaredLength = {},
                                juce::uint32 magicNumber = magic)
    {
        juce::MemoryOutputStream out;
        out.writeInt ((int) magicNumber);
        out.writeInt ((int) declaredLength.value_or ((juce::uint32) text.size()));
        out.write (text.data(), text.size());
        out.writeByte (0);
        return out.getMemoryBlock();
    }

    std::string stateXml (const std::string& children, const std::string& root = "PARAMS")
    {
        return declaration + " <" + root + ">" + children + "</" + root + ">";
    }

    std::string paramChild (const char* id, const char* value)
    {
        return std::string ("<PARAM id=\"") + id + "\" value=\"" + value + "\"/>";
    }

    std::string allFour (const char* bleed, const char* fuzz, const char* grain, const char* age)
    {
        return paramChild ("BLEED", bleed) + paramChild ("FUZZ", fuzz) + paramChild ("GRAIN", grain) + paramChild ("AGE", age);
    }

    juce::MemoryBlock randomBytes (int numBytes, juce::int64 seed)
    {
        juce::Random random (seed);
        juce::MemoryBlock bytes ((size_t) numBytes);
        for (int i = 0; i < numBytes; ++i)
            bytes[i] = (char) random.nextInt (256);
        return bytes;
    }

    // The saved XML read back independently of the framework's loader.
    juce::ValueTree savedTree (const juce::MemoryBlock& blob)
    {
        const auto* text = static_cast<const char*> (blob.getData()) + 8;
        return juce::ValueTree::fromXml (juce::String::fromUTF8 (text, (int) readLength (blob)));
    }

    // Whatever was loaded, the next save holds one PARAM child with a value for every
    // knob, and loading it elsewhere gives the same knobs.
    void expectSaveWritesEveryKnob (MurkmoorAudioProcessor& p, const std::string& what)
    {
        const auto blob = save (p);
        const auto tree = savedTree (blob);
        EXPECT_EQ (tree.getType().toString(), "PARAMS") << what;

        for (auto* id : ids)
        {
            int found = 0;
            for (const auto& child : tree)
                if (child.hasType ("PARAM") && child["id"].toString() == id)
                {
                    ++found;
                    EXPECT_TRUE (child.hasProperty ("value")) << what << ": " << id;
                }
            EXPECT_EQ (found, 1) << what << ": " << id;
        }

        MurkmoorAudioProcessor other;
        setKnobs (other, { 1.0f, 2.0f, 3.0f, 4.0f });
        load (other, blob);
        expectKnobs (other, rawKnobs (p), what + ", saved again and loaded elsewhere");
    }
}

TEST (StateBlob, HasTheBinaryXmlLayout)
{
    MurkmoorAudioProcessor processor;
    setKnobs (processor, { 12.3f, 99.9f, 0.0f, 100.0f });
    const auto blob = save (processor);
    const auto* bytes = static_cast<const char*> (blob.getData());

    ASSERT_GT (blob.getSize(), 9u);
    EXPECT_EQ (std::string (bytes, 4), "VC2!");
    EXPECT_EQ (readLength (blob), blob.getSize() - 9);
    EXPECT_EQ (bytes[blob.getSize() - 1], 0);

    const std::string text (bytes + 8, blob.getSize() - 9);
    EXPECT_EQ (text.find ('\0'), std::string::npos);
    EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (text.data(), (int) text.size()));
    EXPECT_EQ (text.find_first_of ("\r\n"), std::string::npos) << text;
    EXPECT_EQ (text.rfind (declaration + " <PARAMS>", 0), 0u) << text;

    const auto xml = juce::parseXML (juce::String::fromUTF8 (text.data(), (int) text.size()));
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "PARAMS");
    EXPECT_EQ (xml->getNumAttributes(), 0);
    ASSERT_EQ (xml->getNumChildElements(), 4);

    juce::StringArray seen;
    for (auto* child : xml->getChildIterator())
    {
        EXPECT_EQ (child->getTagName(), "PARAM");
        EXPECT_EQ (child->getNumAttributes(), 2);
        const auto id = child->getStringAttribute ("id");
        seen.add (id);
        ASSERT_TRUE (child->hasAttribute ("value")) << id;
        EXPECT_FLOAT_EQ ((float) child->getDoubleAttribute ("value"), processor.apvts.getRawParameterValue (id)->load()) << id;
    }
    seen.sort (false);
    EXPECT_EQ (seen.joinIntoString (","), "AGE,BLEED,FUZZ,GRAIN");
}

TEST (StateRoundTrip, RestoresEveryKnobInAnotherInstance)
{
    const Knobs settings[] = { defaults,
                               { 12.3f, 99.9f, 0.0f, 100.0f },
                               { 100.0f, 0.0f, 99.9f, 12.3f },
                               { 0.1f, 33.3f, 66.6f, 50.5f } };

    for (const auto& knobs : settings)
    {
        const auto what = "knobs " + std::to_string (knobs[0]) + " " + std::to_string (knobs[1]) + " "
            + std::to_string (knobs[2]) + " " + std::to_string (knobs[3]);
        MurkmoorAudioProcessor source, target;
        if (knobs != defaults)
            setKnobs (source, knobs);
        setKnobs (target, { 7.0f, 8.0f, 9.0f, 10.0f }); // away from every setting above

        load (target, save (source));

        // Within an ulp of what the source's block frame reads: a fresh AGE holds
        // 30.0000019, which loading snaps to the 0.1 grid (30).
        const auto sourceRaw = rawKnobs (source), targetRaw = rawKnobs (target);
        for (size_t i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ (targetRaw[i], sourceRaw[i]) << what << ": " << ids[i];
        expectKnobs (target, knobs, what);
        EXPECT_EQ (save (target), save (source)) << what;
    }
}

TEST (StateLoading, AcceptsOnlyWhatTheRulesAllow)
{
    static const Knobs before { 11.0f, 22.0f, 33.0f, 44.0f }; // all away from their defaults
    const Knobs loaded { 61.0f, 62.0f, 63.0f, 64.0f };
    const auto full = allFour ("61", "62", "63", "64");
    const auto fullXml = stateXml (full);

    auto headerOnly = makeBlob ("", 100);
    headerOnly.setSize (8);

    const auto noise = randomBytes (300, 2);
    const auto randomAfterHeader = makeBlob (std::string (static_cast<const char*> (noise.getData()), noise.getSize()));

    constexpr float untouched = -1.0f; // a start value that leaves the knob as constructed
    struct Case
    {
        const char* name;
        juce::MemoryBlock blob;
        Knobs expected;
        Knobs start = before;
    };
    const Case cases[] = {
        { "complete state", makeBlob (fullXml), loaded },
        { "lower-case root", makeBlob (stateXml (full, "params")), loaded },
        { "mixed-case root", makeBlob (stateXml (full, "Params")), loaded },
        { "only a BLEED child", makeBlob (stateXml (paramChild ("BLEED", "77"))), { 77.0f, 22.0f, 33.0f, 44.0f } },
        { "FUZZ child without value", makeBlob (stateXml (R"(<PARAM id="FUZZ"/>)")), { 11.0f, 40.0f, 33.0f, 44.0f } },
        // FUZZ never touched since construction: nothing changes, yet the next save must write its value.
        { "FUZZ child without value, FUZZ fresh", makeBlob (stateXml (R"(<PARAM id="FUZZ"/>)")), { 11.0f, 40.0f, 33.0f, 44.0f }, { 11.0f, untouched, 33.0f, 44.0f } },
        { "root without children", makeBlob (declaration + " <PARAMS/>"), before },
        { "empty data", juce::MemoryBlock(), before },
        { "8 bytes", headerOnly, before },
        { "wrong magic", makeBlob (fullXml, {}, 0x21324357), before },
        { "zero length", makeBlob (fullXml, 0u), before },
        { "length 2^31", makeBlob (fullXml, 0x80000000u), before },
        { "length 2^32 - 1", makeBlob (fullXml, 0xffffffffu), before },
        { "length beyond the data, XML complete", makeBlob (fullXml, (juce::uint32) fullXml.size() + 1000), loaded },
        { "length short of the XML's end", makeBlob (fullXml, (juce::uint32) fullXml.size() - 10), before },
        { "root of another name", makeBlob (stateXml (full, "STATE")), before },
        { "text that is not XML", makeBlob ("BLEED=61 FUZZ=62 GRAIN=63 AGE=64"), before },
        { "random bytes", randomBytes (300, 1), before },
        { "random bytes after a valid header", randomAfterHeader, before },
        { "non-PARAM child with id BLEED", makeBlob (stateXml (R"(<KNOB id="BLEED" value="99"/>)")), before },
        { "lower-case param child with id BLEED", makeBlob (stateXml (R"(<param id="BLEED" value="99"/>)")), before },
        { "unknown children", makeBlob (stateXml (paramChild ("WOBBLE", "5") + R"(<EXTRA colour="green"/>)" + paramChild ("bleed", "99"))), before },
    };

    for (const auto& c : cases)
    {
        MurkmoorAudioProcessor processor;
        for (size_t i = 0; i < 4; ++i)
            if (c.start[i] != untouched)
                setKnob (processor, ids[i], c.start[i]);
        load (processor, c.blob);
        expectKnobs (processor, c.expected, c.name);
        expectSaveWritesEveryKnob (processor, c.name);
    }
}

TEST (StateLoading, KeepsUnknownChildrenInPlaceAndSavesThemAgain)
{
    MurkmoorAudioProcessor processor;
    setKnobs (processor, { 11.0f, 22.0f, 33.0f, 44.0f });
    load (processor, makeBlob (stateXml (R"(<KNOB id="BLEED" value="99"/>)" + paramChild ("FUZZ", "62") + R"(<EXTRA colour="green"><DEEPER/></EXTRA>)" + paramChild ("WOBBLE", "5"))));
    expectKnobs (processor, { 11.0f, 62.0f, 33.0f, 44.0f }, "after loading");

    const auto tree = savedTree (save (processor));
    ASSERT_EQ (tree.getNumChildren(), 7); // the four loaded in their places, then PARAM children for the other three
    EXPECT_TRUE (tree.getChild (0).isEquivalentTo (juce::ValueTree::fromXml (R"(<KNOB id="BLEED" value="99"/>)")));
    EXPECT_EQ (tree.getChild (1)["id"].toString(), "FUZZ");
    EXPECT_TRUE (tree.getChild (2).isEquivalentTo (juce::ValueTree::fromXml (R"(<EXTRA colour="green"><DEEPER/></EXTRA>)")));
    EXPECT_TRUE (tree.getChild (3).isEquivalentTo (juce::ValueTree::fromXml (paramChild ("WOBBLE", "5"))));

    // Moving BLEED afterwards writes into its PARAM child, never into the other one.
    setKnob (processor, "BLEED", 55.0f);
    const auto after = savedTree (save (processor));
    EXPECT_EQ (after.getChild (0)["value"].toString(), "99");
    bool bleedParam = false;
    for (const auto& child : after)
        if (child.hasType ("PARAM") && child["id"].toString() == "BLEED")
        {
            bleedParam = true;
            EXPECT_FLOAT_EQ ((float) child["value"], 55.0f);
        }
    EXPECT_TRUE (bleedParam);
}

TEST (StateLoading, BadValuesEndFiniteWithinTheRange)
{
    struct Case
    {
        const char* value;
        float expected;
    };
    const Case cases[] = {
        { "abc", 0.0f },     // text reads as 0
        { "", 0.0f },        // an empty value is still a value: 0, not the default
        { "1e30", 100.0f },  // clamped by the range
        { "1e300", 100.0f }, // beyond float: infinity, clamped
        { "-5", 0.0f },
        { "inf", 100.0f },
        { "-inf", 0.0f },
        { "nan", 40.0f }, // not a number: as if there were no value
        { "-nan", 40.0f },
        { "NaN", 40.0f },
        { "12.34", 12.3f }, // snapped to the 0.1 grid
        { "12abc", 12.0f }, // the leading number
    };

    for (const auto& c : cases)
    {
        MurkmoorAudioProcessor processor;
        setKnob (processor, "FUZZ", 77.0f);
        load (processor, makeBlob (stateXml (paramChild ("FUZZ", c.value))));

        const float raw = processor.apvts.getRawParameterValue ("FUZZ")->load();
        EXPECT_TRUE (std::isfinite (raw)) << c.value;
        EXPECT_GE (raw, 0.0f) << c.value;
        EXPECT_LE (raw, 100.0f) << c.value;
        expectKnobs (processor, { 50.0f, c.expected, 20.0f, 30.0f }, std::string ("FUZZ value \"") + c.value + "\"");
        expectSaveWritesEveryKnob (processor, c.value);
    }
}

// Why loading does not hand the tree to the framework as it stands (JUCE 8.0.6):
// its own replaceState clamps infinities (and NaN, which it would let through
// to the value the audio thread reads, the knobs themselves refuse, keeping
// their value), but gives a parameter without a child its default, and takes
// a parameter's value from any child carrying its id.
TEST (StateLoading, FrameworkAloneWouldLetTheseThrough)
{
    auto replaced = [] (const std::string& children) {
        auto processor = std::make_unique<MurkmoorAudioProcessor>();
        setKnobs (*processor, { 11.0f, 22.0f, 33.0f, 44.0f });
        processor->apvts.replaceState (juce::ValueTree::fromXml ("<PARAMS>" + children + "</PARAMS>"));
        return processor;
    };

    EXPECT_EQ (replaced (allFour ("11", "nan", "33", "44"))->apvts.getRawParameterValue ("FUZZ")->load(), 22.0f);
    EXPECT_EQ (replaced (allFour ("11", "inf", "33", "44"))->apvts.getRawParameterValue ("FUZZ")->load(), 100.0f);
    EXPECT_EQ (replaced (allFour ("11", "-1e30", "33", "44"))->apvts.getRawParameterValue ("FUZZ")->load(), 0.0f);
    EXPECT_EQ (replaced (paramChild ("FUZZ", "22"))->apvts.getRawParameterValue ("BLEED")->load(), 50.0f);
    EXPECT_EQ (replaced (R"(<KNOB id="BLEED" value="99"/>)")->apvts.getRawParameterValue ("BLEED")->load(), 99.0f);
}
