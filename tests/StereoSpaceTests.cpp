#include "StageHarness.h"
#include "StageProbes.h"
#include "dsp/StereoSpace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace
{
    double cutoffOf (float onePoleCoef, double rate)
    {
        return -std::log (1.0 - (double) onePoleCoef) * rate / (2.0 * M_PI);
    }

    // Impulse response of a freshly prepared space, left and right outputs.
    struct Response
    {
        std::vector<float> left, right;
    };

    Response impulseResponse (StereoSpace& space, int numFrames, float leftIn, float rightIn, int numChannels = 2)
    {
        Response r { std::vector<float> ((size_t) numFrames), std::vector<float> ((size_t) numFrames) };
        for (int n = 0; n < numFrames; ++n)
        {
            float frame[2] = { n == 0 ? leftIn : 0.0f, n == 0 ? rightIn : 0.0f };
            space.processFrame (frame, numChannels);
            r.left[(size_t) n] = frame[0];
            r.right[(size_t) n] = frame[1];
        }
        return r;
    }

    int firstNonZero (const std::vector<float>& x)
    {
        for (size_t n = 0; n < x.size(); ++n)
            if (x[n] != 0.0f)
                return (int) n;
        return -1;
    }

    // Second-order sections in double (the usual cookbook forms), to split a
    // response into bands for measuring.
    struct Biquad
    {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;

        static Biquad make (bool highPass, double fc, double rate)
        {
            const double w = 2.0 * M_PI * fc / rate, alpha = std::sin (w) / (2.0 * M_SQRT1_2), c = std::cos (w);
            const double a0 = 1.0 + alpha;
            Biquad q;
            q.b0 = (highPass ? (1.0 + c) : (1.0 - c)) / 2.0 / a0;
            q.b1 = (highPass ? -(1.0 + c) : (1.0 - c)) / a0;
            q.b2 = q.b0;
            q.a1 = -2.0 * c / a0;
            q.a2 = (1.0 - alpha) / a0;
            return q;
        }

        double process (double x)
        {
            const double y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            return y;
        }
    };

    // T60 from a straight-line fit of the level in dB of 10 ms windows, over
    // the tail from 10 dB to 50 dB below the loudest window.
    double measuredT60 (const std::vector<double>& x, double rate)
    {
        const int window = (int) (0.01 * rate);
        std::vector<double> levelDb;
        for (size_t start = 0; start + (size_t) window <= x.size(); start += (size_t) window)
        {
            double e = 0.0;
            for (size_t n = start; n < start + (size_t) window; ++n)
                e += x[n] * x[n];
            levelDb.push_back (10.0 * std::log10 (e + 1e-300));
        }
        const size_t peak = (size_t) (std::max_element (levelDb.begin(), levelDb.end()) - levelDb.begin());
        const double top = levelDb[peak];

        size_t from = peak;
        while (from < levelDb.size() && levelDb[from] > top - 10.0)
            ++from;
        size_t to = from;
        while (to < levelDb.size() && levelDb[to] > top - 50.0)
            ++to;

        double st = 0, sl = 0, stt = 0, stl = 0;
        const double count = (double) (to - from);
        for (size_t k = from; k < to; ++k)
        {
            const double t = (double) k * window / rate;
            st += t;
            sl += levelDb[k];
            stt += t * t;
            stl += t * levelDb[k];
        }
        const double slope = (count * stl - st * sl) / (count * stt - st * st);
        return -60.0 / slope;
    }
}

TEST (StereoSpace, SizesAndGainsAtTheReferenceRate)
{
    StereoSpace space;
    space.prepare (44100.0);

    for (int i = 0; i < 16; ++i)
    {
        EXPECT_EQ (probe (space).lineDelay[(size_t) i], StereoSpace::baseLength[(size_t) i]) << i;
        EXPECT_EQ (probe (space).loopApLen[(size_t) i], StereoSpace::loopApBase[(size_t) i]) << i;
        EXPECT_EQ (probe (space).lineSize[(size_t) i], i <= 10 ? 1024 : 2048) << i;
        EXPECT_EQ (probe (space).lineMask[(size_t) i], probe (space).lineSize[(size_t) i] - 1) << i;
        EXPECT_EQ ((int) probe (space).lines[(size_t) i].size(), probe (space).lineSize[(size_t) i]) << i;
        EXPECT_EQ ((int) probe (space).loopAp[(size_t) i].size(), probe (space).loopApLen[(size_t) i]) << i;
        if (i > 0)
        {
            EXPECT_LT (probe (space).lineGain[(size_t) i], probe (space).lineGain[(size_t) i - 1]) << i;
        }
    }
    EXPECT_NEAR (probe (space).lineGain[0], 0.8027f, 5e-5f);
    EXPECT_NEAR (probe (space).lineGain[15], 0.6648f, 5e-5f);

    const int diffuser[2][4] = { { 210, 159, 385, 278 }, { 225, 174, 413, 252 } };
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 4; ++k)
        {
            EXPECT_EQ (probe (space).inApLen[c][k], diffuser[c][k]) << c << k;
            EXPECT_EQ ((int) probe (space).inAp[(size_t) c][(size_t) k].size(), diffuser[c][k]) << c << k;
        }

    EXPECT_EQ (probe (space).preDelaySamples, 441);
    EXPECT_EQ (probe (space).preDelaySize, 512);
    EXPECT_EQ (probe (space).preDelayMask, 511);
    EXPECT_EQ (probe (space).preDelay[0].size(), 512u);
    EXPECT_EQ (probe (space).preDelay[1].size(), 512u);

    EXPECT_NEAR (probe (space).dcBlock[0].r, 0.99829f, 1e-5f);
    EXPECT_NEAR (probe (space).dampCoef, 0.4344f, 5e-5f);
    EXPECT_EQ (probe (space).highKeep, 0.72f);

    for (int i = 0; i < 16; ++i)
        EXPECT_FLOAT_EQ (probe (space).lfoPhase[(size_t) i], 0.41f * (float) i);
}

TEST (StereoSpace, SizesFollowTheRate)
{
    StereoSpace space;
    space.prepare (48000.0);

    EXPECT_EQ (probe (space).lineDelay[0], 719);
    EXPECT_EQ (probe (space).lineDelay[15], 1266);
    for (int i = 0; i < 16; ++i)
    {
        const int size = probe (space).lineSize[(size_t) i];
        EXPECT_EQ (size, i <= 7 ? 1024 : 2048) << i;
        // Room for the nominal delay, 21 samples of modulation and the cubic's reach.
        EXPECT_GE (size, probe (space).lineDelay[(size_t) i] + 21 + 8) << i;
    }
    EXPECT_EQ (probe (space).preDelaySamples, 480);
    EXPECT_EQ (probe (space).preDelaySize, 512);

    // The same lines in time at every rate: about 15 ms for line 0.
    for (double rate : { 22050.0, 96000.0, 192000.0 })
    {
        space.prepare (rate);
        EXPECT_NEAR (probe (space).lineDelay[0] / rate, 661.0 / 44100.0, 1.0 / rate) << rate;
        EXPECT_NEAR (probe (space).preDelaySamples / rate, 0.01, 1.0 / rate) << rate;
        for (int i = 0; i < 16; ++i)
            EXPECT_GE (probe (space).lineSize[(size_t) i], probe (space).lineDelay[(size_t) i] + (int) (rate / 44100.0 * 20.0) + 8);
    }
}

TEST (StereoSpace, DampingFollowsAgeAndIsLimitedAtLowRates)
{
    struct Case
    {
        double rate;
        float age, cutoff, highKeep;
    };
    const Case cases[] = { { 44100.0, 0.0f, 4000.0f, 0.72f }, { 44100.0, 1.0f, 1400.0f, 0.45f }, { 44100.0, 0.5f, 2366.4f, 0.585f }, { 44100.0, -2.0f, 4000.0f, 0.72f }, { 44100.0, 3.0f, 1400.0f, 0.45f }, { 8000.0, 0.0f, 3600.0f, 0.72f } };
    for (const auto& c : cases)
    {
        StereoSpace space;
        space.prepare (c.rate);
        space.setDamping (c.age);
        EXPECT_NEAR (cutoffOf (probe (space).dampCoef, c.rate), c.cutoff, 0.1) << c.rate << " " << c.age;
        EXPECT_NEAR (probe (space).highKeep, c.highKeep, 1e-6f) << c.age;
    }

    // Preparation leaves the damping of age 0, limit included.
    StereoSpace low;
    low.prepare (8000.0);
    EXPECT_NEAR (cutoffOf (probe (low).dampCoef, 8000.0), 3600.0, 0.1);
}

TEST (StereoSpace, SilenceGivesExactZero)
{
    for (int numChannels : { 2, 1, 0 })
    {
        StereoSpace space;
        space.prepare (44100.0);
        for (int n = 0; n < 20000; ++n)
        {
            float frame[2] = { 0.0f, 0.0f };
            space.processFrame (frame, numChannels);
            ASSERT_EQ (frame[0], 0.0f) << numChannels << " " << n;
            ASSERT_EQ (frame[1], 0.0f) << numChannels << " " << n;
        }
    }
}

namespace
{
    struct Band
    {
        const char* name;
        double highPass, lowPass; // Hz, 0 for none
    };

    // T60 of the summed left and right impulse response in each band.
    std::vector<double> bandT60s (StereoSpace& space, double rate, const std::vector<Band>& bands)
    {
        const auto r = impulseResponse (space, (int) (2.5 * rate), 1.0f, 1.0f);
        std::vector<double> t60s;
        for (const auto& b : bands)
        {
            std::vector<Biquad> chain;
            for (int k = 0; k < 2; ++k)
            {
                if (b.highPass > 0.0)
                    chain.push_back (Biquad::make (true, b.highPass, rate));
                if (b.lowPass > 0.0)
                    chain.push_back (Biquad::make (false, b.lowPass, rate));
            }
            std::vector<double> band (r.left.size());
            for (size_t n = 0; n < band.size(); ++n)
            {
                double x = (double) r.left[n] + (double) r.right[n];
                for (auto& q : chain)
                    x = q.process (x);
                band[n] = x;
            }
            t60s.push_back (measuredT60 (band, rate));
        }
        return t60s;
    }
}

TEST (StereoSpace, LoopGainsAloneGiveTheReportedTailOfSixTenthsOfASecond)
{
    // With the high band kept whole, nothing but the loop gains shapes the
    // decay in the bands where the loop allpasses average out.
    StereoSpace space;
    space.prepare (44100.0);
    probe (space).highKeep = 1.0f;
    const std::vector<Band> bands { { "1-3 kHz", 1000.0, 3000.0 }, { "3-6 kHz", 3000.0, 6000.0 } };
    const auto t60 = bandT60s (space, 44100.0, bands);
    for (size_t b = 0; b < bands.size(); ++b)
    {
        std::printf ("[ measured ] undamped T60 %s: %.3f s\n", bands[b].name, t60[b]);
        EXPECT_NEAR (t60[b], 0.6, 0.03) << bands[b].name;
    }
}

TEST (StereoSpace, TailDecaysInAboutSixTenthsOfASecondAndFasterInTheHighs)
{
    // At age 0. Each pass keeps 0.72 of a line's high band, which over loop
    // times of 19 to 35 ms adds 40 to 110 dB/s of loss above 6 kHz to the
    // loop gains' 100 dB/s: the highs die in about a third of a second.
    StereoSpace space;
    space.prepare (44100.0);
    const std::vector<Band> bands { { "below 250 Hz", 0.0, 250.0 }, { "1-3 kHz", 1000.0, 3000.0 }, { "above 6 kHz", 6000.0, 0.0 } };
    const double lo[] = { 0.55, 0.45, 0.25 }, hi[] = { 0.8, 0.65, 0.45 };
    const auto t60 = bandT60s (space, 44100.0, bands);
    for (size_t b = 0; b < bands.size(); ++b)
    {
        std::printf ("[ measured ] T60 %s: %.3f s\n", bands[b].name, t60[b]);
        RecordProperty (std::string ("T60 ") + bands[b].name, std::to_string (t60[b]));
        EXPECT_GE (t60[b], lo[b]) << bands[b].name;
        EXPECT_LE (t60[b], hi[b]) << bands[b].name;
    }
    // The damping shortens the highs; the loop allpasses lengthen the lows.
    EXPECT_GT (t60[0], t60[1]);
    EXPECT_GT (t60[1], t60[2]);

    // More age, darker and shorter highs.
    space.prepare (44100.0);
    space.setDamping (1.0f);
    const auto aged = bandT60s (space, 44100.0, bands);
    std::printf ("[ measured ] T60 at age 1: %.3f / %.3f / %.3f s\n", aged[0], aged[1], aged[2]);
    EXPECT_LT (aged[2], t60[2]);
    EXPECT_LT (aged[1], t60[1]);
}

TEST (StereoSpace, LeftInputReachesTheRightOnlyThroughAnEvenLineTheMatrixAndAnOddLine)
{
    StereoSpace space;
    space.prepare (44100.0);
    const auto r = impulseResponse (space, 4000, 1.0f, 0.0f);

    // The diffused input appears on the left after the pre-delay alone.
    EXPECT_EQ (firstNonZero (r.left), 441);

    // Every line read may come up to 20 samples of modulation and 2 of the
    // cubic's reach early, or 20 late.
    const int shortestEven = StereoSpace::baseLength[0], shortestOdd = StereoSpace::baseLength[1];
    const int route = 441 + shortestEven + shortestOdd;
    const int first = firstNonZero (r.right);
    std::printf ("[ measured ] first right sample %d, route %d\n", first, route);
    EXPECT_GE (first, route - 2 * (20 + 2));
    EXPECT_LE (first, route + 2 * 20);
}

TEST (StereoSpace, MonoLeavesTheRightDiffuserAndTheSecondSampleAlone)
{
    StereoSpace space;
    space.prepare (44100.0);
    std::mt19937 gen (5);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);

    for (int n = 0; n < 5000; ++n)
    {
        const float sentinel = 123.25f;
        float frame[2] = { dist (gen), sentinel };
        space.processFrame (frame, 1);
        ASSERT_EQ (frame[1], sentinel) << n;
        ASSERT_TRUE (std::isfinite (frame[0])) << n;
    }
    for (int k = 0; k < 4; ++k)
    {
        EXPECT_EQ (probe (space).inApPos[1][k], 0) << k;
        EXPECT_TRUE (std::all_of (probe (space).inAp[1][(size_t) k].begin(), probe (space).inAp[1][(size_t) k].end(),
                                  [] (float v) { return v == 0.0f; }))
            << k;
    }
    // The right pre-delay still receives the left sample.
    EXPECT_EQ (probe (space).preDelay[1], probe (space).preDelay[0]);
}

TEST (StereoSpace, MonoFeedsTheOddLinesFromTheLeftAtOnce)
{
    // Shortly after the pre-delay, the odd lines hold the input in mono but
    // not yet in stereo with a silent right input.
    auto oddLinesAfter = [] (int numChannels) {
        StereoSpace space;
        space.prepare (44100.0);
        impulseResponse (space, 500, 1.0f, 0.0f, numChannels);
        double energy = 0.0;
        for (int i = 1; i < 16; i += 2)
            for (float v : probe (space).lines[(size_t) i])
                energy += (double) v * v;
        return energy;
    };
    EXPECT_GT (oddLinesAfter (1), 0.0);
    EXPECT_EQ (oddLinesAfter (2), 0.0);
}

TEST (StereoSpace, FastTransformEqualsTheHadamardMatrix)
{
    auto matrix = [] (const std::array<float, 16>& z, int k) {
        double sum = 0.0;
        for (int j = 0; j < 16; ++j)
            sum += (__builtin_popcount ((unsigned) (k & j)) % 2 == 0 ? 1.0 : -1.0) * (double) z[(size_t) j];
        return 0.25 * sum;
    };

    std::mt19937 gen (11);
    std::uniform_int_distribution<int> small (-8, 8);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);

    for (int trial = 0; trial < 200; ++trial)
    {
        // Small integers: every sum is exact, so the result must be too.
        std::array<float, 16> ints;
        for (auto& v : ints)
            v = (float) small (gen);
        auto fast = ints;
        StereoSpace::feedbackMatrix (fast);
        for (int k = 0; k < 16; ++k)
            ASSERT_EQ (fast[(size_t) k], (float) matrix (ints, k)) << trial << " " << k;

        // Noise: within a few roundings of the magnitudes involved.
        std::array<float, 16> z;
        double magnitude = 0.0;
        for (auto& v : z)
        {
            v = dist (gen);
            magnitude += std::fabs (v);
        }
        fast = z;
        StereoSpace::feedbackMatrix (fast);
        for (int k = 0; k < 16; ++k)
            ASSERT_NEAR (fast[(size_t) k], matrix (z, k), 4.0 * FLT_EPSILON * 0.25 * magnitude) << trial << " " << k;
    }

    // Orthonormal and its own inverse: applied twice it gives the input back.
    std::array<float, 16> unit {};
    unit[5] = 1.0f;
    auto twice = unit;
    StereoSpace::feedbackMatrix (twice);
    StereoSpace::feedbackMatrix (twice);
    EXPECT_EQ (twice, unit);
}

TEST (StereoSpace, PreparationClearsTheTailAndRestartsThePhases)
{
    StereoSpace space;
    space.prepare (44100.0);
    impulseResponse (space, 3000, 1.0f, -1.0f);
    space.prepare (44100.0);

    StereoSpace fresh;
    fresh.prepare (44100.0);
    const auto a = impulseResponse (space, 3000, 0.5f, 0.25f);
    const auto b = impulseResponse (fresh, 3000, 0.5f, 0.25f);
    EXPECT_EQ (a.left, b.left);
    EXPECT_EQ (a.right, b.right);
}

TEST (StereoSpace, ANullRightChannelRunsInMonoWhateverTheCountSays)
{
    // The right pointer may be null in mono; with it null the space runs in
    // mono at any count, and a count above two is stereo.
    struct Case
    {
        const char* name;
        int count;
        bool withRight;
        int sameAs;
    };
    const Case cases[] = {
        { "2 without right", 2, false, 1 },
        { "16 without right", 16, false, 1 },
        { "16", 16, true, 2 },
        { "-3", -3, true, 1 },
    };
    std::mt19937 gen (11);
    std::uniform_real_distribution<float> dist (-0.8f, 0.8f);
    std::vector<float> input (2 * 300);
    for (auto& x : input)
        x = dist (gen);

    for (const auto& c : cases)
    {
        StereoSpace space, sane;
        space.prepare (48000.0);
        sane.prepare (48000.0);
        std::vector<float> left (input.begin(), input.begin() + 300), right (input.begin() + 300, input.end());
        auto saneLeft = left, saneRight = right;

        float* const channels[2] = { left.data(), c.withRight ? right.data() : nullptr };
        float* const saneChannels[2] = { saneLeft.data(), saneRight.data() };
        space.process (channels, c.count, 300);
        sane.process (saneChannels, c.sameAs, 300);
        EXPECT_EQ (left, saneLeft) << c.name;
        EXPECT_EQ (right, saneRight) << c.name;

        // And the next frames, in stereo, from the same state.
        float* const both[2] = { left.data(), right.data() };
        space.process (both, 2, 300);
        sane.process (saneChannels, 2, 300);
        EXPECT_EQ (left, saneLeft) << c.name;
        EXPECT_EQ (right, saneRight) << c.name;
    }
}

TEST (StereoSpace, BlocksMatchFrameByFrameAtRatesWhereShortBuffersLimitTheChunk)
{
    // A chunk runs each buffer over all its frames at once, so it must stay
    // shorter than the pre-delay, every diffuser stage and loop allpass; a
    // single frame at a time always is. At 100 Hz the pre-delay is one frame
    // long, at 1 kHz the allpasses four; at 8 kHz the shortest diffuser stage
    // (29 frames) limits the chunk, at 44.1 kHz and up the lines' own reach.
    for (double rate : { 100.0, 1000.0, 8000.0, 17000.0, 44100.0, 192000.0 })
        for (int numChannels : { 2, 1 })
        {
            StereoSpace blockwise, framewise;
            blockwise.prepare (rate);
            framewise.prepare (rate);
            const auto [frames, blocks] = testing_support::framesAndBlocks (framewise, blockwise, numChannels, 6000, 17);
            EXPECT_EQ (blocks[0], frames[0]) << rate << " Hz, " << numChannels << " channels";
            EXPECT_EQ (blocks[1], frames[1]) << rate << " Hz, " << numChannels << " channels";
        }
}

TEST (StereoSpace, ChunksOfACountKnownWhenCompiledMatchFrameByFrame)
{
    // Blocks of 8, 16, 32 and 64 frames run as whole chunks of a count fixed
    // when compiled, whose rings take a path of their own in the chunks where
    // they wrap. Long enough for every ring to wrap many times. After a first
    // block of a few frames, the short chunks meet the lines' ends, powers of
    // two long, part-way through as well.
    struct Case
    {
        int block, firstBlock;
    };
    constexpr int numFrames = 12288; // whole blocks of each size
    for (const auto c : { Case { 8, 0 }, Case { 16, 0 }, Case { 32, 0 }, Case { 64, 0 }, Case { 8, 5 }, Case { 16, 11 } })
        for (int numChannels : { 2, 1 })
        {
            StereoSpace blockwise, framewise;
            blockwise.prepare (48000.0);
            framewise.prepare (48000.0);
            auto byFrame = testing_support::noise (2, numFrames, 1.0f, 31), byBlock = byFrame;
            for (int n = 0; n < numFrames; ++n)
            {
                float* const frame[2] = { byFrame[0].data() + n, byFrame[1].data() + n };
                framewise.process (frame, numChannels, 1);
            }
            for (int start = 0; start < numFrames;)
            {
                const int count = start == 0 && c.firstBlock > 0 ? c.firstBlock : std::min (c.block, numFrames - start);
                float* const channels[2] = { byBlock[0].data() + start, byBlock[1].data() + start };
                blockwise.process (channels, numChannels, count);
                start += count;
            }
            const auto name = "blocks of " + std::to_string (c.block) + " after " + std::to_string (c.firstBlock) + ", "
                + std::to_string (numChannels) + " channels";
            EXPECT_EQ (byBlock[0], byFrame[0]) << name;
            EXPECT_EQ (byBlock[1], byFrame[1]) << name;
        }
}

TEST (StereoSpace, TheLinesWritePositionsRunOnAcrossTheWrapOfTheirFrameCount)
{
    // The lines share one count of frames, modulo 2^32. Started a few blocks
    // short of its wrap at a multiple of every line's length, a space is the
    // fresh space it equals, before and after the count wraps.
    StereoSpace fresh, nearWrap;
    fresh.prepare (48000.0);
    nearWrap.prepare (48000.0);
    const int longest = *std::max_element (probe (nearWrap).lineSize.begin(), probe (nearWrap).lineSize.end());
    probe (nearWrap).framesWritten = 0u - 3u * (unsigned) longest;
    for (int i = 0; i < StereoSpace::numLines; ++i)
        ASSERT_EQ (probe (nearWrap).writePos[(size_t) i], 0) << i;

    auto a = testing_support::noise (2, 12288, 1.0f, 7), b = a;
    for (int start = 0; start < 12288; start += 64)
    {
        float* const freshChannels[2] = { a[0].data() + start, a[1].data() + start };
        float* const nearWrapChannels[2] = { b[0].data() + start, b[1].data() + start };
        fresh.process (freshChannels, 2, 64);
        nearWrap.process (nearWrapChannels, 2, 64);
    }
    EXPECT_LT (probe (nearWrap).framesWritten, 12288u); // it wrapped
    EXPECT_EQ (b[0], a[0]);
    EXPECT_EQ (b[1], a[1]);
}
