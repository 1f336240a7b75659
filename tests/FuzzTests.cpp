#include "ProcessorHarness.h"
#include "StageProbes.h"
#include "dsp/FuzzShape2x.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

using namespace testing_support;

namespace
{
    constexpr double pi = 3.14159265358979323846;

    // Distance in representable floats; 0 for equal values (and for +0 against −0).
    std::int64_t ulpDistance (float a, float b)
    {
        auto ordered = [] (float x) {
            std::int32_t i;
            std::memcpy (&i, &x, sizeof i);
            return i < 0 ? (std::int64_t) INT32_MIN - i : (std::int64_t) i;
        };
        return std::llabs (ordered (a) - ordered (b));
    }

    double besselI0 (double x)
    {
        double sum = 1.0, term = 1.0;
        for (int k = 1; term > 1e-18 * sum; ++k)
        {
            const double q = x / (2.0 * k);
            term *= q * q;
            sum += term;
        }
        return sum;
    }

    // The 97-point Kaiser half-band, in double, scaled to unit sum.
    std::vector<double> designHalfBand()
    {
        std::vector<double> h (97);
        double sum = 0.0;
        for (int n = 0; n < 97; ++n)
        {
            const double x = (n - 48) / 2.0;
            const double sinc = x == 0.0 ? 1.0 : std::sin (pi * x) / (pi * x);
            const double r = (n - 48) / 48.0;
            const double w = besselI0 (9.0 * std::sqrt (1.0 - r * r)) / besselI0 (9.0);
            h[(size_t) n] = 0.5 * sinc * w;
            sum += h[(size_t) n];
        }
        for (auto& c : h)
            c /= sum;
        return h;
    }

    // The shaper's filter as one FIR at the doubled rate: the interpolator's
    // polyphase branches (centre 1, odd taps) carry twice the unit-gain filter.
    std::vector<double> halfBandFromTaps()
    {
        std::vector<double> h (97, 0.0);
        h[48] = 0.5;
        for (int j = 0; j < 48; ++j)
            h[(size_t) (2 * j + 1)] = 0.5 * (double) FuzzShape2x::oddTaps[(size_t) j];
        return h;
    }

    // Magnitude in dB at `f` (in units of the base rate fs) of a symmetric FIR running at 2fs.
    double responseDb (const std::vector<double>& h, double f)
    {
        const double omega = 2.0 * pi * f / 2.0;
        double re = 0.0, im = 0.0;
        for (size_t n = 0; n < h.size(); ++n)
        {
            re += h[n] * std::cos (omega * (double) n);
            im -= h[n] * std::sin (omega * (double) n);
        }
        return 10.0 * std::log10 (re * re + im * im);
    }

    // A prepared fuzz stage driven directly, block by block.
    struct FuzzRig
    {
        explicit FuzzRig (double rate = 44100.0) { fuzz.prepare (rate); }

        FuzzStageView<FuzzStage> p() { return probe (fuzz); }

        // Runs the fuzz pass in place over `signal` in blocks of `blockSize`;
        // `beforeBlock` runs before each block, as the frame's control step does.
        void run (Signal& signal, int blockSize, const std::function<void()>& beforeBlock = {})
        {
            const int numChannels = (int) signal.size();
            const int total = (int) signal[0].size();
            for (int start = 0; start < total; start += blockSize)
            {
                const int n = std::min (blockSize, total - start);
                if (beforeBlock)
                    beforeBlock();
                float* channels[2] = { signal[0].data() + start,
                                       numChannels > 1 ? signal[1].data() + start : nullptr };
                fuzz.process (channels, numChannels, n);
            }
        }

        FuzzStage fuzz;
    };

    float delayed (const std::vector<float>& x, int n, int delay) { return n >= delay ? x[(size_t) (n - delay)] : 0.0f; }
}

TEST (FuzzOddTaps, MatchTheirKaiserHalfBandDesign)
{
    const auto h = designHalfBand();
    int exact = 0;
    for (int j = 0; j < 48; ++j)
    {
        const float designed = (float) (2.0 * h[(size_t) (2 * j + 1)]);
        const float table = FuzzShape2x::oddTaps[(size_t) j];
        EXPECT_LE (ulpDistance (designed, table), 1) << "j = " << j << ": " << designed << " vs " << table;
        exact += designed == table ? 1 : 0;
        EXPECT_EQ (table, FuzzShape2x::oddTaps[(size_t) (47 - j)]) << j;
    }
    // Every coefficient rounds to the printed float; a regenerated table would change nothing.
    EXPECT_EQ (exact, 48);

    double sum = 0.0;
    for (float c : FuzzShape2x::oddTaps)
        sum += c;
    EXPECT_NEAR (sum, 1.0, 5e-6);
}

TEST (FuzzOddTaps, FormAHalfBandFlatTo044AndDeepFrom056)
{
    const auto h = halfBandFromTaps();

    double worstPass = 0.0;
    for (double f = 0.0; f <= 0.44; f += 0.0002)
        worstPass = std::max (worstPass, std::fabs (responseDb (h, f)));
    EXPECT_LT (worstPass, 0.0003);

    EXPECT_NEAR (responseDb (h, 0.5), -6.0206, 0.001);

    double worstStop = -400.0;
    for (double f = 0.56; f <= 1.0; f += 0.0002)
        worstStop = std::max (worstStop, responseDb (h, f));
    EXPECT_LT (worstStop, -89.0);
}

TEST (FuzzShaper, AtAmountZeroIsALinearLowPass)
{
    const auto params = FuzzBlockControls::forAmount (0.0f).params;

    // The interpolator can overshoot its input by the sum of |taps|; keep the
    // loudest scaled input inside the clips' linear region.
    double gainBound = 1.0;
    for (float c : FuzzShape2x::oddTaps)
        gainBound += std::fabs (c);
    const float amplitude = (float) (0.4 / gainBound);

    const auto input = noise (1, 4000, amplitude, 1)[0];
    auto run = [&] (float scale) {
        FuzzShape2x shaper;
        shaper.prepare (44100.0);
        std::vector<float> out;
        for (float x : input)
            out.push_back (shaper.process (0, x * scale, 0.0f, params));
        return out;
    };

    const auto base = run (1.0f);
    for (float scale : { 0.5f, 2.0f, 0.125f })
    {
        const auto scaled = run (scale);
        for (size_t n = 0; n < base.size(); ++n)
            ASSERT_EQ (scaled[n], base[n] * scale) << "scale " << scale << " at " << n;
    }

    // A low-pass, not a flat path: white noise loses energy.
    double inEnergy = 0.0, outEnergy = 0.0;
    for (size_t n = 48; n < input.size(); ++n)
    {
        inEnergy += (double) input[n - 48] * input[n - 48];
        outEnergy += (double) base[n] * base[n];
    }
    EXPECT_LT (outEnergy, 0.5 * inEnergy);

    FuzzShape2x shaper;
    shaper.prepare (44100.0);
    float y = 0.0f;
    for (int n = 0; n < 2000; ++n)
        y = shaper.process (0, 0.5f, 0.0f, params);
    EXPECT_NEAR (y, 0.5f, 1e-5f);
}

TEST (FuzzShaper, BranchesLineUpExactly48SamplesLate)
{
    // With the inter-stage low-pass opened fully, what is left is the
    // interpolator and the decimator: a band-limited signal comes out as it
    // went in, 48 samples later.
    const auto params = FuzzBlockControls::forAmount (0.0f).params;
    for (double rate : { 44100.0, 96000.0 })
    {
        FuzzShape2x shaper;
        shaper.prepare (rate);
        probe (shaper).lp[0].coef = 1.0f;

        auto x = [rate] (int n) {
            if (n < 0)
                return 0.0f;
            const double t = n / rate;
            return (float) (0.3 * std::sin (2.0 * pi * 0.05 * rate * t) + 0.2 * std::sin (2.0 * pi * 0.21 * rate * t + 1.0)
                            + 0.1 * std::sin (2.0 * pi * 0.38 * rate * t + 2.0));
        };

        double worst = 0.0, worstOneOff = 0.0;
        for (int n = 0; n < 4000; ++n)
        {
            const float y = shaper.process (0, x (n), 0.0f, params);
            if (n >= 400) // past the onset, which the filter spreads
            {
                worst = std::max (worst, (double) std::fabs (y - x (n - 48)));
                worstOneOff = std::max (worstOneOff, (double) std::min (std::fabs (y - x (n - 47)), std::fabs (y - x (n - 49))));
            }
        }
        EXPECT_LT (worst, 1e-4) << rate;
        EXPECT_GT (worstOneOff, 0.1) << rate;
    }
}

TEST (FuzzShaper, InterStageLowPassRunsAt4500HzAtTwiceTheRate)
{
    const auto params = FuzzBlockControls::forAmount (0.0f).params;
    for (double rate : { 44100.0, 48000.0, 96000.0 })
        for (double freq : { 1000.0, 4500.0, 9000.0 })
        {
            FuzzShape2x shaper;
            shaper.prepare (rate);
            const int settle = (int) rate / 10, measure = (int) rate / 2;
            double in = 0.0, out = 0.0;
            for (int n = 0; n < settle + measure; ++n)
            {
                const auto x = (float) (0.4 * std::sin (2.0 * pi * freq * n / rate));
                const float y = shaper.process (0, x, 0.0f, params);
                if (n >= settle)
                {
                    in += (double) x * x;
                    out += (double) y * y;
                }
            }
            // The half-band pair is flat here; the gain is the one-pole's at 2·rate.
            const double c = 1.0 - std::exp (-2.0 * pi * 4500.0 / (2.0 * rate));
            const double omega = 2.0 * pi * freq / (2.0 * rate);
            const double onePole = c / std::hypot (1.0 - (1.0 - c) * std::cos (omega), (1.0 - c) * std::sin (omega));
            EXPECT_NEAR (std::sqrt (out / in), onePole, 2e-3) << rate << " Hz, " << freq << " Hz";
        }
}

TEST (FuzzShaper, SettlesOnTheCompensatedStaticCurve)
{
    // At a constant input the low-pass is transparent and both branches carry
    // the same value, so the shaper returns compensation × curve.
    for (float amount : { 0.1f, 0.4f, 1.0f })
    {
        const auto c = FuzzBlockControls::forAmount (amount);
        for (float x : { -0.9f, -0.3f, 0.05f, 0.2f, 0.8f })
        {
            const float bias = -0.02f;
            FuzzShape2x shaper;
            shaper.prepare (44100.0);
            float y = 0.0f;
            for (int n = 0; n < 3000; ++n)
                y = shaper.process (1, x, bias, c.params);
            EXPECT_NEAR (y, c.params.compensation * FuzzShape2x::curve (x, bias, c.params), 1e-5f) << amount << ", " << x;
        }
    }
}

TEST (FuzzShaper, ChannelsKeepSeparateState)
{
    const auto a = noise (1, 3000, 0.8f, 7)[0];
    const auto b = noise (1, 3000, 0.8f, 8)[0];

    for (float amount : { 0.0f, 0.4f, 1.0f })
    {
        const auto params = FuzzBlockControls::forAmount (amount).params;
        FuzzShape2x both, alone, same;
        both.prepare (48000.0);
        alone.prepare (48000.0);
        same.prepare (48000.0);

        for (size_t n = 0; n < a.size(); ++n)
        {
            const float bias = -0.03f * std::fabs (a[n]);
            const float y0 = both.process (0, a[n], bias, params);
            both.process (1, b[n], bias, params);
            ASSERT_EQ (y0, alone.process (0, a[n], bias, params)) << amount << " at " << n;
            const float s0 = same.process (0, a[n], bias, params);
            const float s1 = same.process (1, a[n], bias, params);
            ASSERT_EQ (s0, s1) << amount << " at " << n;
        }

        // Silence on one channel stays silence whatever the other carries.
        FuzzShape2x quiet;
        quiet.prepare (48000.0);
        for (size_t n = 0; n < a.size(); ++n)
        {
            quiet.process (0, a[n], 0.0f, params);
            ASSERT_EQ (quiet.process (1, 0.0f, 0.0f, params), 0.0f) << amount << " at " << n;
        }
    }
}

TEST (FuzzShaper, ChunksAndArraysGiveTheSampleBySampleFloats)
{
    // The chunked shaper batches its clips over whole chunks: every output
    // must still be the float that one call of `process` per sample gives.
    const auto a = noise (1, 1500, 1.2f, 11)[0];
    const auto b = noise (1, 1500, 0.9f, 12)[0];
    auto same = [] (float x, float y) { return bitsOf (x) == bitsOf (y); };

    for (float amount : { 0.0f, 0.4f, 1.0f })
    {
        const auto params = FuzzBlockControls::forAmount (amount).params;
        for (int channels : { 1, 2 })
            // Below eight, one group of lanes past whole runs of 32, and several.
            for (int chunk : { 1, 7, 40, 57, FuzzShape2x::maxChunk })
            {
                FuzzShape2x single, chunked;
                single.prepare (48000.0);
                chunked.prepare (48000.0);
                std::vector<float> x[2] = { a, b };
                std::vector<float> bias (a.size());
                for (size_t n = 0; n < a.size(); ++n)
                    bias[n] = -0.07f * std::fabs (a[n]);

                for (size_t start = 0; start < a.size(); start += (size_t) chunk)
                {
                    const int count = std::min (chunk, (int) (a.size() - start));
                    float* ptrs[2] = { x[0].data() + start, x[1].data() + start };
                    chunked.processChunk (ptrs, channels, bias.data() + start, count, params);
                }
                for (size_t n = 0; n < a.size(); ++n)
                    for (int c = 0; c < channels; ++c)
                    {
                        const float expected = single.process (c, c == 0 ? a[n] : b[n], bias[n], params);
                        ASSERT_TRUE (same (x[c][n], expected)) << amount << ", " << channels << " channels, chunk "
                                                               << chunk << ", channel " << c << " at " << n;
                    }
            }

        std::vector<float> s (a.begin(), a.begin() + 300);
        FuzzShape2x::curveInPlace (s.data(), (int) s.size(), -0.02f, params);
        for (size_t n = 0; n < s.size(); ++n)
            ASSERT_TRUE (same (s[n], FuzzShape2x::curve (a[n], -0.02f, params))) << amount << " at " << n;
    }
}

TEST (FuzzClip, LanesGiveTheScalarFloats)
{
    // Both knees, one to four arrays, lengths around the groups of lanes,
    // and scales where few, half or most elements pass the knee (the tangents
    // gathered or taken in all lanes); NaN and infinities pass too. The
    // floats past n, up to the next multiple of eight (loud ones, past the
    // knee), must come back as they were.
    auto same = [] (float x, float y) { return bitsOf (x) == bitsOf (y); };
    const auto source = noise (4, 512 + 8, 1.0f, 21);
    const kneeclip::Symmetric symmetric { 0.88f, 0.1f };
    const kneeclip::Asymmetric asymmetric { 0.7f, 0.45f };
    for (float scale : { 0.9f, 1.2f, 4.0f })
        for (int arrays : { 1, 2, 4 })
            for (int n : { 1, 3, 4, 7, 8, 13, 37, 128, 256 })
            {
                if (((n + 7) & ~7) * arrays > 4 * FuzzShape2x::maxChunk)
                    continue;
                const size_t padded = (size_t) ((n + 7) & ~7);
                std::vector<float> in[4];
                for (int a = 0; a < 4; ++a)
                {
                    in[a].assign (source[(size_t) a].begin(), source[(size_t) a].begin() + (std::ptrdiff_t) padded);
                    for (size_t i = 0; i < padded; ++i)
                        in[a][i] *= i < (size_t) n ? scale : 10.0f;
                }
                in[0][0] = n > 4 ? std::nanf ("") : in[0][0];
                in[1][(size_t) n - 1] = n > 4 ? -INFINITY : in[1][(size_t) n - 1];

                std::vector<float> sym[4] = { in[0], in[1], in[2], in[3] }, asym[4] = { in[0], in[1], in[2], in[3] };
                float* symPtrs[4] = { sym[0].data(), sym[1].data(), sym[2].data(), sym[3].data() };
                float* asymPtrs[4] = { asym[0].data(), asym[1].data(), asym[2].data(), asym[3].data() };
                kneeClipInLanes (symPtrs, arrays, n, symmetric);
                kneeClipInLanes (asymPtrs, arrays, n, asymmetric);
                for (int a = 0; a < arrays; ++a)
                    for (size_t i = 0; i < padded; ++i)
                    {
                        const float x = in[a][i];
                        const bool element = i < (size_t) n;
                        ASSERT_TRUE (same (sym[a][i], element ? kneeClip (x, 0.88f, 0.1f) : x))
                            << scale << ", " << arrays << " arrays of " << n << ", at " << a << "/" << i;
                        ASSERT_TRUE (same (asym[a][i], element ? kneeClipAsymmetric (x, 0.7f, 0.45f) : x))
                            << scale << ", " << arrays << " arrays of " << n << ", at " << a << "/" << i;
                    }
            }
}

TEST (FuzzClip, MixedInLanesGivesTheClipThenTheScalarMix)
{
    // The output clip with the mix on its second pass: each output must be
    // the scalar clip blended as the stage's ramp blends it, for lengths
    // around the groups of lanes, quiet (no element past the knee) and loud;
    // the output past n must stay as it was.
    auto same = [] (float x, float y) { return bitsOf (x) == bitsOf (y); };
    const auto source = noise (4, 128, 1.0f, 31);
    const kneeclip::Symmetric knee { 0.88f, 0.1f };
    const FuzzMixRamp ramp { 0.25f, 0.01f, 5 };
    for (float scale : { 0.5f, 2.0f })
        for (int n : { 1, 3, 4, 7, 8, 13, 37, 120 })
        {
            const size_t padded = (size_t) ((n + 7) & ~7);
            std::vector<float> wet[2], dry[2], out[2];
            for (int c = 0; c < 2; ++c)
            {
                wet[c].assign (source[(size_t) c].begin(), source[(size_t) c].begin() + (std::ptrdiff_t) padded);
                for (auto& x : wet[c])
                    x *= scale;
                dry[c].assign (source[(size_t) c + 2].begin(), source[(size_t) c + 2].begin() + n);
                out[c].assign (padded, 7.0f);
            }
            const std::vector<float> in[2] = { wet[0], wet[1] };
            float* wetPtrs[2] = { wet[0].data(), wet[1].data() };
            const float* dryPtrs[2] = { dry[0].data(), dry[1].data() };
            float* outPtrs[2] = { out[0].data(), out[1].data() };
            kneeClipAndMixInLanes<2> (wetPtrs, dryPtrs, outPtrs, n, knee, ramp);
            for (int c = 0; c < 2; ++c)
                for (size_t i = 0; i < padded; ++i)
                {
                    const float m = ramp.start + (float) (ramp.firstIndex + (int) i) * ramp.step;
                    const float d = i < (size_t) n ? dry[c][i] : 0.0f;
                    const float expected = i < (size_t) n ? d + m * (kneeClip (in[c][i], 0.88f, 0.1f) - d) : 7.0f;
                    ASSERT_TRUE (same (out[c][i], expected)) << scale << ", " << n << " frames, at " << c << "/" << i;
                }
        }
}

TEST (FuzzStage, AtZeroIsAnExact48SampleDelay)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        FuzzRig stage (rate);
        const auto input = noise (2, 3000, 0.9f, 3);
        auto output = input;
        // Block sizes that do not divide the ring length.
        stage.run (output, 37);
        for (int c = 0; c < 2; ++c)
            for (int n = 0; n < 3000; ++n)
                ASSERT_EQ (output[(size_t) c][(size_t) n], delayed (input[(size_t) c], n, 48))
                    << rate << " Hz, channel " << c << ", sample " << n;
    }
}

TEST (FuzzBlockControls, TableAtThreeAmounts)
{
    struct Row
    {
        float f;
        float d, drive, stageGain, pos1, neg1, pos2, neg2, compensation, cutoff, mixTarget;
    };
    const Row rows[] = {
        { 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 20000.0f, 0.0f },
        { 40.0f * 0.01f, 0.5771f, 2.531f, 2.226f, 0.6703f, 0.5156f, 0.5456f, 0.4197f, 0.5349f, 8706.0f, 1.0f },
        { 1.0f, 1.0f, 5.0f, 4.0f, 0.5f, 0.3f, 0.35f, 0.21f, 0.8629f, 2500.0f, 1.0f },
    };

    // Half a unit in the fourth significant digit.
    auto near = [] (float actual, float expected, const char* what, float f) {
        const double tolerance = expected == 0.0f ? 5e-5 : 0.5 * std::pow (10.0, std::floor (std::log10 (std::fabs (expected))) - 3.0);
        EXPECT_NEAR (actual, expected, tolerance) << what << " at f = " << f;
    };

    for (const auto& r : rows)
    {
        const auto c = FuzzBlockControls::forAmount (r.f);
        near (c.d, r.d, "d", r.f);
        near (c.params.drive, r.drive, "drive", r.f);
        near (c.params.stageGain, r.stageGain, "stageGain", r.f);
        near (c.params.posThreshold1, r.pos1, "posThreshold1", r.f);
        near (c.params.negThreshold1, r.neg1, "negThreshold1", r.f);
        near (c.params.posThreshold2, r.pos2, "posThreshold2", r.f);
        near (c.params.negThreshold2, r.neg2, "negThreshold2", r.f);
        near (c.params.compensation, r.compensation, "compensation", r.f);
        near (c.toneCutoff, r.cutoff, "tone cutoff", r.f);
        near (c.mixTarget, r.mixTarget, "mix target", r.f);
        EXPECT_LE (c.biasScale, 0.0f);
        EXPECT_NEAR (c.biasScale, -0.07f * r.d, 5e-6f);
    }

    // At amount 0 the shaper is exactly neutral inside ±1.
    const auto zero = FuzzBlockControls::forAmount (0.0f);
    for (float v : { zero.params.drive, zero.params.stageGain, zero.params.posThreshold1, zero.params.negThreshold1,
                     zero.params.posThreshold2, zero.params.negThreshold2, zero.params.compensation })
        EXPECT_EQ (v, 1.0f);
}

TEST (FuzzBlockControls, CompensationHoldsPeakAndLoudness)
{
    for (int step = 0; step <= 20; ++step)
    {
        const float f = (float) step * 0.05f;
        const auto c = FuzzBlockControls::forAmount (f);
        const float bias = 0.5f * c.biasScale;
        auto out = [&] (float s) { return (double) c.params.compensation * FuzzShape2x::curve (s, bias, c.params); };

        double peak = 0.0;
        for (int i = 0; i <= 2048; ++i)
            peak = std::max (peak, std::fabs (out ((float) (-1.0 + i / 1024.0))));

        double wet = 0.0, dry = 0.0;
        for (int i = 0; i < 4096; ++i)
        {
            const auto s = (float) (0.5 * std::sin (2.0 * pi * i / 4096.0));
            wet += out (s) * out (s);
            dry += (double) s * s;
        }
        const double loudness = std::sqrt (wet / dry);

        const double peakLimit = 1.0 - 0.14 * c.d;
        EXPECT_LE (peak, peakLimit * (1.0 + 1e-6)) << f;
        EXPECT_LE (loudness, 1.0 + 1e-3) << f;
        // One of the two limits is what sets the gain.
        EXPECT_TRUE (std::fabs (peak / peakLimit - 1.0) < 1e-5 || std::fabs (loudness - 1.0) < 1e-3) << f;
    }
}

TEST (FuzzStage, ToneCutoffFollowsTheAmountWithinTheRate)
{
    struct Case
    {
        double rate;
        float amount;
        double expectedHz;
    };
    const Case cases[] = { { 32000.0, 0.0f, 15200.0 }, { 44100.0, 0.0f, 20000.0 }, { 48000.0, 0.0f, 20000.0 }, { 44100.0, 40.0f * 0.01f, 8706.0 }, { 44100.0, 1.0f, 2500.0 } };

    for (const auto& k : cases)
    {
        FuzzRig stage (k.rate);
        stage.p().fuzzAmount.setCurrentAndTargetValue (k.amount);
        Signal block (2, std::vector<float> (16, 0.0f));
        stage.run (block, 16);

        // A section of quality 0.707 passes 1/k at its cutoff.
        SvfLowpass filter = stage.p().toneCoefficients;
        filter.s1 = filter.s2 = 0.0f;
        const double gain = sineGain (filter, k.expectedHz, k.rate, (int) k.rate / 10, (int) k.rate);
        EXPECT_NEAR (gain, 1.0 / 1.41442716, 2e-3) << k.rate << " Hz, amount " << k.amount;
    }
}

TEST (FuzzCurve, ClipsTheNegativeSideEarlierAndHarder)
{
    for (float f : { 0.01f, 0.1f, 0.4f, 0.7f, 1.0f })
    {
        const auto c = FuzzBlockControls::forAmount (f);
        const auto& p = c.params;
        // The second clip's negative threshold is the first one the negative half reaches.
        const float knee = p.negThreshold2 / (p.drive * p.stageGain);
        for (int i = 1; i <= 4000; ++i)
        {
            const float x = (float) i * 0.0005f;
            const float pos = FuzzShape2x::curve (x, 0.0f, p);
            const float neg = FuzzShape2x::curve (-x, 0.0f, p);
            ASSERT_GT (pos, 0.0f);
            ASSERT_LT (neg, 0.0f);
            ASSERT_LE (-neg, pos) << "f " << f << ", x " << x;
            if (x >= 1.01f * knee)
            {
                ASSERT_LT (-neg, pos) << "f " << f << ", x " << x;
            }
            else if (x < knee)
            {
                ASSERT_EQ (-neg, pos) << "f " << f << ", x " << x;
            }
        }
    }

    const auto p0 = FuzzBlockControls::forAmount (0.0f).params;
    for (int i = 0; i <= 4000; ++i)
    {
        const float x = (float) i * 0.001f;
        ASSERT_EQ (FuzzShape2x::curve (-x, 0.0f, p0), -FuzzShape2x::curve (x, 0.0f, p0)) << x;
    }
}

TEST (FuzzEnvelope, AttacksAtOnceHolds25msReleases200ms)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        FuzzRig stage (rate);
        PeakHold env = stage.p().fuzzEnv;
        EXPECT_NEAR (env.holdSamples, 0.025 * rate, 1.0);

        EXPECT_EQ (env.process (0.3f), 0.3f);
        EXPECT_EQ (env.process (0.6f), 0.6f); // immediate attack
        for (int n = 0; n < 100; ++n)
            env.process (0.2f);
        EXPECT_EQ (env.process (0.6f), 0.6f); // an equal peak restarts the hold

        int held = 0;
        while (env.process (0.1f) == 0.6f)
            ++held;
        EXPECT_EQ (held, env.holdSamples) << rate;

        int decay = 1; // the sample that ended the hold was the first decay step
        while (env.value > 0.6f / (float) std::exp (1.0))
        {
            env.process (0.0f);
            ++decay;
        }
        // The count follows the time constant of the float coefficient to a
        // sample; that coefficient sits within half an ulp below 1 of
        // exp(−1/τ), which moves τ = 0.2·fs by up to τ²·2^−25 (11 samples at 96 kHz).
        const double tau = 0.2 * rate;
        EXPECT_NEAR (decay, -1.0 / std::log ((double) env.release), 1.0) << rate;
        EXPECT_NEAR (decay, tau, 1.5 + tau * tau * 0x1p-25) << rate;
    }
}

TEST (FuzzEnvelope, FollowsChannelZeroAloneOrTheLargerOfTwo)
{
    struct Case
    {
        int numChannels;
        float left, right, expected;
    };
    const Case cases[] = { { 1, 0.3f, 0.7f, 0.3f }, { 2, 0.3f, 0.7f, 0.7f }, { 2, -0.7f, 0.3f, 0.7f }, { 1, -0.25f, 0.9f, 0.25f } };

    for (const auto& k : cases)
    {
        FuzzRig stage;
        Signal block { std::vector<float> (64, 0.0f), std::vector<float> (64, 0.0f) };
        block[0][10] = k.left;
        block[1][10] = k.right;
        float* channels[2] = { block[0].data(), block[1].data() };
        stage.fuzz.process (channels, k.numChannels, 64);
        EXPECT_EQ (stage.p().fuzzEnv.value, k.expected) << k.numChannels << " channels";
        if (k.numChannels == 1)
        {
            EXPECT_EQ (block[1][10], k.right) << "channel 1 is not the stage's";
        }
    }
}

TEST (FuzzMix, FullyWetFromAmount008)
{
    const auto input = noise (2, 48 * 20, 0.6f, 11);

    for (float amount : { 0.02f, 0.05f, 0.079f, 0.08f, 0.3f, 1.0f })
    {
        FuzzRig a, b;
        a.p().fuzzAmount.setCurrentAndTargetValue (amount);
        b.p().fuzzAmount.setCurrentAndTargetValue (amount);
        Signal head (2), tail (2);
        for (size_t c = 0; c < 2; ++c)
        {
            head[c].assign (input[c].begin(), input[c].end() - 48);
            tail[c].assign (input[c].end() - 48, input[c].end());
        }
        auto headA = head, headB = head;
        a.run (headA, 48);
        b.run (headB, 48);

        // The last block reads its whole dry signal from the ring: change it in one copy only.
        for (auto& ring : b.p().fuzzDry)
            for (auto& v : ring)
                v = 0.75f - v;

        auto tailA = tail, tailB = tail;
        a.run (tailA, 48);
        b.run (tailB, 48);

        // The outputs differ by the dry share times the change of the dry signal.
        double drySharePeak = 0.0, largest = 0.0;
        for (size_t c = 0; c < 2; ++c)
            for (size_t n = 0; n < 48; ++n)
            {
                const float dry = head[c][head[c].size() - 48 + n];
                drySharePeak = std::max (drySharePeak, (double) std::fabs ((0.75f - dry) - dry));
                largest = std::max (largest, (double) std::fabs (tailA[c][n] - tailB[c][n]));
            }

        const double dryShare = 1.0 - std::min (1.0, amount / 0.08);
        // At a mix of 1, dry + 1·(y − dry) rounds back to y within an ulp.
        EXPECT_NEAR (largest, dryShare * drySharePeak, 1e-6 + 1e-3 * dryShare) << amount;
    }
}

TEST (FuzzMix, OneSampleBlockUsesTheNewTarget)
{
    const auto input = noise (2, 1001, 0.6f, 5);

    for (float previous : { 0.0f, 0.04f })
    {
        FuzzRig a, b;
        for (auto* s : { &a, &b })
            s->p().fuzzAmount.setCurrentAndTargetValue (previous);

        Signal head (2), last (2);
        for (size_t c = 0; c < 2; ++c)
        {
            head[c].assign (input[c].begin(), input[c].end() - 1);
            last[c].assign (input[c].end() - 1, input[c].end());
        }
        auto headA = head, headB = head;
        a.run (headA, 100);
        b.run (headB, 100);
        ASSERT_EQ (a.p().fuzzMix, FuzzBlockControls::forAmount (previous).mixTarget);

        for (auto* s : { &a, &b })
            s->p().fuzzAmount.setTargetValue (1.0f);

        // b starts this block already at its target, so its mix is the target exactly.
        auto ramp = b.p().fuzzAmount;
        const float target = FuzzBlockControls::forAmount (ramp.getNextValue()).mixTarget;
        ASSERT_NE (target, a.p().fuzzMix);
        b.p().fuzzMix = target;

        auto lastA = last, lastB = last;
        a.run (lastA, 1);
        b.run (lastB, 1);
        for (size_t c = 0; c < 2; ++c)
        {
            EXPECT_LE (ulpDistance (lastA[c][0], lastB[c][0]), 1) << previous << ", channel " << c;
            EXPECT_NE (lastA[c][0], input[c][1000 - 48]) << "the mix moved away from the dry signal";
        }
        EXPECT_EQ (a.p().fuzzMix, target);
    }
}

TEST (FuzzMix, FadesFromTheDelayedDryIntoTheFuzzAfterPreparation)
{
    FuzzRig stage;
    const auto input = makeSignal (2, 16 * 40, [] (int c, int n) { return 0.5f * (float) std::sin (2.0 * pi * (220.0 + 110.0 * c) * n / 44100.0); });
    auto output = input;

    std::vector<float> mixes, deviations;
    for (int start = 0; start < 16 * 40; start += 16)
    {
        stage.p().fuzzAmount.setTargetValue (1.0f);
        float* channels[2] = { output[0].data() + start, output[1].data() + start };
        stage.fuzz.process (channels, 2, 16);
        float deviation = 0.0f;
        for (int c = 0; c < 2; ++c)
            for (int n = start; n < start + 16; ++n)
                deviation = std::max (deviation, std::fabs (output[(size_t) c][(size_t) n] - delayed (input[(size_t) c], n, 48)));
        mixes.push_back (stage.p().fuzzMix);
        deviations.push_back (deviation);
    }

    // The first block is almost dry; the wet share grows block by block until it is 1.
    EXPECT_LT (mixes[0], 0.01f);
    EXPECT_LT (deviations[0], 0.015f);
    size_t wetFrom = 0;
    while (mixes[wetFrom] < 1.0f)
    {
        ASSERT_LT (mixes[wetFrom], mixes[wetFrom + 1]);
        // |y − dry| ≤ 0.98 + 0.5, scaled by the largest mix of the block.
        EXPECT_LE (deviations[wetFrom], mixes[wetFrom] * 1.48f) << wetFrom;
        ++wetFrom;
    }
    // Fully wet once the block amount reaches 0.08: block k takes step 16k + 1 of 1323.
    EXPECT_EQ (wetFrom, (size_t) 7);
    float lateDeviation = 0.0f;
    for (size_t k = wetFrom + 4; k < deviations.size(); ++k)
        lateDeviation = std::max (lateDeviation, deviations[k]);
    EXPECT_GT (lateDeviation, 0.1f);
}

TEST (FuzzMix, KnobMovesReachTheStageInBlockSizedSteps)
{
    // At 5 % the mix stays below 1, so the mix a block ends on shows the block's amount.
    for (float knob : { 5.0f, 100.0f })
    {
        ProcessorHarness h;
        h.prepare (44100.0);
        h.setKnobs (0.0f, knob, 0.0f, 0.0f);
        const float fraction = h.knobPercent (murkmoor::knob::fuzz) * 0.01f;

        juce::SmoothedValue<float> ramp;
        ramp.reset (44100.0, 0.03);
        ramp.setCurrentAndTargetValue (0.0f);

        const int sizes[] = { 1, 37, 128, 5, 300, 64, 1000, 17, 256 };
        int done = 0;
        bool wet = false;
        for (int round = 0; round < 2; ++round)
            for (int size : sizes)
            {
                h.processBlock (noise (2, size, 0.5f, (juce::int64) done));
                done += size;

                ramp.setTargetValue (std::min (1.0f, fraction));
                const float amount = ramp.getNextValue();
                ramp.skip (size - 1);

                EXPECT_EQ (probe (ProcessorProbe (h.processor).fuzzStage).fuzzMix, std::clamp (amount / 0.08f, 0.0f, 1.0f)) << "after " << done;
                EXPECT_EQ (probe (ProcessorProbe (h.processor).fuzzStage).fuzzAmount.getCurrentValue(), ramp.getCurrentValue()) << "after " << done;
                if (! wet && amount >= 0.08f)
                {
                    wet = true;
                    EXPECT_EQ (probe (ProcessorProbe (h.processor).fuzzStage).fuzzMix, 1.0f);
                }
            }
        EXPECT_EQ (probe (ProcessorProbe (h.processor).fuzzStage).fuzzAmount.getCurrentValue(), std::min (1.0f, fraction)) << "the 30 ms ramp is over";
    }
}

TEST (FuzzStage, WetOutputStaysUnderTheLimiterCeiling)
{
    // A slow square wave: the DC blocker after the shaper overshoots on every
    // edge, towards twice the clipped level, which only the limiter holds.
    for (float amount : { 0.08f, 0.4f, 1.0f })
    {
        FuzzRig stage;
        stage.p().fuzzAmount.setCurrentAndTargetValue (amount);
        auto signal = makeSignal (2, 16384, [] (int c, int n) { return ((n / (1000 + 300 * c)) % 2 == 0 ? 1.0f : -1.0f); });
        stage.run (signal, 512);

        float peak = 0.0f;
        for (const auto& channel : signal)
            for (float v : channel)
                peak = std::max (peak, std::fabs (v));
        EXPECT_LE (peak, 0.98f) << amount;
        EXPECT_GT (peak, 0.9f) << amount;
    }
}

TEST (FuzzStage, SilenceGivesExactSilence)
{
    for (float amount : { 0.0f, 0.04f, 0.4f, 1.0f })
    {
        FuzzRig stage;
        Signal block (2, std::vector<float> (4096, 0.0f));
        stage.run (block, 128, [&] { stage.p().fuzzAmount.setTargetValue (amount); });
        for (const auto& channel : block)
            for (float v : channel)
                ASSERT_EQ (v, 0.0f) << amount;
    }
}

TEST (FuzzStage, WithoutChannelsTheEnvelopeDecaysAndTheDryIndexRuns)
{
    FuzzRig stage;
    auto p = stage.p();
    p.fuzzEnv.value = 0.5f;
    p.fuzzEnv.counter = 40;
    p.fuzzDryPos = 47;
    p.fuzzAmount.setTargetValue (0.5f);
    auto ramp = p.fuzzAmount;
    const float amount = ramp.getNextValue();

    stage.fuzz.process (nullptr, 0, 100);

    float expected = 0.5f;
    for (int n = 0; n < 60; ++n)
        expected *= p.fuzzEnv.release;
    EXPECT_EQ (p.fuzzEnv.value, expected);
    EXPECT_EQ (p.fuzzEnv.counter, 0);
    EXPECT_EQ (p.fuzzDryPos, (47 + 100) % 49);
    EXPECT_EQ (p.fuzzMix, FuzzBlockControls::forAmount (amount).mixTarget);
    EXPECT_NEAR (p.fuzzAmount.getCurrentValue(), 0.5f * 100.0f / 1323.0f, 1e-6f);

    // No audio state moved.
    for (int pos : probe (p.shaper).upPos)
        EXPECT_EQ (pos, 0);
    for (const auto& section : p.toneStates)
        for (int lane = 0; lane < 4; ++lane)
            EXPECT_EQ (section.s1[lane], 0.0f);
}

TEST (FuzzStage, AMonoBlockLeavesChannelOnesFiltersAlone)
{
    // The tone sections and DC blockers of both channels run side by side in
    // lanes; a block with channel 0 alone must not move channel 1's states.
    FuzzRig stage;
    stage.p().fuzzAmount.setCurrentAndTargetValue (0.6f);
    auto stereo = noise (2, 300, 0.9f, 31);
    stage.run (stereo, 100);

    const auto tone = stage.p().toneStates;
    const auto dc = stage.p().fuzzDc;
    auto mono = noise (1, 300, 0.9f, 32);
    stage.run (mono, 100);

    for (size_t section = 0; section < tone.size(); ++section)
    {
        EXPECT_EQ (bitsOf (stage.p().toneStates[section].s1[1]), bitsOf (tone[section].s1[1])) << section;
        EXPECT_EQ (bitsOf (stage.p().toneStates[section].s2[1]), bitsOf (tone[section].s2[1])) << section;
        EXPECT_NE (bitsOf (stage.p().toneStates[section].s1[0]), bitsOf (tone[section].s1[0])) << section;
    }
    EXPECT_EQ (bitsOf (stage.p().fuzzDc.x1[1]), bitsOf (dc.x1[1]));
    EXPECT_EQ (bitsOf (stage.p().fuzzDc.y1[1]), bitsOf (dc.y1[1]));
    EXPECT_NE (bitsOf (stage.p().fuzzDc.y1[0]), bitsOf (dc.y1[0]));
}
