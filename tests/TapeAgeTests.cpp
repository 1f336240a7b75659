#include "StageHarness.h"
#include "StageProbes.h"
#include "dsp/TapeAge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace
{
    using Channels = std::vector<std::vector<float>>;

    Channels noise (int numChannels, int numSamples, unsigned seed = 7)
    {
        std::mt19937 gen (seed);
        std::uniform_real_distribution<float> dist (-0.8f, 0.8f);
        Channels s ((size_t) numChannels, std::vector<float> ((size_t) numSamples));
        for (auto& ch : s)
            for (auto& x : ch)
                x = dist (gen);
        return s;
    }

    Channels sine (int numChannels, int numSamples, double freq, double rate, float amplitude)
    {
        Channels s ((size_t) numChannels, std::vector<float> ((size_t) numSamples));
        for (auto& ch : s)
            for (int n = 0; n < numSamples; ++n)
                ch[(size_t) n] = amplitude * (float) std::sin (2.0 * M_PI * freq * n / rate);
        return s;
    }

    // Runs the stage in place over whole channels, in blocks, with the age set
    // before each block as the processor's block frame does.
    void run (TapeAge& tape, Channels& audio, float age, int blockSize = 256)
    {
        const int total = (int) audio[0].size();
        for (int start = 0; start < total; start += blockSize)
        {
            const int n = std::min (blockSize, total - start);
            float* ptrs[2] = {};
            for (size_t c = 0; c < audio.size(); ++c)
                ptrs[c] = audio[c].data() + start;
            tape.setAge (age);
            tape.process (ptrs, (int) audio.size(), n);
        }
    }

    // Channel c's low-pass, from the lanes the stage keeps both in.
    OnePole channelFilter (const OnePoleLanes& lanes, int c) { return { lanes.coef[c], lanes.state[c] }; }

    double cutoffOf (const OnePole& f, double rate)
    {
        return -std::log (1.0 - (double) f.coef) * rate / (2.0 * M_PI);
    }

    // Steady-state gain of a copy of `filter` for a sine at `freq`, from rest.
    double gainAt (OnePole filter, double freq, double rate)
    {
        filter.state = 0.0f;
        return testing_support::sineGain (filter, freq, rate, (int) (0.01 * rate), (int) std::round (20.0 * rate / freq));
    }

    // Delay (in samples) and amplitude of a sine of `period` samples in the
    // output, once per period. The delay comes from the phase against the
    // input, under a Hann window over four periods that keeps it clean while
    // the drift detunes the sine by a few percent; the amplitude is the
    // period's peak, which the detuning does not bias.
    struct SineTrack
    {
        std::vector<double> delay, amplitude;
    };

    SineTrack trackSine (const std::vector<float>& y, int period, int skip)
    {
        SineTrack t;
        const double w = 2.0 * M_PI / period;
        const int length = 4 * period;
        for (int start = skip; start + length <= (int) y.size(); start += period)
        {
            double i = 0.0, q = 0.0, peak = 0.0;
            for (int k = 0; k < length; ++k)
            {
                const int n = start + k;
                const double hann = 0.5 - 0.5 * std::cos (2.0 * M_PI * (k + 0.5) / length);
                i += hann * y[(size_t) n] * std::sin (w * n);
                q += hann * y[(size_t) n] * std::cos (w * n);
                if (k < period)
                    peak = std::max (peak, (double) std::fabs (y[(size_t) n]));
            }
            t.delay.push_back (std::atan2 (-q, i) / w);
            t.amplitude.push_back (peak);
        }
        return t;
    }

    // The frequency between lo and hi (Hz) where a series sampled at `rate`
    // has the most energy, scanned finely.
    double dominantFrequency (std::vector<double> x, double rate, double lo, double hi)
    {
        double mean = 0.0;
        for (double v : x)
            mean += v;
        mean /= (double) x.size();
        for (double& v : x)
            v -= mean;

        double best = lo, bestPower = -1.0;
        for (double f = lo; f <= hi; f += 0.001)
        {
            double re = 0.0, im = 0.0;
            for (size_t n = 0; n < x.size(); ++n)
            {
                re += x[n] * std::cos (2.0 * M_PI * f * (double) n / rate);
                im += x[n] * std::sin (2.0 * M_PI * f * (double) n / rate);
            }
            const double power = re * re + im * im;
            if (power > bestPower)
            {
                bestPower = power;
                best = f;
            }
        }
        return best;
    }
}

TEST (TapeAge, AgeZeroIsAnExactFourSampleDelay)
{
    // Fresh, and again once an aged stretch has ramped back to 0: the plain
    // delayed signal comes out bit for bit.
    for (bool agedFirst : { false, true })
    {
        TapeAge tape;
        tape.prepare (44100.0);
        if (agedFirst)
        {
            auto aged = noise (2, 22050, 3);
            run (tape, aged, 1.0f);
        }

        const auto input = noise (2, 16384);
        auto output = input;
        run (tape, output, 0.0f, 100);

        // The first 80 ms still ramp down from an age of 1.
        const int from = agedFirst ? 3528 + 1 : 0;
        for (size_t c = 0; c < 2; ++c)
            for (int n = std::max (from, 4); n < 16384; ++n)
                ASSERT_EQ (output[c][(size_t) n], input[c][(size_t) n - 4]) << agedFirst << " ch " << c << " n " << n;
        if (! agedFirst)
        {
            for (size_t c = 0; c < 2; ++c)
                for (int n = 0; n < 4; ++n)
                    EXPECT_EQ (output[c][(size_t) n], 0.0f);
        }
    }
}

TEST (TapeAge, SetAgeGivesTheTabledDriveThresholdCutoffAndMakeup)
{
    struct Row
    {
        float knob, drive, threshold, negative, cutoff, makeup;
    };
    const Row rows[] = { { 0.0f, 1.0f, 1.0f, 0.75f, 19000.0f, 1.0f },
                         { 30.0f, 1.165f, 0.9282f, 0.6961f, 14657.0f, 0.8584f },
                         { 100.0f, 1.55f, 0.78f, 0.585f, 8000.0f, 0.6498f } };

    TapeAge tape;
    tape.prepare (44100.0);
    for (const auto& r : rows)
    {
        tape.setAge (r.knob * 0.01f);
        EXPECT_NEAR (probe (tape).drive, r.drive, 5e-5f) << r.knob;
        EXPECT_NEAR (probe (tape).threshold, r.threshold, 5e-5f) << r.knob;
        EXPECT_NEAR (0.75f * probe (tape).threshold, r.negative, 5e-5f) << r.knob;
        EXPECT_NEAR (cutoffOf (channelFilter (probe (tape).lp, 0), 44100.0), r.cutoff, 1.0) << r.knob;
        EXPECT_EQ (probe (tape).lp.coef[1], probe (tape).lp.coef[0]);
        EXPECT_NEAR (probe (tape).makeup, r.makeup, 5e-5f) << r.knob;
        EXPECT_EQ (probe (tape).age.getTargetValue(), juce::jlimit (0.0f, 1.0f, r.knob * 0.01f));
    }

    // Out of range behaves as the nearest bound.
    tape.setAge (1.7f);
    EXPECT_FLOAT_EQ (probe (tape).drive, 1.55f);
    tape.setAge (-0.3f);
    EXPECT_EQ (probe (tape).drive, 1.0f);
    EXPECT_EQ (probe (tape).makeup, 1.0f);
}

TEST (TapeAge, MakeupRestoresTheLoudnessOfAHalfScaleSineThroughDriveAndClip)
{
    // Measured on a finely sampled sine rather than the 128 points the stage uses.
    TapeAge tape;
    tape.prepare (44100.0);
    for (float age : { 0.1f, 0.3f, 0.6f, 1.0f })
    {
        tape.setAge (age);
        double dry = 0.0, wet = 0.0, clippedOnly = 0.0;
        const int points = 10007;
        for (int i = 0; i < points; ++i)
        {
            const float s = 0.5f * (float) std::sin (2.0 * M_PI * i / points);
            const float y = kneeClipAsymmetric (probe (tape).drive * s, probe (tape).threshold, 0.75f * probe (tape).threshold);
            dry += (double) s * s;
            wet += (double) (y * probe (tape).makeup) * (y * probe (tape).makeup);
            clippedOnly += (double) y * y;
        }
        EXPECT_NEAR (std::sqrt (wet / dry), 1.0, 1e-3) << age;
        // Without the make-up the driven sine would be louder.
        EXPECT_GT (std::sqrt (clippedOnly / dry), 1.05) << age;
    }
}

TEST (TapeAge, LowpassThreeDecibelPointFollowsTheCutoff)
{
    // At 192 kHz, where a one-pole's −3 dB point sits close to its nominal cutoff.
    const double rate = 192000.0;
    TapeAge tape;
    tape.prepare (rate);
    for (auto [age, cutoff] : { std::pair { 0.0f, 19000.0 }, { 0.3f, 14657.0 }, { 1.0f, 8000.0 } })
    {
        tape.setAge (age);
        double lo = 1000.0, hi = 60000.0;
        for (int i = 0; i < 30; ++i)
        {
            const double mid = 0.5 * (lo + hi);
            (gainAt (channelFilter (probe (tape).lp, 0), mid, rate) > std::sqrt (0.5) ? lo : hi) = mid;
        }
        EXPECT_NEAR (lo, cutoff, 0.04 * cutoff) << age;
    }
}

TEST (TapeAge, LowpassCutoffIsLimitedToFortyFivePercentOfTheRate)
{
    TapeAge tape;
    tape.prepare (22050.0);
    EXPECT_NEAR (cutoffOf (channelFilter (probe (tape).lp, 0), 22050.0), 9922.5, 0.05);
    tape.setAge (0.0f);
    EXPECT_NEAR (cutoffOf (channelFilter (probe (tape).lp, 1), 22050.0), 9922.5, 0.05);
    // 8 kHz at full age is below the limit and stays as it is.
    tape.setAge (1.0f);
    EXPECT_NEAR (cutoffOf (channelFilter (probe (tape).lp, 0), 22050.0), 8000.0, 0.05);
}

TEST (TapeAge, FullAgeWobblesTheDelayWithEachChannelsWowAndFlutter)
{
    // A steady 50 Hz sine, quiet enough to stay clear of the clip, at a low
    // rate to keep 40 s of processing quick. The phase of each whole period
    // against the input gives the delay over time.
    const double rate = 8000.0;
    const int period = 160;
    const int total = (int) (40.0 * rate);
    auto audio = sine (2, total, 50.0, rate, 0.1f);

    TapeAge tape;
    tape.prepare (rate);
    run (tape, audio, 1.0f, 400);

    const double perSecond = rate / period;
    const double wow[2] = { 0.19, 0.23 }, flutter[2] = { 4.9, 5.7 };
    for (size_t c = 0; c < 2; ++c)
    {
        const auto track = trackSine (audio[c], period, (int) rate); // the first second holds the age ramp
        const auto [dMin, dMax] = std::minmax_element (track.delay.begin(), track.delay.end());
        EXPECT_GE (*dMin, 4.0 - 0.2) << c;
        EXPECT_LE (*dMax, 4.0 + 0.00903 * rate + 0.2) << c;
        // The wow alone swings the delay by 6 ms.
        EXPECT_GT (*dMax - *dMin, 0.005 * rate) << c;

        const double wowMeasured = dominantFrequency (track.delay, perSecond, 0.05, 1.0);
        const double flutterMeasured = dominantFrequency (track.delay, perSecond, 3.0, 10.0);
        EXPECT_NEAR (wowMeasured, wow[c], 0.01) << c;
        EXPECT_NEAR (flutterMeasured, flutter[c], 0.02) << c;

        const auto [aMin, aMax] = std::minmax_element (track.amplitude.begin(), track.amplitude.end());
        const double dip = 1.0 - *aMin / *aMax;
        std::printf ("[ measured ] channel %d: delay %.2f to %.2f samples, wow %.3f Hz, flutter %.3f Hz, dip %.2f %%\n",
                     (int) c, *dMin, *dMax, wowMeasured, flutterMeasured, 100.0 * dip);
        EXPECT_LE (dip, 0.24 + 0.001) << c;
        EXPECT_GE (dip, 0.22) << c;
    }

    // The same input comes out different on the two channels.
    EXPECT_NE (audio[0], audio[1]);
}

TEST (TapeAge, FirstRandomTargetsAreDrawnAfterFortyFiveMilliseconds)
{
    TapeAge tape;
    tape.prepare (44100.0);
    ASSERT_EQ (probe (tape).holdSamples, 1984); // 45 ms, truncated

    Channels audio (2, std::vector<float> ((size_t) probe (tape).holdSamples - 1, 0.25f));
    run (tape, audio, 1.0f);
    for (int c = 0; c < 2; ++c)
    {
        EXPECT_EQ (probe (tape).randTarget[c], 0.0f);
        EXPECT_EQ (probe (tape).randValue[c], 0.0f);
    }

    std::uint64_t expected = 8675309;
    const float first = nextRandom (expected), second = nextRandom (expected);

    Channels one (2, std::vector<float> (1, 0.25f));
    run (tape, one, 1.0f);
    // Channel 0 draws first, channel 1 takes the next value of the same generator.
    EXPECT_EQ (probe (tape).randTarget[0], first);
    EXPECT_EQ (probe (tape).randTarget[1], second);
    EXPECT_GT (probe (tape).randValue[0], 0.0f);
    EXPECT_EQ (probe (tape).seed, expected);
}

TEST (TapeAge, SecondPreparationRestartsPhasesAndDriftButContinuesTheRandomSequence)
{
    const auto input = noise (2, 22050);

    TapeAge used;
    used.prepare (44100.0);
    auto first = input;
    run (used, first, 1.0f);
    used.prepare (44100.0);
    ASSERT_NE (probe (used).seed, 8675309u);

    // A fresh stage whose generator has made the same draws behaves identically.
    TapeAge twin;
    probe (twin).seed = probe (used).seed;
    twin.prepare (44100.0);

    TapeAge fresh;
    fresh.prepare (44100.0);

    auto a = input, b = input, c = input;
    run (used, a, 1.0f);
    run (twin, b, 1.0f);
    run (fresh, c, 1.0f);
    EXPECT_EQ (a, b);
    // Until the first draw, the fresh stage matches too; after it, the continued sequence differs.
    const int firstDraw = probe (used).holdSamples - 1;
    EXPECT_TRUE (std::equal (a[0].begin(), a[0].begin() + firstDraw, c[0].begin()));
    EXPECT_FALSE (std::equal (a[0].begin() + firstDraw, a[0].end(), c[0].begin() + firstDraw));
}

TEST (TapeAge, WithoutChannelsOnlyTheRampAndTheWriteIndexAdvance)
{
    TapeAge tape;
    tape.prepare (44100.0);
    tape.setAge (1.0f);
    tape.process (nullptr, 0, 100);
    EXPECT_EQ (probe (tape).writePos, 100);
    EXPECT_NEAR (probe (tape).age.getCurrentValue(), 100.0f / 3528.0f, 1e-6f);
    EXPECT_EQ (probe (tape).phase[0], 0.0f);
    EXPECT_EQ (probe (tape).holdCounter[0], 0);
}

TEST (TapeAge, RunsAtMostTwoChannelsWhateverTheCountSays)
{
    // A count above two leaves the channels beyond the second alone; a
    // negative count, or no channel array, runs on nothing like a count of 0.
    // Either way the stage goes on exactly as the one given the sane count.
    struct Case
    {
        const char* name;
        int count;
        bool withArray;
        int sameAs;
    };
    const Case cases[] = {
        { "3", 3, true, 2 },
        { "8", 8, true, 2 },
        { "INT_MAX", INT_MAX, true, 2 },
        { "-1", -1, true, 0 },
        { "INT_MIN", INT_MIN, true, 0 },
        { "2 without an array", 2, false, 0 },
    };

    for (const auto& c : cases)
    {
        TapeAge tape, sane;
        tape.prepare (48000.0);
        sane.prepare (48000.0);
        const auto input = noise (8, 700, 3);
        auto audio = input, saneAudio = input;
        float* ptrs[8];
        float* sanePtrs[8];
        for (size_t ch = 0; ch < 8; ++ch)
        {
            ptrs[ch] = audio[ch].data();
            sanePtrs[ch] = saneAudio[ch].data();
        }

        tape.setAge (0.7f);
        sane.setAge (0.7f);
        tape.process (c.withArray ? ptrs : nullptr, c.count, 700);
        sane.process (sanePtrs, c.sameAs, 700);
        EXPECT_EQ (audio, saneAudio) << c.name;

        // And the next block, in stereo, from the same state.
        auto next = noise (2, 300, 4), saneNext = next;
        run (tape, next, 0.7f);
        run (sane, saneNext, 0.7f);
        EXPECT_EQ (next, saneNext) << c.name;
    }
}

TEST (TapeAge, AMonoBlockLeavesTheSecondChannelsOscillatorsDriftAndLowpassAsTheyWere)
{
    // Mono runs channel 0's state only; the second channel's carries on
    // from where the last stereo block left it.
    TapeAge tape;
    tape.prepare (48000.0);
    auto stereo = noise (2, 3000, 5);
    run (tape, stereo, 1.0f);
    const TapeAge before = tape;
    auto mono = noise (1, 3000, 6);
    run (tape, mono, 1.0f);

    const auto now = probe (tape);
    const auto then = probe (before);
    for (int lane = 3; lane < 6; ++lane) // channel 1's wow and flutters
        EXPECT_EQ (now.phase[lane], then.phase[lane]) << lane;
    EXPECT_EQ (now.lp.state[1], then.lp.state[1]);
    EXPECT_EQ (now.randValue[1], then.randValue[1]);
    EXPECT_EQ (now.randTarget[1], then.randTarget[1]);
    EXPECT_EQ (now.holdCounter[1], then.holdCounter[1]);
    EXPECT_NE (now.phase[0], then.phase[0]);
    EXPECT_NE (now.lp.state[0], then.lp.state[0]);
    EXPECT_NE (now.randValue[0], then.randValue[0]);
}

TEST (TapeAge, BlocksMatchFrameByFrameAtEveryRate)
{
    // A chunk writes its input into the lines before its reads: at low rates,
    // where the line is short, the chunk must stay short enough that no read
    // finds a sample written by a later frame of the same chunk.
    for (double rate : { 100.0, 300.0, 1000.0, 8000.0, 48000.0 })
        for (int numChannels : { 2, 1 })
        {
            TapeAge blockwise, framewise;
            for (auto* t : { &blockwise, &framewise })
            {
                t->prepare (rate);
                t->setAge (1.0f);
            }
            const auto [frames, blocks] = testing_support::framesAndBlocks (framewise, blockwise, numChannels, 6000, 23);
            EXPECT_EQ (blocks[0], frames[0]) << rate << " Hz, " << numChannels << " channels";
            EXPECT_EQ (blocks[1], frames[1]) << rate << " Hz, " << numChannels << " channels";
        }
}
