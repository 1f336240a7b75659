#pragma once

// What a hostile host sends, as tables shared by the tests through the built
// bundle and the same tests in-process under the sanitizers.

#include <juce_audio_basics/juce_audio_basics.h>

#include <climits>
#include <cstring>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace hostile
{
    inline constexpr float floatNaN = std::numeric_limits<float>::quiet_NaN();
    inline constexpr float floatInf = std::numeric_limits<float>::infinity();
    inline constexpr double doubleNaN = std::numeric_limits<double>::quiet_NaN();
    inline constexpr double doubleInf = std::numeric_limits<double>::infinity();

    // A knob sits at `before` (normalised) until one block carries a hostile
    // value, then goes back to it.
    inline constexpr float before = 0.5f;

    // A normalised value a host may send, and the normalised value the knob
    // holds for it: the previous one for NaN, the clamped or snapped one otherwise.
    struct KnobValue
    {
        const char* name;
        float sent;
        bool keepsPrevious;
        float kept; // when it does not keep the previous value
    };

    inline const KnobValue knobValues[] = {
        { "NaN", floatNaN, true, 0.0f },
        { "-NaN", -floatNaN, true, 0.0f },
        { "+inf", floatInf, false, 1.0f },
        { "-inf", -floatInf, false, 0.0f },
        { "-1", -1.0f, false, 0.0f },
        { "2", 2.0f, false, 1.0f },
        { "denormal", 1.0e-40f, false, 0.0f }, // 1e-38 % snaps to 0 on the 0.1 grid
        { "largest float", std::numeric_limits<float>::max(), false, 1.0f },
    };

    inline float keptValue (const KnobValue& v) { return v.keepsPrevious ? before : v.kept; }

    inline const char* const knobIds[] = { "BLEED", "FUZZ", "GRAIN", "AGE" };

    // A rate a host may prepare with, and whether the chain runs at it; at
    // every other rate the input comes out delayed by the latency.
    struct Rate
    {
        const char* name;
        double hz;
        bool chainRuns;
    };

    inline const Rate rates[] = {
        { "0 Hz", 0.0, false },
        { "-48 kHz", -48000.0, false },
        { "NaN", doubleNaN, false },
        { "+inf", doubleInf, false },
        { "-inf", -doubleInf, false },
        { "denormal", 4.9e-324, false },
        { "1 Hz", 1.0, false },
        { "100 Hz", 100.0, false },
        { "7999 Hz", 7999.0, false },
        { "8 kHz", 8000.0, true },
        { "44.1 kHz", 44100.0, true },
        { "384 kHz", 384000.0, true },
        { "384001 Hz", 384001.0, false },
        { "3 MHz", 3.0e6, false },
        { "largest double", std::numeric_limits<double>::max(), false },
    };

    // Block sizes a host may announce; the blocks it then sends may be of any length.
    inline const int announcedBlockSizes[] = { 512, 0, -1, 1, INT_MAX, INT_MIN };

    inline constexpr int latency = 52;

    // Stereo noise in [-0.8, 0.8).
    inline std::vector<std::vector<float>> noise (int numChannels, int numSamples, juce::int64 seed)
    {
        juce::Random random (seed);
        std::vector<std::vector<float>> s ((size_t) numChannels, std::vector<float> ((size_t) numSamples));
        for (auto& channel : s)
            for (auto& x : channel)
                x = random.nextFloat() * 1.6f - 0.8f;
        return s;
    }

    // Index of the first sample of `output` that is not `input` delayed by
    // the latency (silence before it), or -1.
    inline int firstNotDelayed (const std::vector<float>& output, const std::vector<float>& input)
    {
        for (size_t i = 0; i < output.size(); ++i)
        {
            const float expected = i < (size_t) latency ? 0.0f : input[i - (size_t) latency];
            if (std::memcmp (&output[i], &expected, sizeof (float)) != 0)
                return (int) i;
        }
        return -1;
    }

    inline int firstNonFinite (const std::vector<std::vector<float>>& signal)
    {
        for (const auto& channel : signal)
            for (size_t i = 0; i < channel.size(); ++i)
                if (! std::isfinite (channel[i]))
                    return (int) i;
        return -1;
    }
}
