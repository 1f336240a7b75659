/*
 * Checks the last stage of the chain, where a stereo space is mixed onto the dry signal and a
 * limiter follows. Some tests drive an OutputStage directly, others a whole processor through
 * ProcessorHarness, and the probes expose smoothers and buffer positions that the output alone
 * wouldn't show. Expected values come from fixed numbers, from a twin object fed the same frames,
 * or from the input itself where a setting must be exactly transparent. The two WholeChain tests
 * at the end cover the complete processor: its latency at zero and its bounds at full scale.
 */
#include "ProcessorHarness.h"
#include "StageProbes.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace testing_support;

namespace
{
    // Takes the length from channel 0, so the signal needs at least one channel and the others
    // must be at least as long.
    juce::AudioBuffer<float> toBuffer (const Signal& s)
    {
        juce::AudioBuffer<float> buffer ((int) s.size(), (int) s[0].size());
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            buffer.copyFrom (c, 0, s[(size_t) c].data(), buffer.getNumSamples());
        return buffer;
    }

    // The space and the mix alone, without the limiter.
    void mixOnly (OutputStage& stage, juce::AudioBuffer<float>& buffer, int numChannels, int numSamples)
    {
        // Limiting stays off on the stage after the call, which matters when the stage belongs to
        // a processor that is used again.
        stage.setLimiting (false);
        stage.process (buffer.getArrayOfWritePointers(), numChannels, numSamples);
    }

    // Goes through all the buffer's channels, also those a test didn't hand to the stage, so a
    // write to a channel outside the given count fails here too.
    void expectBufferEquals (const juce::AudioBuffer<float>& buffer, const Signal& s, const char* what)
    {
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                ASSERT_EQ (buffer.getSample (c, i), s[(size_t) c][(size_t) i]) << what << " ch " << c << " i " << i;
    }
}

TEST (OutputStage, MixTargetFollowsBleed)
{
    struct Case
    {
        float bleed, target;
    };
    // The target stays at 0 up to 45 percent and reaches 0.8 at 100. Halfway between, (72.5 - 45)
    // / (100 - 45) = 0.5, and 0.5 * 0.8 gives the 0.4.
    const Case cases[] = { { 0.0f, 0.0f }, { 30.0f, 0.0f }, { 45.0f, 0.0f }, { 72.5f, 0.4f }, { 100.0f, 0.8f } };
    for (const auto& c : cases)
    {
        ProcessorHarness h;
        h.prepare (44100.0);
        h.setKnobs (c.bleed, 0.0f, 0.0f, 0.0f);
        // A block without samples is enough: the targets are taken from the knobs even when there
        // is nothing to process.
        h.processBlock (Signal (2));
        EXPECT_NEAR (probe (ProcessorProbe (h.processor).outputStage).spaceMix.getTargetValue(), c.target, 1e-6f) << c.bleed;
    }
}

TEST (OutputStage, MixBlendsTheWetSpaceOntoTheDrySignal)
{
    // The wet part comes from a twin of the stage's space fed the same frames.
    struct Row
    {
        float m, dry, wet;
    };
    // The wet gain is proportional to the mix, 1.25 * m, while the dry gain falls with its square:
    // doubling m from 0.4 to 0.8 takes the loss from 0.0648 to 0.2592, four times as much.
    const Row rows[] = { { 0.0f, 1.0f, 0.0f }, { 0.4f, 0.9352f, 0.5f }, { 0.8f, 0.7408f, 1.0f } };
    const auto input = noise (2, 4096, 0.8f, 3);

    for (const auto& r : rows)
    {
        OutputStage stage;
        stage.prepare (44100.0);
        // Puts the smoother at rest on m, so that one pair of gains holds for the whole block
        // instead of a ramp.
        probe (stage).spaceMix.setCurrentAndTargetValue (r.m);

        StereoSpace twin;
        twin.prepare (44100.0);

        auto buffer = toBuffer (input);
        mixOnly (stage, buffer, 2, 4096);

        for (int i = 0; i < 4096; ++i)
        {
            float wet[2] = { input[0][(size_t) i], input[1][(size_t) i] };
            // Works in place, turning the copied dry frame into the wet one. The twin keeps its
            // own delay history, so it must get every frame once and in order, also in the row
            // where the wet part isn't used.
            twin.processFrame (wet, 2);
            for (int c = 0; c < 2; ++c)
            {
                const float dry = input[(size_t) c][(size_t) i];
                const float expected = wet[c] * r.wet + dry * r.dry;
                // At a mix of 0 the dry signal has to come through bit for bit; in the other rows
                // the tolerance grows with the levels being added.
                if (r.m == 0.0f)
                {
                    ASSERT_EQ (buffer.getSample (c, i), dry) << i;
                }
                else
                {
                    ASSERT_NEAR (buffer.getSample (c, i), expected, 1e-4f * (std::fabs (wet[c]) + std::fabs (dry))) << r.m << " " << i;
                }
            }
        }
    }
}

TEST (OutputStage, AtBleedUpToFortyFivePercentTheSpaceLoopPassesChannelsExactly)
{
    for (float bleed : { 0.0f, 30.0f, 45.0f })
        for (auto layout : { ProcessorHarness::Layout::stereo, ProcessorHarness::Layout::mono })
        {
            ProcessorHarness h (layout);
            h.prepare (48000.0);
            h.setKnobs (bleed, 0.0f, 0.0f, 0.0f);
            // 9600 frames are 200 ms at 48 kHz, four times the length of the ramp.
            h.process (noise (h.processor.getTotalNumInputChannels(), 9600, 0.8f, 3), 480); // past the 50 ms ramp
            ProcessorProbe stages (h.processor);
            EXPECT_EQ (probe (stages.outputStage).spaceMix.getCurrentValue(), 0.0f) << bleed;

            // The space keeps running, but none of it is heard.
            const auto input = noise (2, 2048, 0.8f, 9);
            auto buffer = toBuffer (input);
            const int numChannels = layout == ProcessorHarness::Layout::mono ? 1 : 2;
            // The space has already run on the earlier noise, so its position is wherever that
            // left it, and the check below counts on from there.
            const int before = probe (probe (stages.outputStage).space).preDelayPos;
            mixOnly (stages.outputStage, buffer, numChannels, 2048);
            expectBufferEquals (buffer, input, "space loop");
            // The position wraps around a ring by masking, so the expected one is masked in the
            // same way. It proves that the space went on running while nothing of it was heard.
            EXPECT_EQ (probe (probe (stages.outputStage).space).preDelayPos, (before + 2048) & probe (probe (stages.outputStage).space).preDelayMask);
        }
}

TEST (OutputStage, WithoutChannelsTheSpaceRunsOnSilenceAndTheMixAdvances)
{
    OutputStage stage;
    stage.prepare (44100.0);
    stage.setMix (0.8f);
    // Taken before the block and read after it, so its fields have to refer to the stage's live
    // members.
    const auto view = probe (stage);

    const auto input = noise (2, 300, 0.8f, 3);
    auto buffer = toBuffer (input);
    // The buffer has two channels but the stage is told there are none, so it must leave both
    // alone and still count 300 frames.
    mixOnly (stage, buffer, 0, 300);
    expectBufferEquals (buffer, input, "no channels");
    // The mix ramp lasts 50 ms, which is 2205 samples at 44.1 kHz. After 300 of them it has
    // covered 300 / 2205 of the way to 0.8, about 0.109.
    EXPECT_NEAR (view.spaceMix.getCurrentValue(), 0.8f * 300.0f / 2205.0f, 1e-6f);
    EXPECT_EQ (probe (view.space).preDelayPos, 300);
    EXPECT_EQ (probe (view.space).writePos[0], 300);
}

TEST (OutputStage, LimiterKeepsTheKneeAndSaturatesBeyondIt)
{
    struct Case
    {
        float x, expected, tolerance;
    };
    // Up to 0.89 a sample passes unchanged. Beyond that the excess is bent by tanh into the
    // remaining 0.11: for 1.0, 0.89 + 0.11 * tanh (0.11 / 0.11) = 0.97378. The sign is kept, and a
    // tolerance of 0 asks for exact equality.
    const Case cases[] = { { 0.89f, 0.89f, 0.0f }, { -0.89f, -0.89f, 0.0f }, { 0.3f, 0.3f, 0.0f }, { 1.0f, 0.97378f, 1e-5f }, { -1.0f, -0.97378f, 1e-5f }, { 1.2f, 0.99922f, 1e-5f }, { 40.0f, 1.0f, 0.0f }, { -40.0f, -1.0f, 0.0f } };
    const int n = (int) std::size (cases);

    juce::AudioBuffer<float> buffer (3, n);
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < n; ++i)
            buffer.setSample (c, i, cases[i].x);
    // The buffer has three channels and only two are passed, so the third shows whether the
    // limiter keeps to the count.
    OutputStage::limit (buffer.getArrayOfWritePointers(), 2, n);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i)
        {
            if (cases[i].tolerance == 0.0f)
            {
                EXPECT_EQ (buffer.getSample (c, i), cases[i].expected) << cases[i].x;
            }
            else
            {
                EXPECT_NEAR (buffer.getSample (c, i), cases[i].expected, cases[i].tolerance) << cases[i].x;
            }
        }
    for (int i = 0; i < n; ++i)
        EXPECT_EQ (buffer.getSample (2, i), cases[i].x) << "channel 2 is never touched";

    // Mono: channel 1 is neither read nor written.
    juce::AudioBuffer<float> mono (2, 1);
    mono.setSample (0, 0, 2.0f);
    mono.setSample (1, 0, 2.0f);
    OutputStage::limit (mono.getArrayOfWritePointers(), 1, 1);
    EXPECT_EQ (mono.getSample (0, 0), 1.0f); // tanh has saturated: the ceiling, never beyond
    EXPECT_EQ (mono.getSample (1, 0), 2.0f);
}

TEST (OutputStage, LimiterIsSkippedWhenAllKnobsAreZeroAndOnFromATenthOfAPercent)
{
    // Loud input: every stage at 0 passes it exactly, so samples beyond the
    // knee leave the processor unchanged, only later by the latency.
    const int latency = MurkmoorAudioProcessor::latencySamples;
    const auto input = noise (2, 8192, 1.6f, 3);

    ProcessorHarness off;
    off.prepare (44100.0);
    off.setKnobs (0.0f, 0.0f, 0.0f, 0.0f);
    const auto out = off.process (input, 512);
    // Counts how many samples really were louder than the knee, since with quiet input the exact
    // comparison would prove nothing about the limiter.
    int beyondKnee = 0;
    // The first samples are left out because, with the delay, they come from before the input
    // began.
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = (size_t) latency; i < 8192; ++i)
        {
            ASSERT_EQ (out[c][i], input[c][i - (size_t) latency]) << c << " " << i;
            beyondKnee += std::fabs (out[c][i]) > 0.89f ? 1 : 0;
        }
    EXPECT_GT (beyondKnee, 1000);

    for (const auto& knob : murkmoor::knobTable)
    {
        ProcessorHarness on;
        on.prepare (44100.0);
        on.setKnobs (0.0f, 0.0f, 0.0f, 0.0f);
        // One knob at a time is lifted to 0.1 percent with the others at 0, so each of them must
        // switch the limiter on by itself.
        on.setKnob (knob.id, 0.1f);
        const auto limited = on.process (input, 512);
        for (size_t c = 0; c < 2; ++c)
            for (float y : limited[c])
                ASSERT_LE (std::fabs (y), 1.0f) << knob.id;
    }
}

TEST (OutputStage, TheStageLimitsWhatItsMixWroteAsTheLimiterAloneWould)
{
    // One sample past the knee in a quiet block, wherever it falls: in a
    // lane group or the last frames, in a later chunk of the space, in
    // either channel, while the mix ramps and at rest.
    struct Case
    {
        int frames, at, channel;
        bool ramping;
    };
    // The lengths lie just below, on and just above 8 and 64, with the loud sample mostly in the
    // last frame. Position 131 of 200 falls in the third run of 64.
    const Case cases[] = { { 1, 0, 0, false }, { 7, 6, 1, false }, { 8, 7, 1, false }, { 9, 8, 0, false }, { 64, 63, 1, false }, { 65, 64, 1, false }, { 200, 131, 0, false }, { 7, 6, 1, true }, { 65, 64, 0, true }, { 8, 3, 1, true } };
    for (const auto& c : cases)
    {
        OutputStage stage, twin;
        for (auto* s : { &stage, &twin })
        {
            s->prepare (44100.0);
            // At rest the smoother already stands on 0.8, and the setMix below changes nothing.
            // Without this it starts at 0 and ramps through the block.
            if (! c.ramping)
                probe (*s).spaceMix.setCurrentAndTargetValue (0.8f);
            s->setMix (0.8f);
        }
        stage.setLimiting (true);

        auto input = noise (2, c.frames, 0.1f, 5);
        // Loud enough to pass the knee even after the mix has lowered it: at rest the dry part
        // alone is 1.5 * 0.7408 = 1.11, which the limiter brings to about 0.996.
        input[(size_t) c.channel][(size_t) c.at] = 1.5f;
        auto limited = toBuffer (input);
        stage.process (limited.getArrayOfWritePointers(), 2, c.frames);
        auto expected = toBuffer (input);
        mixOnly (twin, expected, 2, c.frames);
        OutputStage::limit (expected.getArrayOfWritePointers(), 2, c.frames);

        // Shows that the limiter acted on the loud sample; the exact comparison then covers every
        // other sample, including the quiet ones that must not change.
        ASSERT_LT (limited.getSample (c.channel, c.at), 1.0f) << c.frames << " at " << c.at;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < c.frames; ++i)
                ASSERT_EQ (limited.getSample (ch, i), expected.getSample (ch, i)) << c.frames << " ch " << ch << " i " << i;
    }
}

TEST (OutputStage, AnEmptyBlockAdvancesNothingButTakesTheNewTargets)
{
    ProcessorHarness h;
    h.prepare (44100.0);
    h.setKnobs (100.0f, 0.0f, 0.0f, 100.0f);
    h.processBlock (Signal (2));

    ProcessorProbe p (h.processor);
    // After the empty block the smoothed values have new targets but still stand at 0, and the
    // buffer positions haven't moved. drive and highKeep aren't ramped, so they already hold their
    // final values.
    EXPECT_FLOAT_EQ (probe (p.outputStage).spaceMix.getTargetValue(), 0.8f);
    EXPECT_EQ (probe (p.outputStage).spaceMix.getCurrentValue(), 0.0f);
    EXPECT_EQ (probe (p.tapeAge).age.getTargetValue(), 1.0f);
    EXPECT_EQ (probe (p.tapeAge).age.getCurrentValue(), 0.0f);
    EXPECT_FLOAT_EQ (probe (p.tapeAge).drive, 1.55f);
    EXPECT_FLOAT_EQ (probe (probe (p.outputStage).space).highKeep, 0.45f);
    EXPECT_EQ (probe (p.tapeAge).writePos, 0);
    EXPECT_EQ (probe (probe (p.outputStage).space).preDelayPos, 0);

    // One frame moves each ramp by one step: the mix by 0.8 / 2205 for 50 ms, the age by 1 / 3528
    // for 80 ms, both at 44.1 kHz.
    h.processBlock (Signal (2, std::vector<float> (1, 0.5f)));
    EXPECT_FLOAT_EQ (probe (p.outputStage).spaceMix.getCurrentValue(), 0.8f / 2205.0f);
    EXPECT_FLOAT_EQ (probe (p.tapeAge).age.getCurrentValue(), 1.0f / 3528.0f);
    EXPECT_EQ (probe (p.tapeAge).writePos, 1);
    EXPECT_EQ (probe (probe (p.outputStage).space).preDelayPos, 1);
}

TEST (WholeChain, AllKnobsAtZeroDelayAnImpulseByExactlyTheReportedLatency)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
        for (auto layout : { ProcessorHarness::Layout::stereo, ProcessorHarness::Layout::mono })
        {
            ProcessorHarness h (layout);
            h.prepare (rate);
            h.setKnobs (0.0f, 0.0f, 0.0f, 0.0f);
            const int ins = h.processor.getTotalNumInputChannels();
            h.process (Signal ((size_t) ins, std::vector<float> ((size_t) (0.2 * rate))), 512); // the ramps are done

            const int at = 300;
            // The channels get different heights and signs, so swapped or mixed channels would be
            // noticed.
            const auto input = makeSignal (ins, 2048, [] (int c, int i) { return i == at ? (c == 0 ? 0.7f : -0.45f) : 0.0f; });
            const auto out = h.process (input, 256);
            const int latency = h.processor.getLatencySamples();
            // The latency is the same number of samples at every rate, so the impulse at 300 comes
            // out at 352 and every other sample must be exactly 0.
            EXPECT_EQ (latency, 52);
            for (int c = 0; c < ins; ++c)
                for (int i = 0; i < 2048; ++i)
                    ASSERT_EQ (out[(size_t) c][(size_t) i], i == at + latency ? input[(size_t) c][(size_t) at] : 0.0f)
                        << rate << " ch " << c << " i " << i;
        }
}

TEST (WholeChain, FullScaleInputStaysFiniteAndWithinOne)
{
    struct Setting
    {
        float bleed, fuzz, grain, age;
    };
    const Setting settings[] = { { 50.0f, 40.0f, 20.0f, 30.0f }, { 100.0f, 100.0f, 100.0f, 100.0f } };
    const double rate = 48000.0;
    const int total = (int) (1.0 * rate); // long enough for every ramp and the tail to build up

    // Noise, a 110 Hz sine and a square wave that changes sign every 200 samples, which is 120 Hz
    // at this rate; all are at full scale.
    const Signal inputs[] = {
        noise (2, total, 1.0f, 3),
        makeSignal (2, total, [] (int, int i) { return (float) std::sin (2.0 * M_PI * 110.0 * i / 48000.0); }),
        makeSignal (2, total, [] (int, int i) { return (i / 200) % 2 == 0 ? 1.0f : -1.0f; }),
    };

    for (const auto& s : settings)
        for (const auto& input : inputs)
            for (auto layout : { ProcessorHarness::Layout::stereo, ProcessorHarness::Layout::monoToStereo })
            {
                ProcessorHarness h (layout);
                h.prepare (rate);
                h.setKnobs (s.bleed, s.fuzz, s.grain, s.age);
                const auto out = h.process (input, 512);
                for (const auto& ch : out)
                    for (float y : ch)
                    {
                        // Checked first so that a NaN or an infinity is reported as such and not
                        // as a level that is too high.
                        ASSERT_TRUE (std::isfinite (y)) << s.bleed;
                        ASSERT_LE (std::fabs (y), 1.0f) << s.bleed;
                    }
            }
}
