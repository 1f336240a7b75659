/*
 * Checks the Layers stage on its own and then inside the whole processor, from its prepared sizes
 * to its sound and its random draws. Typically a test gets a freshly prepared stage, sets an
 * amount after that (preparation puts it back to 0), feeds sines or noise, and judges the output
 * or the internal state read through probe. Many comparisons are exact float equalities between
 * two stages, so they hold only while both take the same steps in the same order. The generator
 * state ties the tests together: equal seeds mean equal draws, and counting the steps between two
 * seeds tells how many draws a run made.
 */
#include "ProcessorHarness.h"
#include "StageProbes.h"
#include "dsp/Layers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

using namespace testing_support;

namespace
{
    constexpr double rate = 44100.0;

    // The channel index is ignored, so both channels carry the same sine, at a peak of 0.5.
    Signal sine (int numChannels, int numSamples, double freq, double fs = rate)
    {
        return makeSignal (numChannels, numSamples, [=] (int, int n) { return (float) (0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * freq * n / fs)); });
    }

    // How many draws lead the generator from `from` to `to`.
    int drawsBetween (std::uint64_t from, std::uint64_t to)
    {
        // The test for equality comes before the draw, so equal states count as 0. `from` is a
        // copy, so walking it leaves the caller's seed alone. The limit keeps a state that never
        // turns up from looping forever; the -1 it gives cannot equal the positive counts the
        // tests expect.
        for (int count = 0; count < 1000000; ++count)
        {
            if (from == to)
                return count;
            nextRandom (from);
        }
        return -1;
    }

    // Steady-state gain of a copy of `filter` for a sine at `freq`.
    double gainAt (SvfLowpass filter, double freq, double fs) { return sineGain (filter, freq, fs, 4000, (int) fs); }

    // An energy ratio in decibels.
    double energyRatioDb (double ratio) { return 10.0 * std::log10 (ratio); }

    // Compares the generator, the write position, the taps and the unison voices, and leaves out
    // the amount, the filters and the delay buffers. That lets callers compare stages running at
    // different amounts; those who also want equal buffers check them separately.
    void expectSameState (const Layers& a, const Layers& b)
    {
        EXPECT_EQ (probe (a).seed, probe (b).seed);
        EXPECT_EQ (probe (a).writeIndex, probe (b).writeIndex);
        for (int t = 0; t < 4; ++t)
        {
            EXPECT_EQ (probe (a).tapPhase[t], probe (b).tapPhase[t]);
            EXPECT_EQ (probe (a).tapOffset[t], probe (b).tapOffset[t]);
        }
        for (int c = 0; c < 2; ++c)
            for (int v = 0; v < 3; ++v)
            {
                EXPECT_EQ (probe (a).unisonPhase[c][v], probe (b).unisonPhase[c][v]);
                EXPECT_EQ (probe (a).unisonDrift[c][v], probe (b).unisonDrift[c][v]);
                EXPECT_EQ (probe (a).unisonTarget[c][v], probe (b).unisonTarget[c][v]);
                EXPECT_EQ (probe (a).unisonCounter[c][v], probe (b).unisonCounter[c][v]);
            }
    }
}

TEST (LayersPreparation, SizesFollowTheRate)
{
    struct Case
    {
        double fs;
        int sweepDown, sweepUp, length, hold;
    };
    // The sweeps are 110 ms and 75 ms and the hold is 70 ms: at 44100 Hz that is 4851, 3307.5
    // rounded to 3308, and 3087 samples. At 2000 Hz the sweeps would be 220 and 150 samples, so
    // the floor of 256 applies to both, while the hold has no such floor and goes down to 140 and
    // 70.
    const Case cases[] = { { 44100.0, 4851, 3308, 16384, 3087 }, { 48000.0, 5280, 3600, 16384, 3360 }, { 96000.0, 10560, 7200, 32768, 6720 }, { 2000.0, 256, 256, 1024, 140 }, { 1000.0, 256, 256, 1024, 70 } };
    for (const auto& c : cases)
    {
        const auto layers = prepared<Layers> (c.fs);
        EXPECT_EQ (probe (layers).downPeriod, c.sweepDown) << c.fs;
        EXPECT_EQ (probe (layers).upPeriod, c.sweepUp) << c.fs;
        EXPECT_EQ (probe (layers).bufferLength, c.length) << c.fs;
        // A mask of length - 1 wraps an index only when the length is a power of two, as with
        // 16384 and 16383. A length that is not one would make the masked index skip parts of the
        // buffer.
        EXPECT_EQ (probe (layers).bufferMask, c.length - 1) << c.fs;
        EXPECT_EQ (probe (layers).holdSamples, c.hold) << c.fs;
        for (const auto& buffer : probe (layers).delayBuffer)
        {
            EXPECT_EQ ((int) buffer.size(), c.length) << c.fs;
            EXPECT_TRUE (std::all_of (buffer.begin(), buffer.end(), [] (float x) { return x == 0.0f; }));
        }
    }
}

TEST (LayersPreparation, InputLowpassCornerFollowsNyquistAtLowRates)
{
    // 5 kHz, unless 95 % of Nyquist is lower (below about 10.5 kHz).
    struct Case
    {
        double fs, corner;
    };
    // At 11025 Hz, 95 % of Nyquist is about 5237 Hz, still above 5 kHz, so the corner stays put;
    // at 10000 Hz it is 4750 Hz and takes over.
    const Case cases[] = { { 44100.0, 5000.0 }, { 11025.0, 5000.0 }, { 10000.0, 4750.0 }, { 8000.0, 3800.0 } };
    for (const auto& c : cases)
    {
        const auto layers = prepared<Layers> (c.fs);
        // Bisects for the half-power frequency, relying on a gain that falls as frequency rises: a
        // gain above sqrt (0.5) means the corner lies higher, so `lo` moves up, otherwise `hi`
        // moves down. At 44100 Hz, 24 halvings shrink the range of about 21900 Hz to roughly 0.001
        // Hz, far below the tolerance of 10 Hz.
        double lo = 100.0, hi = 0.499 * c.fs;
        for (int i = 0; i < 24; ++i)
        {
            const double mid = 0.5 * (lo + hi);
            (gainAt (probe (layers).inputLowpassOf (0), mid, c.fs) > std::sqrt (0.5) ? lo : hi) = mid;
        }
        EXPECT_NEAR (lo, c.corner, 0.002 * c.corner) << c.fs;
        EXPECT_NEAR (gainAt (probe (layers).inputLowpassOf (1), c.corner, c.fs), std::sqrt (0.5), 1e-3) << c.fs;
    }
}

TEST (LayersAmount, LayersComeInOneAfterAnother)
{
    struct Case
    {
        float percent, unison, subOctave, octaveUp, loudness;
    };
    // Percentages sit on and between the corners of the gain curves. Unison is percent / 35 up to
    // 1, the sub-octave runs from 20 to 70 % and the octave-up from 40 to 100 %: at 35 % that
    // gives 1, 15 / 50 = 0.3 and 0. A loudness of 0 marks a row whose loudness is not checked.
    const Case cases[] = { { 0.0f, 0.0f, 0.0f, 0.0f, 1.0f }, { 15.0f, 3.0f / 7.0f, 0.0f, 0.0f, 0.977f }, { 20.0f, 4.0f / 7.0f, 0.0f, 0.0f, 0.0f }, { 35.0f, 1.0f, 0.3f, 0.0f, 0.881f }, { 40.0f, 1.0f, 0.4f, 0.0f, 0.0f }, { 70.0f, 1.0f, 1.0f, 0.5f, 0.763f }, { 100.0f, 1.0f, 1.0f, 1.0f, 0.704f } };
    for (const auto& c : cases)
    {
        const auto g = Layers::gainsFor (c.percent * 0.01f);
        EXPECT_NEAR (g.unison, c.unison, 1e-6f) << c.percent;
        EXPECT_NEAR (g.subOctave, c.subOctave, 1e-6f) << c.percent;
        EXPECT_NEAR (g.octaveUp, c.octaveUp, 1e-6f) << c.percent;
        if (c.loudness > 0.0f)
        {
            EXPECT_NEAR (g.loudness, c.loudness, 5e-4f) << c.percent;
        }
    }
}

TEST (LayersAmount, LoudnessFactorScalesTheDryPath)
{
    // An impulse after silence: no layer has reached it yet, so the output is
    // the dry impulse times the loudness factor alone.
    const std::pair<float, float> cases[] = { { 15.0f, 0.977f }, { 35.0f, 0.881f }, { 70.0f, 0.763f }, { 100.0f, 0.704f } };
    for (auto [percent, expected] : cases)
    {
        auto layers = prepared<Layers> (rate);
        layers.setAmount (percent * 0.01f);
        // The amount ramps over 50 ms, 2205 frames at this rate, so 3000 silent frames bring it to
        // rest while the delay lines stay at zero. With fewer than 2205 the impulse would meet a
        // gain still on its way.
        for (int n = 0; n < 3000; ++n)
        {
            float frame[2] = { 0.0f, 0.0f };
            layers.processFrame (frame, 2);
        }
        float frame[2] = { 1.0f, 1.0f };
        layers.processFrame (frame, 2);
        EXPECT_NEAR (frame[0], expected, 5e-4f) << percent;
        // The line above checks the factor against the table; this one checks that the audio path
        // applies exactly the value gainsFor returns, which works without a tolerance because the
        // impulse is 1.
        EXPECT_EQ (frame[0], Layers::gainsFor (percent * 0.01f).loudness) << percent;
        EXPECT_EQ (frame[1], frame[0]) << percent;
    }
}

TEST (LayersOnASine, EachLayerSoundsWhereItsAmountSaysAndAtItsPitch)
{
    // A 441 Hz sine: the sub-octave layer shows up around 220.5 Hz, the
    // octave-up layer around 882 Hz; one-second analysis, 1 Hz bins.
    const double f = 441.0;
    // The analysis covers 0.5 s to 1.5 s, which leaves out the 50 ms ramp and the first fill of
    // the delay lines; 1.6 s of input is enough to hold it.
    const auto input = sine (2, (int) (1.6 * rate), f);
    struct Case
    {
        float percent;
        bool subOctave, octaveUp;
    };
    const Case cases[] = { { 15.0f, false, false }, { 35.0f, true, false }, { 70.0f, true, true }, { 100.0f, true, true } };

    for (const auto& c : cases)
    {
        auto layers = prepared<Layers> (rate);
        layers.setAmount (c.percent * 0.01f);
        const auto out = run (layers, input, 2);
        for (int ch = 0; ch < 2; ++ch)
        {
            const auto& y = out[(size_t) ch];
            const int start = (int) (0.5 * rate), length = (int) rate;
            // The three bands, 411 to 471 Hz, 190.5 to 250.5 Hz and 842 to 922 Hz, do not overlap,
            // so energy spread around one pitch is not counted for another.
            const double fundamental = bandEnergy (y, start, length, rate, f - 30.0, f + 30.0);
            const double sub = bandEnergy (y, start, length, rate, f / 2.0 - 30.0, f / 2.0 + 30.0);
            const double up = bandEnergy (y, start, length, rate, 2.0 * f - 40.0, 2.0 * f + 40.0);

            // The limits lie 40 dB apart: a sounding layer must hold over 1/100 of the
            // fundamental's energy, a silent one under 1/1,000,000. A layer leaking in faintly
            // therefore fails too.
            if (c.subOctave)
            {
                EXPECT_GT (energyRatioDb (sub / fundamental), -20.0) << c.percent << " % ch " << ch;
            }
            else
            {
                EXPECT_LT (energyRatioDb (sub / fundamental), -60.0) << c.percent << " % ch " << ch;
            }

            if (c.octaveUp)
            {
                EXPECT_GT (energyRatioDb (up / fundamental), -20.0) << c.percent << " % ch " << ch;
            }
            else
            {
                EXPECT_LT (energyRatioDb (up / fundamental), -60.0) << c.percent << " % ch " << ch;
            }
        }
    }
}

TEST (LayersOnASine, UnisonIsASlowChorusAroundTheFundamental)
{
    // At 15 % only the unison voices sound: short delays of the input that
    // drift slowly, so the level at the fundamental wobbles over hundreds of
    // milliseconds while the energy stays around it.
    const double f = 441.0; // 100 samples per period
    const auto input = sine (2, (int) (6.5 * rate), f);
    auto layers = prepared<Layers> (rate);
    layers.setAmount (0.15f);
    const auto out = run (layers, input, 2);

    for (int ch = 0; ch < 2; ++ch)
    {
        const auto& y = out[(size_t) ch];

        const int start = (int) (0.5 * rate), length = (int) rate;
        double total = 0.0;
        for (int n = 0; n < length; ++n)
        {
            // A Hann weight, squared because energies are summed. A real signal splits its energy
            // evenly between positive and negative frequencies, hence the factor of half the
            // length below. The ratio means something only while this window and scale match those
            // of bandEnergy.
            const double w = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * n / length);
            total += w * w * (double) y[(size_t) (start + n)] * y[(size_t) (start + n)];
        }
        total *= 0.5 * length; // Parseval: the energy of the positive-frequency bins
        EXPECT_GT (bandEnergy (y, start, length, rate, f - 30.0, f + 30.0) / total, 0.99) << ch;

        // Level in 10-period windows (about 23 ms) over six seconds.
        std::vector<double> level;
        // Each window holds a whole number of periods (1000 samples at 100 per period), so a
        // steady sine would give the same level in every one and any change comes from the voices.
        for (int w = start; w + 1000 <= (int) y.size(); w += 1000)
        {
            double sum = 0.0;
            for (int n = w; n < w + 1000; ++n)
                sum += (double) y[(size_t) n] * y[(size_t) n];
            level.push_back (std::sqrt (sum / 1000.0));
        }
        const auto [lowest, highest] = std::minmax_element (level.begin(), level.end());
        EXPECT_GT ((*highest - *lowest) / *highest, 0.1) << ch; // it does wobble

        // And slowly: neighbouring windows are strongly correlated (a wobble at
        // 3 Hz would give about 0.9, one at 10 Hz about 0.1).
        double mean = 0.0;
        for (double l : level)
            mean += l / (double) level.size();
        // The ratio lag1 / lag0 is the correlation of each window's level with the one before. For
        // a sinusoidal wobble it is about the cosine of the phase passed in one window of 22.7 ms:
        // at 3 Hz, cos (2 pi * 3 * 0.0227) = 0.91.
        double lag0 = 0.0, lag1 = 0.0;
        for (size_t i = 0; i < level.size(); ++i)
        {
            lag0 += (level[i] - mean) * (level[i] - mean);
            if (i > 0)
                lag1 += (level[i] - mean) * (level[i - 1] - mean);
        }
        EXPECT_GT (lag1 / lag0, 0.9) << ch;
    }
}

TEST (LayersAmount, AtZeroPassesTheInputExactlyWhileTheStateRuns)
{
    // Long enough for several hold periods and octave-up cycles.
    const auto input = noise (2, 11000, 0.5f, 7);
    // This stage never gets a setAmount, so it stays at the 0 that preparation leaves.
    auto still = prepared<Layers> (rate);
    auto moving = prepared<Layers> (rate);
    moving.setAmount (0.6f);

    const auto out = run (still, input, 2);
    run (moving, input, 2);

    EXPECT_EQ (out, input);
    // Shows that the idle-sounding stage did draw; without it, two stages that both stood still
    // would pass the comparison below.
    EXPECT_NE (probe (still).seed, 60607u);
    // Draws, phases and the conditioned buffers do not depend on the amount.
    expectSameState (still, moving);
    EXPECT_EQ (probe (still).delayBuffer, probe (moving).delayBuffer);
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ (probe (still).outputDc.x1[c], input[(size_t) c].back()); // the blocker sees the dry sum
}

TEST (LayersAmount, SwitchesToTheUntouchedInputWhenTheRampReachesZero)
{
    const auto input = noise (2, 6000, 0.5f, 7);
    auto layers = prepared<Layers> (rate);
    layers.setAmount (0.5f);

    int n = 0;
    for (; n < 3000; ++n)
    {
        float frame[2] = { input[0][(size_t) n], input[1][(size_t) n] };
        layers.processFrame (frame, 2);
    }

    layers.setAmount (0.0f);
    // The ramp has 2205 steps and the first frame after setAmount already takes one, so `step`
    // counts from 1: frames 1 to 2204 must differ from the input and frame 2205 must equal it. The
    // 3000 frames before let the rise to 0.5 finish first.
    const int rampSteps = (int) std::floor (0.05 * rate);
    for (int step = 1; n < 6000; ++n, ++step)
    {
        float frame[2] = { input[0][(size_t) n], input[1][(size_t) n] };
        layers.processFrame (frame, 2);
        if (step < rampSteps)
        {
            ASSERT_NE (frame[0], input[0][(size_t) n]) << step;
        }
        else
        {
            ASSERT_EQ (frame[0], input[0][(size_t) n]) << step;
        }
    }
}

TEST (LayersAmount, ABlockGivesWhatItsFramesGiveWhileTheAmountGlidesAndRests)
{
    // Ramps of 2205 frames that end inside a chunk, each followed by a rest:
    // a block that takes the rest's gains once per chunk must give what one
    // frame at a time gives.
    const auto input = noise (2, 9000, 0.5f, 23);
    auto block = prepared<Layers> (rate);
    auto frames = prepared<Layers> (rate);
    Signal blockOut = input;

    int n = 0;
    for (const float bleed : { 0.3f, 0.85f, 0.0f })
    {
        block.setAmount (bleed);
        frames.setAmount (bleed);
        const int length = 3000;
        // The block runs in place on its own copy, starting at `n`, before the frame loop below
        // moves `n` on. Each pass covers 2205 ramp frames and 795 at rest, and both stages must
        // get the new amount at the same sample.
        float* channels[2] = { blockOut[0].data() + n, blockOut[1].data() + n };
        block.process (channels, 2, length);
        for (const int end = n + length; n < end; ++n)
        {
            float frame[2] = { input[0][(size_t) n], input[1][(size_t) n] };
            frames.processFrame (frame, 2);
            ASSERT_EQ (frame[0], blockOut[0][(size_t) n]) << n;
            ASSERT_EQ (frame[1], blockOut[1][(size_t) n]) << n;
        }
    }
    expectSameState (block, frames);
}

TEST (LayersLifecycle, SecondPreparationRestartsEverythingButTheRandomSequence)
{
    const auto input = noise (2, 8000, 0.5f, 7);
    auto layers = prepared<Layers> (rate);
    layers.setAmount (1.0f);
    const auto first = run (layers, input, 2);
    const auto seedAfterFirstRun = probe (layers).seed;

    // Preparing again keeps the generator where the first run left it but drops the amount to 0,
    // which is why setAmount is called again before the second run.
    layers.prepare (rate);
    EXPECT_EQ (probe (layers).seed, seedAfterFirstRun);
    EXPECT_NE (probe (layers).seed, 60607u);
    EXPECT_EQ (probe (layers).amount.getCurrentValue(), 0.0f);

    // A fresh stage given the same generator state behaves identically, so
    // everything else was restarted.
    auto fresh = prepared<Layers> (rate);
    // Writes into the fresh stage's own state. It has to happen before any frame runs, or the two
    // would draw different targets.
    probe (fresh).seed = probe (layers).seed;
    expectSameState (layers, fresh);
    EXPECT_EQ (probe (layers).delayBuffer, probe (fresh).delayBuffer);

    layers.setAmount (1.0f);
    fresh.setAmount (1.0f);
    const auto second = run (layers, input, 2);
    // Same input and amount, yet a different sound, because the random sequence went on; the next
    // line shows that the seed accounts for the whole difference.
    EXPECT_NE (second, first);
    EXPECT_EQ (second, run (fresh, input, 2));
}

TEST (LayersChannels, MonoProcessesChannelZeroAndDrawsThreeTargetsPerHold)
{
    const int holds = 4;
    const int frames = holds * probe (prepared<Layers> (rate)).holdSamples;
    const auto input = noise (2, frames, 0.5f, 7);

    std::uint64_t seedAfter[3] {};
    for (int numChannels = 0; numChannels <= 2; ++numChannels)
    {
        auto layers = prepared<Layers> (rate);
        layers.setAmount (0.8f);
        for (int n = 0; n < frames; ++n)
        {
            // Marks the entries of channels that were not announced: processFrame must leave them
            // untouched, and a stage that wrote there would overwrite the 123.
            const float sentinel = 123.0f;
            float frame[2] = { numChannels >= 1 ? input[0][(size_t) n] : sentinel, numChannels >= 2 ? input[1][(size_t) n] : sentinel };
            layers.processFrame (frame, numChannels);
            if (numChannels < 2)
            {
                ASSERT_EQ (frame[1], sentinel);
            }
            if (numChannels < 1)
            {
                ASSERT_EQ (frame[0], sentinel);
            }
        }
        seedAfter[numChannels] = probe (layers).seed;
        if (numChannels < 2)
        {
            EXPECT_TRUE (std::all_of (probe (layers).delayBuffer[1].begin(), probe (layers).delayBuffer[1].end(), [] (float x) { return x == 0.0f; }));
        }
    }

    // Without channels only the octave-up taps draw.
    const int tapDraws = drawsBetween (60607u, seedAfter[0]);
    ASSERT_GT (tapDraws, 0);
    // Over 4 holds each channel adds 3 * 4 = 12 draws, one per unison voice and hold, so mono adds
    // 12 and stereo 24. Subtracting the tap draws works because they do not depend on the channel
    // count.
    EXPECT_EQ (drawsBetween (60607u, seedAfter[1]), tapDraws + 3 * holds);
    EXPECT_EQ (drawsBetween (60607u, seedAfter[2]), tapDraws + 6 * holds);
}

TEST (LayersChannels, MonoBlocksLeaveTheRightChannelsFiltersAsTheyWere)
{
    // The filters of both channels run side by side; in mono the right's lane
    // runs on silence, and must not carry that into a later stereo block.
    const auto input = noise (2, 100, 0.5f, 5);
    auto layers = prepared<Layers> (rate);
    layers.setAmount (0.7f);
    Signal out = input;
    float* channels[2] = { out[0].data(), out[1].data() };
    layers.process (channels, 2, 60);

    const auto rightStates = [&] {
        const auto view = probe (layers);
        return std::vector<float> { view.inputLowpass.s1[1], view.inputLowpass.s2[1], view.lowCut.state[1], view.outputDc.x1[1], view.outputDc.y1[1] };
    };
    const auto before = rightStates();
    // The snapshot must hold something other than zeros, or finding it unchanged after the mono
    // block would prove nothing.
    ASSERT_NE (before, std::vector<float> (5, 0.0f));
    float* left[1] = { out[0].data() + 60 };
    layers.process (left, 1, 40);
    EXPECT_EQ (rightStates(), before);
}

TEST (LayersInProcessor, ChainAtZeroPassesTheInputExactly)
{
    // Every stage passes audio unchanged at 0, apart from whole-sample
    // latencies of the stages that have them (0 to 52 samples in all).
    ProcessorHarness harness;
    harness.prepare (rate, 512);
    harness.setKnobs (0.0f, 0.0f, 0.0f, 0.0f);
    const auto input = noise (2, 4 * 512, 0.5f, 7);
    const auto out = harness.process (input, 512);

    int shift = -1;
    // Tries each whole-sample delay from 0 up and keeps the first that matches every sample
    // exactly, with zeros expected before the delayed input starts. If none fits, `shift` stays -1
    // and the check below fails.
    for (int d = 0; d <= MurkmoorAudioProcessor::latencySamples && shift < 0; ++d)
    {
        bool same = true;
        for (int c = 0; c < 2 && same; ++c)
            for (size_t n = 0; n < input[0].size() && same; ++n)
                same = out[(size_t) c][n] == (n >= (size_t) d ? input[(size_t) c][n - (size_t) d] : 0.0f);
        if (same)
            shift = d;
    }
    EXPECT_GE (shift, 0) << "output is not the input delayed by whole samples";

    // Layers ran all the same: its state matches a stage that heard the same
    // input at another amount.
    auto reference = prepared<Layers> (rate);
    // The reference hears the raw input in the same four blocks, so the equality below also
    // requires that Layers receives the processor's input unchanged and undelayed. A stage that
    // altered or delayed the audio ahead of it would break this test.
    for (int block = 0; block < 4; ++block)
    {
        reference.setAmount (0.6f);
        Signal part (2);
        for (int c = 0; c < 2; ++c)
            part[(size_t) c].assign (input[(size_t) c].begin() + block * 512, input[(size_t) c].begin() + (block + 1) * 512);
        run (reference, part, 2);
    }
    expectSameState (ProcessorProbe (harness.processor).layers, reference);
    EXPECT_EQ (probe (ProcessorProbe (harness.processor).layers).delayBuffer, probe (reference).delayBuffer);
}

TEST (LayersInProcessor, BleedKnobSetsTheClampedAmountOncePerBlock)
{
    ProcessorHarness harness;
    harness.prepare (rate, 64);
    harness.setKnobs (15.0f, 0.0f, 0.0f, 0.0f);
    harness.processBlock (noise (2, 64, 0.5f, 7));
    // Read back from the harness instead of written as 0.15f, so that the target can be compared
    // exactly. After one block the ramp has done 64 of its 2205 steps, which puts the current
    // value near 0.15 * 64 / 2205 = 0.0044.
    const float bleed = harness.knobPercent (murkmoor::knob::bleed) * 0.01f;
    EXPECT_NEAR (bleed, 0.15f, 1e-7f);
    EXPECT_EQ (probe (ProcessorProbe (harness.processor).layers).amount.getTargetValue(), bleed);
    // The ramp has taken one step per sample of the block.
    EXPECT_NEAR (probe (ProcessorProbe (harness.processor).layers).amount.getCurrentValue(), bleed * 64.0f / 2205.0f, 1e-6f);

    // The knob moves while the first ramp is still under way; the target must follow at the next
    // block without waiting for that ramp to end.
    harness.setKnob (murkmoor::knob::bleed, 100.0f);
    harness.processBlock (noise (2, 64, 0.5f, 7));
    EXPECT_EQ (probe (ProcessorProbe (harness.processor).layers).amount.getTargetValue(), 1.0f);
}
