// The chain is full of feedback (DC blockers, filters, the delay network,
// the grain and layer buffers): a single NaN or infinity from the host would
// leave every later output non-finite. The block frame turns non-finite input
// samples into silence before any stage sees them; everything the stages
// promise exactly holds for finite input. And finite input of any size and
// shape gives finite output, limited to ±1 whenever a knob is up.

#include "ProcessorHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

using namespace testing_support;

namespace
{
    constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
    constexpr float infinity = std::numeric_limits<float>::infinity();

    struct Setting
    {
        float bleed, fuzz, grain, age;
        bool anyAboveZero() const { return bleed > 0.0f || fuzz > 0.0f || grain > 0.0f || age > 0.0f; }
        std::string describe() const
        {
            return "knobs " + juce::String (bleed, 1).toStdString() + "/" + juce::String (fuzz, 1).toStdString() + "/"
                + juce::String (grain, 1).toStdString() + "/" + juce::String (age, 1).toStdString();
        }
    };

    // A few bars of something like music at `rate`: a chord that changes every
    // half second under a plucked envelope, a bass line and a noisy hi-hat.
    Signal music (int numChannels, int numSamples, double rate)
    {
        static constexpr double chords[4][3] = { { 220.0, 277.18, 329.63 }, { 196.0, 246.94, 293.66 }, { 174.61, 220.0, 261.63 }, { 164.81, 207.65, 246.94 } };
        juce::Random random (99);
        const double twoPi = 2.0 * juce::MathConstants<double>::pi;
        return makeSignal (numChannels, numSamples, [&] (int c, int i) {
            const double t = i / rate;
            const int bar = (int) (t / 0.5) % 4;
            const double sinceChord = std::fmod (t, 0.5), sinceBeat = std::fmod (t, 0.125);
            double x = 0.0;
            for (double f : chords[bar])
                x += 0.12 * std::exp (-3.0 * sinceChord) * std::sin (twoPi * f * (c == 0 ? 1.0 : 1.003) * t);
            x += 0.3 * std::exp (-6.0 * sinceChord) * std::sin (twoPi * chords[bar][0] * 0.25 * t);
            x += 0.15 * std::exp (-60.0 * sinceBeat) * (random.nextDouble() * 2.0 - 1.0);
            return (float) x;
        });
    }

    void expectFinite (const Signal& out, const std::string& where)
    {
        for (size_t c = 0; c < out.size(); ++c)
            for (size_t i = 0; i < out[c].size(); ++i)
                ASSERT_TRUE (std::isfinite (out[c][i])) << where << ", channel " << c << ", sample " << i;
    }

    const ProcessorHarness::Layout allLayouts[] = { ProcessorHarness::Layout::stereo, ProcessorHarness::Layout::monoToStereo,
                                                    ProcessorHarness::Layout::mono };

    const char* name (ProcessorHarness::Layout layout)
    {
        return layout == ProcessorHarness::Layout::stereo ? "stereo" : layout == ProcessorHarness::Layout::mono ? "mono"
                                                                                                                : "mono->stereo";
    }
}

TEST (NonFiniteInput, ABurstGivesExactlyTheOutputOfSilenceInItsPlace)
{
    const double rate = 48000.0;
    const int total = 36000, burstStart = 18000, burstLength = 2400;

    // What a burst puts in sample k of channel c; a finite value leaves the music there.
    struct Burst
    {
        const char* name;
        float (*value) (int c, int k);
    };
    const Burst bursts[] = {
        { "NaN", [] (int, int) { return notANumber; } },
        { "+Inf", [] (int, int) { return infinity; } },
        { "-Inf", [] (int, int) { return -infinity; } },
        { "NaN, +Inf and -Inf in turn", [] (int c, int k) { return (k + c) % 3 == 0 ? notANumber : (k + c) % 3 == 1 ? infinity
                                                                                                                    : -infinity; } },
        { "on channel 0 only, one sample in five", [] (int c, int k) { return c == 0 && k % 5 == 0 ? (k % 2 == 0 ? notANumber : -infinity) : 1.0f; } },
    };
    const Setting settings[] = { { 50.0f, 40.0f, 20.0f, 30.0f }, { 100.0f, 100.0f, 100.0f, 100.0f }, { 0.0f, 0.0f, 0.0f, 0.0f } };

    for (auto layout : allLayouts)
        for (const auto& s : settings)
        {
            const int ins = layout == ProcessorHarness::Layout::stereo ? 2 : 1;
            const auto clean = music (ins, total, rate);
            // Long blocks, and short odd ones that end anywhere in the bypass ring.
            auto run = [&] (const Signal& input, int block) {
                ProcessorHarness h (layout);
                h.setKnobs (s.bleed, s.fuzz, s.grain, s.age);
                h.prepare (rate);
                return h.process (input, block);
            };
            for (int block : { 480, 13 })
            {
                std::vector<std::pair<Signal, Signal>> silencedRuns; // several bursts leave the same silence

                for (const auto& burst : bursts)
                {
                    // The burst, and the same music with silence where the burst is.
                    auto broken = clean, silenced = clean;
                    for (int c = 0; c < ins; ++c)
                        for (int k = 0; k < burstLength; ++k)
                        {
                            const float v = burst.value (c, k);
                            if (std::isfinite (v))
                                continue;
                            broken[(size_t) c][(size_t) (burstStart + k)] = v;
                            silenced[(size_t) c][(size_t) (burstStart + k)] = 0.0f;
                        }

                    auto reference = std::find_if (silencedRuns.begin(), silencedRuns.end(), [&] (const auto& r) { return r.first == silenced; });
                    if (reference == silencedRuns.end())
                        reference = silencedRuns.insert (silencedRuns.end(), { silenced, run (silenced, block) });

                    const auto out = run (broken, block);
                    const std::string where = std::string (name (layout)) + ", " + s.describe() + ", blocks of " + std::to_string (block)
                        + ", burst of " + burst.name;
                    expectFinite (out, where);
                    EXPECT_EQ (out, reference->second) << where;
                }
            }
        }
}

TEST (NonFiniteInput, AtAllKnobsZeroFiniteInputPassesExactlyAndTheRestBecomesSilence)
{
    // The chain's exact pass-through (52 samples late) is a promise about
    // finite input; whatever is not finite comes out as silence.
    for (auto layout : allLayouts)
    {
        ProcessorHarness h (layout);
        h.setKnobs (0.0f, 0.0f, 0.0f, 0.0f);
        h.prepare (48000.0);
        const int ins = h.processor.getTotalNumInputChannels();
        h.process (Signal ((size_t) ins, std::vector<float> (12000)), 512); // the ramps are done

        juce::Random random (3);
        const auto input = makeSignal (ins, 6000, [&] (int, int i) {
            switch (i % 53)
            {
                case 3: return notANumber;
                case 9: return infinity;
                case 17: return -infinity;
                case 29: return 1000.0f;
                case 31: return -1000.0f;
                default: return random.nextFloat() * 4.0f - 2.0f;
            }
        });
        const auto out = h.process (input, 333);

        for (size_t c = 0; c < out.size(); ++c)
        {
            const auto& source = input[juce::jmin (c, (size_t) ins - 1)];
            for (size_t i = 52; i < source.size(); ++i)
            {
                const float x = source[i - 52];
                ASSERT_EQ (out[c][i], std::isfinite (x) ? x : 0.0f) << name (layout) << ", channel " << c << ", sample " << i;
            }
        }
    }
}

TEST (LoudInput, AnyShapeUpToSixtyDecibelsOverFullScaleStaysFiniteAndWithinOne)
{
    const double rate = 48000.0;
    const int total = 24000; // long enough for every ramp to finish and the tails to build

    struct Shape
    {
        const char* name;
        float (*value) (int c, int i, juce::Random&);
    };
    const Shape shapes[] = {
        { "square", [] (int c, int i, juce::Random&) { return ((i + 37 * c) / 120) % 2 == 0 ? 1000.0f : -1000.0f; } },
        { "DC", [] (int c, int, juce::Random&) { return c == 0 ? 1000.0f : -1000.0f; } },
        { "denormals", [] (int c, int i, juce::Random&) { return (i + c) % 2 == 0 ? 1.0e-39f : -4.0e-41f; } },
        { "white noise", [] (int, int, juce::Random& r) { return r.nextFloat() * 2000.0f - 1000.0f; } },
        { "sine", [] (int c, int i, juce::Random&) { return 1000.0f * (float) std::sin (0.031 * i + c); } },
        { "impulses", [] (int c, int i, juce::Random&) { return i % 4000 == 100 * c ? 1000.0f : 0.0f; } },
    };
    const Setting settings[] = {
        { 50.0f, 40.0f, 20.0f, 30.0f },
        { 100.0f, 100.0f, 100.0f, 100.0f },
        { 0.0f, 0.0f, 0.0f, 0.0f },
        { 0.1f, 0.0f, 0.0f, 0.0f },
        { 0.0f, 0.1f, 0.0f, 0.0f },
        { 0.0f, 0.0f, 0.1f, 0.0f },
        { 0.0f, 0.0f, 0.0f, 0.1f },
        { 100.0f, 0.0f, 0.0f, 0.0f },
        { 0.0f, 100.0f, 0.0f, 0.0f },
        { 0.0f, 0.0f, 100.0f, 0.0f },
        { 0.0f, 0.0f, 0.0f, 100.0f },
    };

    for (const auto& shape : shapes)
        for (const auto& s : settings)
            for (auto layout : { ProcessorHarness::Layout::stereo, ProcessorHarness::Layout::monoToStereo })
            {
                // The stereo space's mono-fed form at the two settings that use everything.
                if (layout == ProcessorHarness::Layout::monoToStereo && &s != &settings[0] && &s != &settings[1])
                    continue;

                ProcessorHarness h (layout);
                h.setKnobs (s.bleed, s.fuzz, s.grain, s.age);
                h.prepare (rate);
                juce::Random random (17);
                const int ins = h.processor.getTotalNumInputChannels();
                const auto out = h.process (makeSignal (ins, total, [&] (int c, int i) { return shape.value (c, i, random); }), 512);

                const std::string where = std::string (shape.name) + ", " + s.describe() + ", " + name (layout);
                expectFinite (out, where);
                if (! s.anyAboveZero())
                    continue;
                for (size_t c = 0; c < out.size(); ++c)
                    for (size_t i = 0; i < out[c].size(); ++i)
                        ASSERT_LE (std::fabs (out[c][i]), 1.0f) << where << ", channel " << c << ", sample " << i;
            }
}
