#include "StageHarness.h"
#include "dsp/Primitives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

using namespace testing_support;

namespace
{
    // Steady-state gain of a filter for a sine at `freq`, measured over whole
    // periods after it has settled.
    template <typename Filter>
    double measuredGain (Filter filter, double freq, double rate, double settleSeconds = 1.0)
    {
        // Long enough that a partial period at the end does not bias the energy.
        const int measure = std::max ((int) std::round (50 * rate / freq), (int) rate);
        return sineGain (filter, freq, rate, (int) (settleSeconds * rate), measure);
    }

    // An amplitude gain in decibels.
    double gainDb (double gain) { return 20.0 * std::log10 (gain); }

    struct OnePoleAt
    {
        OnePole f;
        OnePoleAt (float fc, double rate) { f.setCutoff (fc, rate); }
        float process (float x) { return f.process (x); }
    };

    struct SvfAt
    {
        SvfLowpass f;
        SvfAt (float fc, double rate) { f.prepare (rate, fc); }
        float process (float x) { return f.process (x); }
    };
}

TEST (KneeClip, LeavesTheKneeAloneAndSaturatesTowardsItsCeiling)
{
    struct Case
    {
        float x, expected, tolerance;
    };
    const Case cases[] = { { 0.0f, 0.0f, 0.0f }, { 0.5f, 0.5f, 0.0f }, { 0.89f, 0.89f, 0.0f }, { -0.89f, -0.89f, 0.0f }, { 1.0f, 0.97378f, 1e-5f }, { -1.0f, -0.97378f, 1e-5f }, { 5.0f, 1.0f, 0.0f }, { -1000.0f, -1.0f, 0.0f } };
    for (const auto& c : cases)
    {
        const float y = kneeClip (c.x, 0.89f, 0.11f);
        if (c.tolerance == 0.0f)
            EXPECT_EQ (y, c.expected) << c.x;
        else
            EXPECT_NEAR (y, c.expected, c.tolerance) << c.x;
    }
}

TEST (KneeClip, NeverExceedsThresholdPlusWidthAndStaysMonotonic)
{
    for (auto [t, w] : { std::pair { 0.89f, 0.11f }, { 0.88f, 0.1f }, { 0.3f, 0.135f }, { 1.0f, 0.45f } })
    {
        float previous = 0.0f;
        for (float x = 0.0f; x < 20.0f; x += 0.001f)
        {
            const float y = kneeClip (x, t, w);
            ASSERT_LE (y, t + w) << x;
            ASSERT_GE (y, previous) << x;
            ASSERT_EQ (kneeClip (-x, t, w), -y) << x;
            previous = y;
        }
        // Slope 1 at the knee: just beyond it the curve still follows x closely.
        EXPECT_NEAR (kneeClip (t + 1e-3f, t, w), t + 1e-3f, 1e-5f);
    }
}

TEST (KneeClip, AsymmetricFormUsesEachPolaritysThresholdWithAProportionalKnee)
{
    const float tPos = 0.6f, tNeg = 0.3f;
    for (float x : { 0.1f, 0.29f, 0.35f, 0.59f, 0.7f, 2.0f })
    {
        EXPECT_EQ (kneeClipAsymmetric (x, tPos, tNeg), kneeClip (x, tPos, 0.45f * tPos)) << x;
        EXPECT_EQ (kneeClipAsymmetric (-x, tPos, tNeg), kneeClip (-x, tNeg, 0.45f * tNeg)) << x;
    }
    EXPECT_LE (std::fabs (kneeClipAsymmetric (-50.0f, tPos, tNeg)), 1.45f * tNeg);
}

TEST (KneeClip, ArrayFormsReturnTheScalarFormsFloatsAtAnyLength)
{
    // Values on both sides of and at the knees, the extremes and non-finite
    // values, spread over lengths that end inside, at and past a batch.
    const float extremes[] = { 0.0f, -0.0f, 0.3f, -0.3f, 0.6f, -0.6f, 0.89f, -0.89f, 0.8900001f, 1e-40f, -1e-40f,
                               1e30f, -1e30f, INFINITY, -INFINITY, NAN, -NAN, 9.5f, -9.5f };
    std::vector<float> input;
    std::uint64_t state = 99;
    for (int i = 0; i < 700; ++i)
        input.push_back (i % 5 == 0 ? extremes[(size_t) (i / 5) % std::size (extremes)] : 6.0f * nextRandom (state) - 3.0f);

    auto same = [] (float a, float b) { return bitsOf (a) == bitsOf (b); };
    for (int n : { 0, 1, 7, 8, 127, 128, 129, 300, 700 })
    {
        for (auto [t, w] : { std::pair { 0.89f, 0.11f }, { 0.88f, 0.1f }, { 0.3f, 0.135f } })
        {
            std::vector<float> y (input.begin(), input.begin() + n);
            kneeClipArray (y.data(), n, t, w);
            for (int i = 0; i < n; ++i)
                ASSERT_TRUE (same (y[(size_t) i], kneeClip (input[(size_t) i], t, w)))
                    << "length " << n << ", t " << t << ", x " << input[(size_t) i] << ": " << y[(size_t) i];

            // Two channels in one call: the second from the input's far end, backwards.
            std::vector<float> left (input.begin(), input.begin() + n), right (input.rbegin(), input.rbegin() + n);
            float* const both[2] = { left.data(), right.data() };
            kneeClipArrays (both, 2, n, t, w);
            for (int i = 0; i < n; ++i)
            {
                ASSERT_TRUE (same (left[(size_t) i], kneeClip (input[(size_t) i], t, w))) << "left, length " << n << ", t " << t;
                ASSERT_TRUE (same (right[(size_t) i], kneeClip (input[input.size() - 1 - (size_t) i], t, w))) << "right, length " << n << ", t " << t;
            }
        }
        for (auto [tPos, tNeg] : { std::pair { 0.6f, 0.3f }, { 1.0f, 1.0f }, { 0.35f, 0.21f } })
        {
            std::vector<float> y (input.begin(), input.begin() + n);
            kneeClipAsymmetricArray (y.data(), n, tPos, tNeg);
            for (int i = 0; i < n; ++i)
                ASSERT_TRUE (same (y[(size_t) i], kneeClipAsymmetric (input[(size_t) i], tPos, tNeg)))
                    << "length " << n << ", tPos " << tPos << ", x " << input[(size_t) i] << ": " << y[(size_t) i];
        }
    }
}

TEST (OnePole, CutoffIsKeptWithinOneHertzAndFortyFivePercentOfTheRate)
{
    // A request below 1 Hz behaves exactly as a 1 Hz filter, and one above
    // 0.45 of the rate as a filter at that limit: measured, not read back.
    struct Case
    {
        float asked, actual;
        double rate, probe;
    };
    const Case cases[] = { { 0.5f, 1.0f, 100.0, 1.0 }, { 0.01f, 1.0f, 100.0, 2.0 }, { 4000.0f, 3600.0f, 8000.0, 3600.0 }, { 7900.0f, 3600.0f, 8000.0, 2000.0 } };
    for (const auto& c : cases)
    {
        const double asked = measuredGain (OnePoleAt (c.asked, c.rate), c.probe, c.rate, 5.0);
        const double actual = measuredGain (OnePoleAt (c.actual, c.rate), c.probe, c.rate, 5.0);
        EXPECT_DOUBLE_EQ (asked, actual) << c.asked;
    }

    // And the limit really changes the response: 4 kHz at 8 kHz would pass more at Nyquist.
    auto nyquistGain = [] (float fc) {
        OnePole f;
        f.setCutoff (fc, 8000.0);
        float y = 0.0f;
        for (int n = 0; n < 200; ++n)
            y = f.process (n % 2 == 0 ? 1.0f : -1.0f);
        return std::fabs (y);
    };
    EXPECT_NEAR (nyquistGain (4000.0f), 0.888f, 0.002f);
    EXPECT_GT (std::fabs (nyquistGain (3999.0f) - 0.917f), 0.02f);

    // The -3 dB point sits near the cutoff for cutoffs well below Nyquist.
    EXPECT_NEAR (gainDb (measuredGain (OnePoleAt (100.0f, 48000.0), 100.0, 48000.0, 0.2)), -3.0, 0.1);
}

TEST (SvfLowpass, CutoffIsKeptWithinTenHertzAndNinetyFivePercentOfNyquist)
{
    // Butterworth: exactly -3.01 dB at the cutoff it actually runs at.
    struct Case
    {
        float asked;
        double rate, actual;
    };
    const Case cases[] = { { 5.0f, 2000.0, 10.0 }, { 10.0f, 2000.0, 10.0 }, { 20000.0f, 32000.0, 15200.0 }, { 15200.0f, 32000.0, 15200.0 }, { 1000.0f, 48000.0, 1000.0 } };
    for (const auto& c : cases)
        EXPECT_NEAR (gainDb (measuredGain (SvfAt (c.asked, c.rate), c.actual, c.rate, 2.0)), -3.0103, 0.02)
            << c.asked << " Hz at " << c.rate;

    // A request for 20 kHz at 32 kHz does not run at 20 kHz: it has already fallen well below -3 dB there.
    EXPECT_LT (gainDb (measuredGain (SvfAt (20000.0f, 32000.0), 15800.0, 32000.0, 0.5)), -10.0);
}

TEST (SvfLowpass, CutoffChangesKeepTheStates)
{
    SvfLowpass f;
    f.prepare (48000.0, 1000.0f);
    for (int n = 0; n < 100; ++n)
        f.process (1.0f);
    const float s1 = f.s1, s2 = f.s2;
    f.setCutoff (5000.0f);
    EXPECT_EQ (f.s1, s1);
    EXPECT_EQ (f.s2, s2);
    f.prepare (48000.0, 5000.0f);
    EXPECT_EQ (f.s1, 0.0f);
    EXPECT_EQ (f.s2, 0.0f);
}

TEST (DcBlocker, SettlesToZeroOnAConstantAndStaysExactlyZeroOnSilence)
{
    DcBlocker dc;
    dc.prepare (44100.0);
    EXPECT_NEAR (dc.r, 0.99829f, 1e-5f);

    float y = 0.0f;
    for (int n = 0; n < 44100 * 2; ++n)
        y = dc.process (0.7f);
    EXPECT_LT (std::fabs (y), 1e-6f);

    DcBlocker silent;
    silent.prepare (48000.0);
    for (int n = 0; n < 10000; ++n)
        ASSERT_EQ (silent.process (0.0f), 0.0f);

    // The corner is 12 Hz: well above it the blocker passes the signal.
    struct Dc
    {
        DcBlocker d;
        Dc() { d.prepare (48000.0); }
        float process (float x) { return d.process (x); }
    };
    EXPECT_NEAR (gainDb (measuredGain (Dc(), 12.0, 48000.0, 1.0)), -3.0, 0.1);
    EXPECT_NEAR (gainDb (measuredGain (Dc(), 1000.0, 48000.0, 0.1)), 0.0, 0.01);
}

TEST (NextRandom, FollowsTheFortyEightBitGeneratorOfTheCLibrary)
{
    // jrand48 runs the same generator and returns bits 16..47 of the new state.
    std::uint64_t state = 60607;
    unsigned short xsubi[3] = { (unsigned short) (state & 0xffff), (unsigned short) ((state >> 16) & 0xffff),
                                (unsigned short) ((state >> 32) & 0xffff) };
    for (int n = 0; n < 10000; ++n)
    {
        const float r = nextRandom (state);
        const auto u = (std::uint32_t) jrand48 (xsubi);
        const std::uint64_t libcState = (std::uint64_t) xsubi[0] | ((std::uint64_t) xsubi[1] << 16) | ((std::uint64_t) xsubi[2] << 32);
        ASSERT_EQ (state, libcState) << n;
        ASSERT_EQ (r, std::min ((float) u * 0x1p-32f, 0.99999988f)) << n;
        ASSERT_GE (r, 0.0f);
        ASSERT_LT (r, 1.0f);
    }
}

TEST (NextRandom, NeverReturnsOneEvenWhenTheDrawIsNearTwoToThe32)
{
    // Pick states whose next draw has u at or just below 2^32 - 1: the
    // multiplier is odd, so it can be inverted modulo 2^48.
    const std::uint64_t a = 25214903917ull, mask = 0xFFFFFFFFFFFFull;
    std::uint64_t inverse = 1;
    for (int i = 0; i < 6; ++i)
        inverse *= 2 - a * inverse; // Newton iteration for the inverse modulo 2^64

    for (std::uint64_t u : { 0xFFFFFFFFull, 0xFFFFFFF0ull, 0xFFFFFF80ull, 0xFFFFFF7Full })
    {
        const std::uint64_t target = (u << 16) | 0x1234u;
        std::uint64_t state = ((target - 11) * inverse) & mask;
        ASSERT_EQ ((std::uint32_t) (((state * a + 11) & mask) >> 16), (std::uint32_t) u);
        const float r = nextRandom (state);
        EXPECT_LT (r, 1.0f) << std::hex << u;
        EXPECT_LE (r, 0.99999988f) << std::hex << u;
    }
}

TEST (ReadCubic, WholeDelaysReturnTheStoredSampleAndLinesAreReproduced)
{
    const int length = 16;
    std::vector<float> impulse (length, 0.0f);
    const int w = 3;
    impulse[(size_t) ((w - 5 + length) % length)] = 1.0f; // written 5 frames ago, across the wrap

    for (int d = 2; d <= length - 4; ++d)
        EXPECT_EQ (readCubic (impulse, w, (float) d), d == 5 ? 1.0f : 0.0f) << d;

    // Small integers: a ramp is a line, which the cubic reproduces exactly at dyadic fractions.
    std::vector<float> ramp (length);
    for (int k = 0; k < length; ++k)
        ramp[(size_t) ((w - k + length) % length)] = (float) -k; // k frames ago holds -k
    for (float d : { 2.0f, 2.5f, 3.25f, 7.75f, 12.0f })
        EXPECT_EQ (readCubic (ramp, w, d), -d) << d;
}

// The four-lane read turns rows of neighbours into lanes with shuffles; a
// wrong lane index shows up as one lane reading another lane's samples. Every
// write position of a small ring is tried, so that reads run past its end
// at every offset.
TEST (ReadCubic, FourLaneReadGivesEachLaneTheScalarReadAtItsDelay)
{
    const int length = 64, mask = length - 1;
    std::mt19937 gen (5);
    std::uniform_real_distribution<float> sample (-1.0f, 1.0f);
    std::vector<float> ring ((size_t) length);
    for (auto& v : ring)
        v = sample (gen);

    std::uniform_real_distribution<float> delay (2.0f, (float) (length - 4));
    std::vector<FloatLanes> delays { FloatLanes { 2.0f, 60.0f, 2.00000024f, 59.9999962f },
                                     FloatLanes { 3.0f, 5.5f, 17.25f, 31.0f } };
    for (int k = 0; k < 30; ++k)
        delays.push_back (FloatLanes { delay (gen), delay (gen), delay (gen), delay (gen) });

    for (int w = 0; w < length; ++w)
        for (const FloatLanes& d : delays)
        {
            const FloatLanes lanes = readCubicMasked4 (ring.data(), mask, w, d);
            for (int k = 0; k < 4; ++k)
                ASSERT_EQ (bitsOf (lanes[k]), bitsOf (readCubicMasked (ring.data(), mask, w, d[k])))
                    << "write " << w << ", lane " << k << ", delay " << d[k];
        }
}

// The stereo ring reads the neighbours of a read as one run, from copies of
// its first frames kept after its end: a copy that is missing or stale shows
// up in the reads that run past the end. The ring is written round three
// times, and after every write each read form is checked against the scalar
// read of its channel's own ring.
TEST (ReadCubic, StereoRingReadsGiveEachLaneItsChannelsScalarRead)
{
    const int length = 32, mask = length - 1;
    std::mt19937 gen (11);
    std::uniform_real_distribution<float> sample (-1.0f, 1.0f);
    std::uniform_real_distribution<float> delay (2.0f, (float) (length - 4));
    std::vector<float> frames (stereoring::ringFloats (mask), 0.0f);
    std::vector<float> rings[2] = { std::vector<float> ((size_t) length), std::vector<float> ((size_t) length) };

    for (int n = 0; n < 3 * length; ++n)
    {
        const int w = n & mask;
        const FloatLanes x { sample (gen), sample (gen), 0.0f, 0.0f };
        stereoring::writeFrame (frames.data(), mask, w, x, 2);
        rings[0][(size_t) w] = x[0];
        rings[1][(size_t) w] = x[1];
        const auto scalar = [&] (int channel, float d) { return bitsOf (readCubicMasked (rings[channel].data(), mask, w, d)); };

        const FloatLanes d { delay (gen), 2.0f, (float) (length - 4), delay (gen) };
        FloatLanes low, high;
        stereoring::readShared4 (frames.data(), mask, w, d, low, high);
        const FloatLanes alternating = stereoring::readAlternating4 (frames.data(), mask, w, d);
        const FloatLanes pair = stereoring::readAlternating2 (frames.data(), mask, w, d);
        for (int k = 0; k < 4; ++k)
        {
            const FloatLanes& shared = k < 2 ? low : high;
            EXPECT_EQ (bitsOf (shared[2 * (k & 1)]), scalar (0, d[k])) << "frame " << n << ", delay " << d[k];
            EXPECT_EQ (bitsOf (shared[2 * (k & 1) + 1]), scalar (1, d[k])) << "frame " << n << ", delay " << d[k];
            EXPECT_EQ (bitsOf (alternating[k]), scalar (k & 1, d[k])) << "frame " << n << ", delay " << d[k];
        }
        for (int k = 0; k < 2; ++k)
            EXPECT_EQ (bitsOf (pair[k]), scalar (k, d[k])) << "frame " << n << ", delay " << d[k];
    }
}
