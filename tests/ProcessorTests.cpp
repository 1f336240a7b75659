/*
 * Exercises the audio processor the way a host meets it: its parameter table and value text, its
 * identity, the bus layouts it accepts, preparation, and what happens to a block's channels. Tests
 * that need audio mostly go through ProcessorHarness, which fixes a layout, prepares, then feeds
 * blocks. Several of them run two processors on the same input and demand exactly equal samples,
 * so the one thing done differently between them is what is tested. Each test builds its own
 * processors, so no state passes from one to the next.
 */
#include "ProcessorHarness.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace testing_support;

namespace
{
    // A fixed seed makes the samples repeatable, which the exact comparisons between runs rely on.
    // nextFloat lies in 0 to 1, so the result spans -0.8 to 0.8: a draw of 0.25 gives -0.4.
    Signal noise (int numChannels, int numSamples, juce::uint32 seed = 1)
    {
        juce::Random random ((juce::int64) seed);
        return makeSignal (numChannels, numSamples, [&] (int, int) { return random.nextFloat() * 1.6f - 0.8f; });
    }
}

TEST (Parameters, TableInHostOrder)
{
    MurkmoorAudioProcessor processor;
    const auto& params = processor.getParameters();
    // Stops the test on a wrong count, because the loop below indexes four entries.
    ASSERT_EQ (params.size(), 4);

    struct Row
    {
        const char* id;
        const char* name;
        float defaultValue;
    };
    const Row rows[] = { { "BLEED", "Bleed", 50.0f }, { "FUZZ", "Fuzz", 40.0f }, { "GRAIN", "Grain", 20.0f }, { "AGE", "Age", 30.0f } };

    for (int i = 0; i < 4; ++i)
    {
        auto* p = dynamic_cast<juce::AudioParameterFloat*> (params[i]);
        ASSERT_NE (p, nullptr) << rows[i].id;
        EXPECT_EQ (p->getParameterID(), rows[i].id);
        EXPECT_EQ (p->getVersionHint(), 1);
        EXPECT_EQ (p->getName (100), rows[i].name);
        EXPECT_EQ (p->getLabel(), "%");
        // The default is stored normalised, so it is converted back to percent first: 0.4 becomes
        // 40 for FUZZ. The cast to the base class is needed because AudioParameterFloat overrides
        // getDefaultValue privately.
        EXPECT_FLOAT_EQ (p->convertFrom0to1 (static_cast<juce::AudioProcessorParameter*> (p)->getDefaultValue()), rows[i].defaultValue);
        EXPECT_FLOAT_EQ (p->range.start, 0.0f);
        EXPECT_FLOAT_EQ (p->range.end, 100.0f);
        EXPECT_FLOAT_EQ (p->range.interval, 0.1f);
        EXPECT_FLOAT_EQ (p->range.skew, 1.0f);
        EXPECT_FALSE (p->range.symmetricSkew);
        EXPECT_TRUE (p->isAutomatable());
        EXPECT_FALSE (p->isMetaParameter());
        EXPECT_EQ (p->getCategory(), juce::AudioProcessorParameter::genericParameter);
        // The block frame reads the framework's raw value, which for a fresh
        // parameter is its default passed through the normalised form.
        EXPECT_NEAR (processor.apvts.getRawParameterValue (rows[i].id)->load(), rows[i].defaultValue, 1e-5f);
    }
}

TEST (Parameters, ValueTextRoundsHalvesToEven)
{
    MurkmoorAudioProcessor processor;
    auto* p = processor.apvts.getParameter ("BLEED");

    // Ties are tried in both directions: 0.5 and 12.5 go down to the even 0 and 12, while 1.5 and
    // 13.5 go up to 2 and 14. Rounding halves up would give 1 and 13 for the first two, and
    // truncation would turn 49.9 into 49.
    const std::pair<float, const char*> cases[] = { { 33.3f, "33" }, { 0.0f, "0" }, { 100.0f, "100" }, { 0.5f, "0" }, { 1.5f, "2" }, { 12.5f, "12" }, { 13.5f, "14" }, { 49.9f, "50" } };
    // The maximum length passed is 1, yet "33" and "100" are expected whole, so the text must not
    // be cut to that length.
    for (auto [value, text] : cases)
        EXPECT_EQ (p->getText (p->convertTo0to1 (value), 1), text) << value;

    // Text to value is the framework's default: the leading number.
    EXPECT_NEAR (p->convertFrom0to1 (p->getValueForText ("33.3")), 33.3f, 1e-4f);
}

TEST (Identity, NameMidiProgramsAndTail)
{
    MurkmoorAudioProcessor processor;
    EXPECT_EQ (processor.getName(), "MURKMOOR");
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_FALSE (processor.supportsDoublePrecisionProcessing());

    EXPECT_EQ (processor.getNumPrograms(), 1);
    // Indexes outside the single program must be harmless, and renaming must have no effect even
    // for the valid index 0.
    for (int index : { -1, 0, 1, 7, 1000 })
    {
        processor.setCurrentProgram (index);
        processor.changeProgramName (index, "renamed");
        EXPECT_EQ (processor.getCurrentProgram(), 0) << index;
        EXPECT_EQ (processor.getProgramName (index), juce::String()) << index;
    }
}

TEST (Identity, TailIsTheSameAtEveryKnobSetting)
{
    ProcessorHarness h;
    for (float v : { 0.0f, 33.0f, 100.0f })
    {
        h.setKnobs (v, v, v, v);
        EXPECT_DOUBLE_EQ (h.processor.getTailLengthSeconds(), 0.6);
    }
}

TEST (Buses, DefaultIsStereoInAndOut)
{
    MurkmoorAudioProcessor processor;
    // Asserted rather than expected, since getBus returns null for a bus that does not exist and
    // the lines below dereference it.
    ASSERT_EQ (processor.getBusCount (true), 1);
    ASSERT_EQ (processor.getBusCount (false), 1);
    EXPECT_EQ (processor.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (processor.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (processor.getBus (true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (processor.getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (processor.getBus (true, 0)->isEnabled());
    EXPECT_TRUE (processor.getBus (false, 0)->isEnabled());
}

TEST (Buses, ExactlyThreeLayoutsAreAccepted)
{
    MurkmoorAudioProcessor processor;
    const auto none = juce::AudioChannelSet::disabled();
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    const auto quad = juce::AudioChannelSet::quadraphonic();

    struct Case
    {
        juce::AudioChannelSet in, out;
        bool accepted;
    };
    // Mono may widen to stereo, but stereo may not narrow to mono. A disabled or four-channel bus
    // is refused on either side.
    const Case cases[] = { { mono, mono, true }, { mono, stereo, true }, { stereo, stereo, true }, { stereo, mono, false }, { none, stereo, false }, { none, mono, false }, { stereo, none, false }, { quad, stereo, false }, { stereo, quad, false }, { none, none, false } };
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        // This only asks about the layout and does not apply it, so no case affects the next.
        EXPECT_EQ (processor.checkBusesLayoutSupported (layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST (Preparation, LatencyIs52AtEveryRate)
{
    // The latency is a fixed number of samples, not a fixed time: 52 samples last about 1.18 ms at
    // 44.1 kHz and 0.54 ms at 96 kHz.
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        ProcessorHarness h;
        h.prepare (rate);
        EXPECT_EQ (h.processor.getLatencySamples(), 52) << rate;
    }
}

TEST (Preparation, BlockSizeArgumentMakesNoDifference)
{
    const auto input = noise (2, 6000);
    ProcessorHarness a, b;
    a.prepare (48000.0, 32);
    b.prepare (48000.0, 4096);
    // Blocks of 700 exceed the 32 announced to one processor and fall short of the 4096 announced
    // to the other. Anything sized or timed by the announced figure would make the outputs differ.
    EXPECT_EQ (a.process (input, 700), b.process (input, 700));
}

TEST (Preparation, ReleaseResourcesKeepsTheStateForTheNextBlocks)
{
    // A host may release and resume without preparing again: processing must
    // continue from the state the chain had, exactly as if nothing happened.
    const auto first = noise (2, 9000, 1);
    const auto second = noise (2, 9000, 2);

    ProcessorHarness released, continuous;
    for (auto* h : { &released, &continuous })
    {
        h->setKnobs (80.0f, 60.0f, 50.0f, 70.0f);
        h->prepare (44100.0);
        h->process (first, 512);
    }
    released.processor.releaseResources();

    // Both processors have already taken the same first signal, so a release that cleared any
    // audible state would show up here as a difference.
    EXPECT_EQ (released.process (second, 512), continuous.process (second, 512));
}

TEST (BlockFrame, MonoToStereoProcessesChannel1FromACopyOfChannel0)
{
    const auto mono = noise (1, 8000);
    Signal doubled { mono[0], mono[0] };

    ProcessorHarness monoToStereo (ProcessorHarness::Layout::monoToStereo), stereo;
    monoToStereo.prepare (48000.0);
    stereo.prepare (48000.0);

    // The harness clears the buffer and fills only the input channels, so channel 1 arrives silent
    // and the processor itself has to make the copy.
    const auto out = monoToStereo.process (mono, 256);
    ASSERT_EQ (out.size(), 2u);
    EXPECT_EQ (out, stereo.process (doubled, 256));
}

TEST (BlockFrame, WithoutInputChannelsTheOutputsAreCleared)
{
    ProcessorWithoutInput processor;
    // ProcessorWithoutInput checks its layout with jassert, which does nothing in a release build,
    // so the channel counts are confirmed here too.
    ASSERT_EQ (processor.getTotalNumInputChannels(), 0);
    ASSERT_EQ (processor.getTotalNumOutputChannels(), 2);

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    for (int block = 0; block < 4; ++block)
    {
        // Refilled for every block because processing is in place: after the first block the
        // buffer already holds zeros, and later blocks would pass without being cleared.
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                buffer.setSample (c, i, 0.5f); // what a host may leave in output-only channels
        processor.processBlock (buffer, midi);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                ASSERT_EQ (buffer.getSample (c, i), 0.0f) << block << ":" << c << ":" << i;
    }
}

TEST (BlockFrame, AnEmptyBlockChangesNothing)
{
    const auto input = noise (2, 4096);
    ProcessorHarness withEmpty, without;
    withEmpty.prepare (48000.0);
    without.prepare (48000.0);

    // Signal (2) holds two channels of no samples. The callback runs ahead of each of the eight
    // 512-sample blocks, so an empty block comes before the very first audio as well as between
    // later blocks.
    const auto a = withEmpty.process (input, 512, [&] (int) { withEmpty.processBlock (Signal (2)); });
    const auto b = without.process (input, 512);
    EXPECT_EQ (a, b);
}

TEST (BlockFrame, ChannelsBeyondTheSecondAreNeverTouched)
{
    // A host may hand over a buffer with more channels than the buses carry.
    ProcessorHarness h;
    h.prepare (48000.0);
    // Built by hand because the harness only makes buffers as wide as the layout, here two
    // channels.
    juce::AudioBuffer<float> buffer (4, 256);
    // Each channel gets its own level, 0.25, 0.5, 0.75 and 1.0, so a copy from one channel into
    // another would be noticed as well as a clear.
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < 256; ++i)
            buffer.setSample (c, i, 0.25f * (float) (c + 1));
    juce::MidiBuffer midi;
    h.processor.processBlock (buffer, midi);
    for (int c = 2; c < 4; ++c)
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ (buffer.getSample (c, i), 0.25f * (float) (c + 1));
}
