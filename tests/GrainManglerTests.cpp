/*
 * Exercises the grain stage directly and then inside the whole processor, where knobs and host
 * tempo drive it. The tempo gives a beat length in samples; the amount picks a fraction of that
 * beat as the grain step and is also the target of a 50 ms wet ramp. Tests feed noise or a sine
 * and read internals through probe, so most expectations are exact sample counts and states.
 * Direct tests prepare the stage, set the tempo, then the amount, then run audio. Several compare
 * two stages set up alike, which works because newly prepared stages start from the same random
 * seed.
 */
#include "ProcessorHarness.h"
#include "StageProbes.h"
#include "dsp/GrainMangler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

using namespace testing_support;

namespace
{
    constexpr double rate = 44100.0;
    // Fractions 1/2, 3/8, 1/4, 3/16, 1/8, 1/12 and 1/16 of a 22050-sample beat, in whole samples:
    // 3/8 gives 8268.75, stored as 8269. A higher grain amount moves right through the table,
    // towards shorter grains.
    constexpr int stepsAt120[7] = { 11025, 8269, 5513, 4134, 2756, 1837, 1378 };

    // Compares what schedules the grains: random seed, write position, step, and the phase and
    // offset of the four grains. Equality is exact, so one extra or missing random draw shows.
    // Recorded audio, filter states and the amount are left out, which lets callers compare stages
    // that had different input or wet levels; tests that need those compare them separately.
    void expectSameState (const GrainMangler& a, const GrainMangler& b)
    {
        EXPECT_EQ (probe (a).seed, probe (b).seed);
        EXPECT_EQ (probe (a).writeIndex, probe (b).writeIndex);
        EXPECT_EQ (probe (a).step, probe (b).step);
        for (int n = 0; n < 4; ++n)
        {
            EXPECT_EQ (probe (a).grainPhase[n], probe (b).grainPhase[n]) << n;
            EXPECT_EQ (probe (a).grainOffset[n], probe (b).grainOffset[n]) << n;
        }
    }

    // A processor at 44.1 kHz with only GRAIN up, after one block.
    struct TempoCase
    {
        const char* name;
        std::optional<TestPlayHead::Mode> mode; // no play head at all when empty
        double bpm;
        // One beat after the tempo limits: 60 / bpm × 44100, so 20 BPM gives 132300.
        float beatSamples;
        int sixteenth; // the step at GRAIN 100 %
    };
}

TEST (GrainManglerPreparation, SizesFollowTheRate)
{
    struct Case
    {
        double fs;
        // halfBeat is the step expected straight after preparation, when the amount is 0 and the
        // longest fraction applies.
        int maxStep, length, halfBeat;
    };
    // maxStep is 0.32 of the rate, 14112 at 44.1 kHz, but not less than 256: at 500 Hz the product
    // would be 160. The length is a power of two, which is what lets length - 1 serve as a wrap
    // mask. With no tempo given the beat is half a second, i.e. 120 BPM, so the step is a quarter
    // of the rate.
    const Case cases[] = { { 44100.0, 14112, 65536, 11025 }, { 48000.0, 15360, 65536, 12000 }, { 96000.0, 30720, 131072, 24000 }, { 1000.0, 320, 1024, 250 }, { 500.0, 256, 1024, 125 } };
    for (const auto& c : cases)
    {
        const auto mangler = prepared<GrainMangler> (c.fs);
        EXPECT_EQ (probe (mangler).maxStep, c.maxStep) << c.fs;
        EXPECT_EQ (probe (mangler).bufferLength, c.length) << c.fs;
        EXPECT_EQ (probe (mangler).bufferMask, c.length - 1) << c.fs;
        EXPECT_EQ (probe (mangler).beatSamples, (float) (0.5 * c.fs)) << c.fs;
        EXPECT_EQ (probe (mangler).step, c.halfBeat) << c.fs;
        for (const auto& buffer : probe (mangler).recordBuffer)
            EXPECT_EQ ((int) buffer.size(), c.length) << c.fs;
    }
}

TEST (GrainManglerPreparation, WetLowpassAt8kHzUnlessThatIsAbove045OfTheRate)
{
    // 17778 Hz sits just on the fixed side of the limit, since 0.45 × 17778 is 8000.1; at 16000 Hz
    // the limit is 7200 and takes over.
    const std::pair<double, float> cases[] = { { 44100.0, 8000.0f }, { 17778.0, 8000.0f }, { 16000.0, 7200.0f }, { 8000.0, 3600.0f } };
    for (auto [fs, cutoff] : cases)
    {
        const auto mangler = prepared<GrainMangler> (fs);
        OnePole expected;
        // The one-pole coefficient is recomputed with the same float operations because the
        // comparison below is exact.
        expected.coef = 1.0f - ::expf (-dspconst::twoPi * cutoff / (float) fs);
        for (int c = 0; c < 2; ++c)
        {
            EXPECT_EQ (probe (mangler).wetLowpass.coef[c], expected.coef) << fs;
            EXPECT_EQ (probe (mangler).wetLowpass.state[c], 0.0f) << fs;
        }
    }
}

TEST (GrainManglerSteps, NoteValuesOfTheBeat)
{
    struct Case
    {
        double samplesPerBeat;
        int steps[7];
    };
    // At 60 BPM half a beat is 22050 samples and three eighths about 16538, both over the 14112
    // limit; a quarter, 11025, is the first that fits.
    const Case cases[] = {
        { 22050.0, { 11025, 8269, 5513, 4134, 2756, 1837, 1378 } },   // 120 BPM
        { 44100.0, { 14112, 14112, 11025, 8269, 5513, 3675, 2756 } }, // 60 BPM: the longest two held at maxStep
    };
    for (const auto& c : cases)
    {
        auto mangler = prepared<GrainMangler> (rate);
        mangler.setTempo (c.samplesPerBeat);
        for (int i = 0; i < 7; ++i)
        {
            // Aims at the middle of each seventh of the range, away from the boundaries where
            // rounding could pick a neighbour. For i = 6 the amount is 6.5 / 7, about 0.929.
            mangler.setAmount (((float) i + 0.5f) / 7.0f);
            EXPECT_EQ (probe (mangler).step, c.steps[i]) << c.samplesPerBeat << " index " << i;
        }
    }
}

TEST (GrainManglerSteps, NeverShorterThanSevenMillisecondsNor64Samples)
{
    struct Case
    {
        double fs, samplesPerBeat;
        int expected;
    };
    // Seven milliseconds at 44.1 kHz is 308.7 samples, cut to 308. At 8820 samples per beat a
    // sixteenth of it is 551.25, so the floor does not apply and 551 remains.
    const Case cases[] = {
        { 44100.0, 2205.0, 308 }, // a sixteenth of the shortest beat is 138 samples
        { 44100.0, 1.0, 308 },    // the beat itself is held at 50 ms first
        { 44100.0, 8820.0, 551 }, // 300 BPM: above the minimum
        { 8000.0, 400.0, 64 },    // 7 ms is only 56 samples here
    };
    for (const auto& c : cases)
    {
        auto mangler = prepared<GrainMangler> (c.fs);
        mangler.setTempo (c.samplesPerBeat);
        mangler.setAmount (1.0f);
        EXPECT_EQ (probe (mangler).step, c.expected) << c.fs << " " << c.samplesPerBeat;
    }
}

TEST (GrainManglerSteps, BeatIsHeldBetween50MsAnd4Seconds)
{
    auto mangler = prepared<GrainMangler> (rate);
    // At 44.1 kHz the bounds are 0.05 × 44100 = 2205 and 4 × 44100 = 176400. The middle value lies
    // between them and must come through unchanged.
    const std::pair<double, float> cases[] = { { 1.0, 2205.0f }, { 22050.0, 22050.0f }, { 1.0e9, 176400.0f } };
    for (auto [samplesPerBeat, expected] : cases)
    {
        mangler.setTempo (samplesPerBeat);
        EXPECT_EQ (probe (mangler).beatSamples, expected) << samplesPerBeat;
    }
}

TEST (GrainManglerAmount, AtZeroPassesTheInputExactlyWhileTheGrainsRun)
{
    // Two and a half grains of half a beat.
    const auto input = noise (2, 28000, 0.5f, 11);
    auto still = prepared<GrainMangler> (rate);
    auto moving = prepared<GrainMangler> (rate);
    still.setTempo (22050.0);
    moving.setTempo (22050.0);
    still.setAmount (0.0f);
    // 7 × 0.1 is still below 1, so the length index stays 0 as it is for an amount of 0.
    moving.setAmount (0.1f); // the same grain length, another wet amount

    const auto out = run (still, input, 2);
    run (moving, input, 2);

    EXPECT_EQ (out, input);
    EXPECT_EQ (probe (still).step, 11025);
    // 4711 is the seed a newly prepared stage starts with; a different value shows that random
    // draws took place although nothing wet was heard.
    EXPECT_NE (probe (still).seed, 4711u);
    // Recording, grains, draws and the wet filters do not depend on the amount.
    expectSameState (still, moving);
    EXPECT_EQ (probe (still).recordBuffer, probe (moving).recordBuffer);
    for (int c = 0; c < 2; ++c)
    {
        EXPECT_EQ (probe (still).wetLowpass.state[c], probe (moving).wetLowpass.state[c]);
        EXPECT_EQ (probe (still).outputDc.y1[c], probe (moving).outputDc.y1[c]);
        // Without this, two idle wet paths would also compare equal; a nonzero state shows the
        // filters were processing sound.
        EXPECT_NE (probe (still).outputDc.y1[c], 0.0f);
    }
}

TEST (GrainManglerAmount, FullAmountMixesTheDrySignalAndTheFilteredGrains)
{
    auto mangler = prepared<GrainMangler> (rate);
    mangler.setTempo (22050.0);
    mangler.setAmount (1.0f);
    const auto input = noise (1, 30000, 0.5f, 11);

    // Least-squares fit of the output to the dry input and the filtered grain
    // sum (the DC blocker's output), once the 50 ms ramp is over.
    double xx = 0.0, xz = 0.0, zz = 0.0, xy = 0.0, zy = 0.0;
    for (size_t n = 0; n < input[0].size(); ++n)
    {
        // Frames go through one at a time so that the DC blocker's latest output can be read
        // beside the very output sample it contributed to. A block call would leave only the last
        // value.
        float frame[2] = { input[0][n], 0.0f };
        mangler.processFrame (frame, 1);
        if (n < 2205)
            continue;
        const double x = input[0][n], z = probe (mangler).outputDc.y1[0], y = frame[0];
        xx += x * x;
        xz += x * z;
        zz += z * z;
        xy += x * y;
        zy += z * y;
    }
    // Solves the two normal equations for y = dry × x + wet × z by Cramer's rule. It needs x and z
    // not to be proportional, or det would be zero; noise and delayed, pitched grains of it meet
    // that.
    const double det = xx * zz - xz * xz;
    const double dry = (xy * zz - zy * xz) / det;
    const double wet = (zy * xx - xy * xz) / det;
    EXPECT_NEAR (dry, 0.5725, 1e-6);
    EXPECT_NEAR (wet, 0.95, 1e-6);
}

TEST (GrainManglerOnASine, PitchedGrainsPlayAnOctaveUp)
{
    // The slowest beat the stage accepts makes a sixteenth 11025 samples long,
    // so each grain holds 110 periods of a 441 Hz sine.
    const double f = 441.0;
    // A 441 Hz period is exactly 100 samples, and 2.5 seconds cover the one-second measurement
    // that starts at 1.0 s, well after the wet ramp has ended.
    const auto input = makeSignal (1, (int) (2.5 * rate), [f] (int, int n) { return (float) (0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * f * n / rate)); });

    // Amount 0 is the control: the input passes unchanged, so hardly any energy may appear at 882
    // Hz. This ties the octave found at full amount to the grains and not to the signal or the
    // measurement.
    for (float grain : { 0.0f, 1.0f })
    {
        auto mangler = prepared<GrainMangler> (rate);
        mangler.setTempo (4.0 * rate);
        mangler.setAmount (grain);
        if (grain > 0.0f)
        {
            // The beat is held at 4 seconds, 176400 samples, and a sixteenth of that is 11025. A
            // different step would change how many periods a grain holds.
            ASSERT_EQ (probe (mangler).step, 11025);
        }
        const auto out = run (mangler, input, 1);

        const int start = (int) (1.0 * rate), length = (int) rate;
        const double fundamental = bandEnergy (out[0], start, length, rate, f - 40.0, f + 40.0);
        const double octave = bandEnergy (out[0], start, length, rate, 2.0 * f - 40.0, 2.0 * f + 40.0);
        const double db = 10.0 * std::log10 (octave / fundamental);
        if (grain > 0.0f)
        {
            EXPECT_GT (db, -10.0);
        }
        else
        {
            EXPECT_LT (db, -100.0);
        }
    }
}

TEST (GrainManglerLifecycle, SecondPreparationRestartsEverythingButTheRandomSequence)
{
    const auto input = noise (2, 8000, 0.5f, 11);
    auto mangler = prepared<GrainMangler> (rate);
    mangler.setTempo (22050.0);
    mangler.setAmount (1.0f);
    const auto first = run (mangler, input, 2);
    const auto seedAfterFirstRun = probe (mangler).seed;

    // Preparing again puts the amount back to 0 and clears the recording, but the seed carries on
    // from the first run. A later comparison with a new stage must therefore copy the seed over
    // first.
    mangler.prepare (rate);
    EXPECT_EQ (probe (mangler).seed, seedAfterFirstRun);
    EXPECT_NE (probe (mangler).seed, 4711u);
    EXPECT_EQ (probe (mangler).amount.getCurrentValue(), 0.0f);
    EXPECT_EQ (probe (mangler).step, 11025);

    auto fresh = prepared<GrainMangler> (rate);
    probe (fresh).seed = probe (mangler).seed;
    expectSameState (mangler, fresh);
    EXPECT_EQ (probe (mangler).recordBuffer, probe (fresh).recordBuffer);

    // Both need their settings again, since preparation has returned the amount to 0 and the step
    // to its longest.
    for (auto* m : { &mangler, &fresh })
    {
        m->setTempo (22050.0);
        m->setAmount (1.0f);
    }
    const auto second = run (mangler, input, 2);
    // Same input and settings, so the difference comes from the seed having moved on.
    EXPECT_NE (second, first);
    EXPECT_EQ (second, run (fresh, input, 2));
}

TEST (GrainManglerSines, ABlockUsesTheSinesOfItsFramesWhetherOrNotTheRepeatPairSharesThem)
{
    // The repeat pair shares the pitched pair's sines while their phases are
    // equal; set apart, each grain takes its own. Either way a block must give
    // what the same frames give one at a time.
    struct PhaseCase
    {
        const char* name;
        float phase[4];
    };
    // Entries 0 and 1 are the pitched pair, 2 and 3 the repeat pair. In the last row only one of
    // the two matches (0.1 with 0.1, but 0.6 against 0.3), so sharing must not be decided from a
    // single grain. The first row has to stay first because it becomes the reference for the
    // others.
    const PhaseCase cases[] = {
        { "in step", { 0.0f, 0.5f, 0.0f, 0.5f } },
        { "repeat pair apart", { 0.0f, 0.5f, 0.25f, 0.75f } },
        { "one grain apart", { 0.1f, 0.6f, 0.1f, 0.3f } },
    };
    const auto input = noise (2, 3000, 0.5f, 17); // not a whole number of chunks

    std::vector<float> inStepOut;
    for (const auto& c : cases)
    {
        auto block = prepared<GrainMangler> (rate);
        auto frames = prepared<GrainMangler> (rate);
        for (auto* m : { &block, &frames })
        {
            // 2000 is raised to the 2205-sample minimum beat, whose sixteenth falls under the
            // 308-sample floor. With grains that short, 3000 frames run through more than nine
            // grain lengths and so cover many restarts.
            m->setTempo (2000.0);
            m->setAmount (1.0f);
            // Both stages get the same phases after their settings, so block and single-frame
            // processing start from one state.
            probe (*m).grainPhase = loadLanes (c.phase);
        }
        const auto blockOut = run (block, input, 2);
        for (size_t n = 0; n < input[0].size(); ++n)
        {
            float frame[2] = { input[0][n], input[1][n] };
            frames.processFrame (frame, 2);
            ASSERT_EQ (frame[0], blockOut[0][n]) << c.name << ", frame " << n;
            ASSERT_EQ (frame[1], blockOut[1][n]) << c.name << ", frame " << n;
        }
        expectSameState (block, frames);

        if (inStepOut.empty())
            inStepOut = blockOut[0];
        else
            EXPECT_NE (blockOut[0], inStepOut) << c.name << ": the repeat grains' own windows change the sound";
    }
}

TEST (GrainManglerChannels, MonoRecordsAndPlaysChannelZeroOnly)
{
    const auto input = noise (2, 20000, 0.5f, 11);
    auto stereo = prepared<GrainMangler> (rate);
    auto mono = prepared<GrainMangler> (rate);
    for (auto* m : { &stereo, &mono })
    {
        m->setTempo (22050.0);
        m->setAmount (1.0f);
    }
    const auto stereoOut = run (stereo, input, 2);

    for (size_t n = 0; n < input[0].size(); ++n)
    {
        // 123 is a marker: the second value must come out untouched when the channel count is 1.
        float frame[2] = { input[0][n], 123.0f };
        mono.processFrame (frame, 1);
        ASSERT_EQ (frame[1], 123.0f);
        // The grains do not depend on the channel count, so channel 0 matches.
        ASSERT_EQ (frame[0], stereoOut[0][n]) << n;
    }
    // Preparation leaves the buffer at zero, so any nonzero sample here would mean mono had
    // recorded into the second channel.
    EXPECT_TRUE (std::all_of (probe (mono).recordBuffer[1].begin(), probe (mono).recordBuffer[1].end(), [] (float x) { return x == 0.0f; }));
    expectSameState (mono, stereo);
}

TEST (GrainManglerChannels, AMonoBlockLeavesTheSecondChannelsFiltersAsTheyWere)
{
    // The filters run on both lanes, the second on silence in mono: what it
    // gives there is dropped, and its states stay as the last stereo block left them.
    auto mangler = prepared<GrainMangler> (rate);
    mangler.setTempo (22050.0);
    mangler.setAmount (1.0f);
    auto audio = noise (2, 4000, 0.5f, 11);
    float* channels[2] = { audio[0].data(), audio[1].data() };
    mangler.process (channels, 2, 2000);
    // Snapshot taken between the stereo and the mono block, to compare the filter states against.
    const GrainMangler before = mangler;
    // Only channel 0 moves on to the second half; the mono call that follows does not use the
    // other pointer.
    channels[0] += 2000;
    mangler.process (channels, 1, 2000);

    const auto now = probe (mangler);
    const auto then = probe (before);
    EXPECT_EQ (now.wetLowpass.state[1], then.wetLowpass.state[1]);
    EXPECT_EQ (now.outputDc.x1[1], then.outputDc.x1[1]);
    EXPECT_EQ (now.outputDc.y1[1], then.outputDc.y1[1]);
    // Channel 0 must change, or the equalities above would also hold if the second block had done
    // nothing.
    EXPECT_NE (now.wetLowpass.state[0], then.wetLowpass.state[0]);
    EXPECT_NE (now.outputDc.y1[0], then.outputDc.y1[0]);
}

TEST (GrainManglerInProcessor, HostTempoSetsTheGrainLength)
{
    using Mode = TestPlayHead::Mode;
    // Tempo is held between 20 and 300 BPM: 60 / 300 × 44100 gives 8820 samples, a sixteenth of
    // which is 551. The three cases in which the host supplies no tempo fall back to 120 BPM.
    const TempoCase cases[] = {
        { "120 BPM", Mode::tempo, 120.0, 22050.0f, 1378 },
        { "60 BPM", Mode::tempo, 60.0, 44100.0f, 2756 },
        { "10 BPM acts as 20", Mode::tempo, 10.0, 132300.0f, 8269 },
        { "400 BPM acts as 300", Mode::tempo, 400.0, 8820.0f, 551 },
        { "position without tempo", Mode::noTempo, 0.0, 22050.0f, 1378 },
        { "no position", Mode::noPosition, 0.0, 22050.0f, 1378 },
        { "no play head", std::nullopt, 0.0, 22050.0f, 1378 },
    };
    for (const auto& c : cases)
    {
        ProcessorHarness harness;
        TestPlayHead head;
        if (c.mode)
        {
            head.mode = *c.mode;
            head.bpm = c.bpm;
            harness.processor.setPlayHead (&head);
        }
        harness.prepare (rate, 64);
        harness.setKnobs (0.0f, 0.0f, 100.0f, 0.0f);
        // The first block already uses its own tempo: it is set before the grain amount.
        harness.processBlock (noise (2, 64, 0.5f, 11));
        EXPECT_EQ (probe (ProcessorProbe (harness.processor).grainMangler).beatSamples, c.beatSamples) << c.name;
        EXPECT_EQ (probe (ProcessorProbe (harness.processor).grainMangler).step, c.sixteenth) << c.name;
        // The play head is declared after the harness and is destroyed before it, so the
        // processor's pointer is cleared while the object still exists.
        harness.processor.setPlayHead (nullptr);
    }
}

TEST (GrainManglerInProcessor, LengthStepsAtTheKnobsThresholds)
{
    // The index int(7 × g × 0.999) on the knob's 0.1 grid.
    const float thresholds[6] = { 14.4f, 28.7f, 43.0f, 57.3f, 71.6f, 85.9f };
    ProcessorHarness harness;
    harness.prepare (rate, 32);
    harness.setKnobs (0.0f, 0.0f, 0.0f, 0.0f);
    for (int i = 0; i < 6; ++i)
    {
        harness.setKnob (murkmoor::knob::grain, thresholds[i] - 0.1f);
        harness.processBlock (noise (2, 32, 0.5f, 11));
        EXPECT_EQ (probe (ProcessorProbe (harness.processor).grainMangler).step, stepsAt120[i]) << thresholds[i] - 0.1f;
        harness.setKnob (murkmoor::knob::grain, thresholds[i]);
        harness.processBlock (noise (2, 32, 0.5f, 11));
        EXPECT_EQ (probe (ProcessorProbe (harness.processor).grainMangler).step, stepsAt120[i + 1]) << thresholds[i];
    }
}

TEST (GrainManglerInProcessor, LengthJumpsAtTheNextBlockWhileTheWetAmountGlides)
{
    ProcessorHarness harness;
    harness.prepare (rate, 64);
    harness.setKnobs (0.0f, 0.0f, 0.0f, 0.0f);
    // Settles the stage at amount 0 first, so the ramp measured below starts from 0 at a known
    // block.
    harness.process (noise (2, 640, 0.5f, 11), 64);
    auto& mangler = ProcessorProbe (harness.processor).grainMangler;
    EXPECT_EQ (probe (mangler).step, 11025);

    harness.setKnob (murkmoor::knob::grain, 100.0f);
    harness.processBlock (noise (2, 64, 0.5f, 11));
    EXPECT_EQ (probe (mangler).step, 1378);
    // The ramp is linear: after 64 of its 2205 samples the amount is about 0.029.
    EXPECT_NEAR (probe (mangler).amount.getCurrentValue(), 64.0f / 2205.0f, 1e-6f);

    // 2205 samples (50 ms) in all to reach the target.
    harness.process (noise (2, 2205 - 64 - 1, 0.5f, 11), 64);
    EXPECT_LT (probe (mangler).amount.getCurrentValue(), 1.0f);
    harness.processBlock (noise (2, 1, 0.5f, 11));
    EXPECT_EQ (probe (mangler).amount.getCurrentValue(), 1.0f);
}

TEST (GrainManglerInProcessor, EmptyBlockTakesTheNewLengthWithoutAdvancingTheRamp)
{
    ProcessorHarness harness;
    harness.prepare (rate, 64);
    harness.setKnobs (0.0f, 0.0f, 0.0f, 0.0f);
    harness.processBlock (noise (2, 64, 0.5f, 11));

    harness.setKnob (murkmoor::knob::grain, 100.0f);
    // Two channels with no samples: parameters are still taken over, so the step and ramp target
    // change, while the current amount stays at 0 because no sample advances it.
    harness.processBlock (Signal (2));
    EXPECT_EQ (probe (ProcessorProbe (harness.processor).grainMangler).step, 1378);
    EXPECT_EQ (probe (ProcessorProbe (harness.processor).grainMangler).amount.getTargetValue(), 1.0f);
    EXPECT_EQ (probe (ProcessorProbe (harness.processor).grainMangler).amount.getCurrentValue(), 0.0f);
}

TEST (GrainManglerInProcessor, GrainsRunAtZeroAsAStandaloneStageDoes)
{
    ProcessorHarness harness;
    harness.prepare (rate, 512);
    harness.setKnobs (0.0f, 0.0f, 0.0f, 0.0f);
    // 30 × 512 = 15360 samples exceed one 11025-sample step, so the comparison covers grain
    // restarts and their random draws as well as plain counting.
    harness.process (noise (2, 30 * 512, 0.5f, 11), 512);

    auto reference = prepared<GrainMangler> (rate);
    // Silence will do for the reference, because the compared grain state does not depend on the
    // audio.
    const auto silence = makeSignal (2, 512, [] (int, int) { return 0.0f; });
    for (int block = 0; block < 30; ++block)
    {
        reference.setTempo (22050.0);
        // 0.1 selects the same longest step as the processor's 0 %, so only the wet level differs.
        reference.setAmount (0.1f);
        run (reference, silence, 2);
    }
    expectSameState (ProcessorProbe (harness.processor).grainMangler, reference);
}
