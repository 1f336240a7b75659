#pragma once

// What the stage tests share: audio as channels of samples, repeatable test
// signals, a prepared stage, a frame-by-frame run, twin runs by frames and
// by blocks, and a sine-gain meter.

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

namespace testing_support
{
    // Audio as channels of samples.
    using Signal = std::vector<std::vector<float>>;

    inline Signal makeSignal (int numChannels, int numSamples, const std::function<float (int channel, int index)>& f)
    {
        Signal s ((size_t) numChannels, std::vector<float> ((size_t) numSamples));
        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < numSamples; ++i)
                s[(size_t) c][(size_t) i] = f (c, i);
        return s;
    }

    // White noise in [−amplitude, amplitude), the same for a seed on every run
    // (juce::Random); channel 0 takes the first numSamples draws.
    inline Signal noise (int numChannels, int numSamples, float amplitude, juce::int64 seed)
    {
        juce::Random random (seed);
        return makeSignal (numChannels, numSamples, [&] (int, int) { return (random.nextFloat() * 2.0f - 1.0f) * amplitude; });
    }

    // A stage fresh from its preparation at `sampleRate`.
    template <typename Stage>
    Stage prepared (double sampleRate)
    {
        Stage stage;
        stage.prepare (sampleRate);
        return stage;
    }

    // Runs a stage's processFrame over every frame of `input`; channels the
    // stage does not process come back as they went in.
    template <typename Stage>
    Signal run (Stage& stage, const Signal& input, int numChannels)
    {
        Signal out = input;
        for (size_t n = 0; n < input[0].size(); ++n)
        {
            float frame[2] = { input[0][n], input.size() > 1 ? input[1][n] : 0.0f };
            stage.processFrame (frame, numChannels);
            for (size_t c = 0; c < input.size(); ++c)
                out[c][n] = frame[c];
        }
        return out;
    }

    // The same two channels of noise through twin stages: one frame per call
    // to `framewise`, blocks of 1 to 1000 frames in turn to `blockwise`.
    // Returns what each gave, frames first.
    template <typename Stage>
    std::pair<Signal, Signal> framesAndBlocks (Stage& framewise, Stage& blockwise, int numChannels, int numFrames, juce::int64 seed)
    {
        Signal byFrame = noise (2, numFrames, 1.0f, seed), byBlock = byFrame;
        for (int n = 0; n < numFrames; ++n)
        {
            float* const frame[2] = { byFrame[0].data() + n, byFrame[1].data() + n };
            framewise.process (frame, numChannels, 1);
        }
        const int blocks[] = { 1, 5, 64, 300, 2, 129, 1000 };
        for (int start = 0, b = 0; start < numFrames; ++b)
        {
            const int count = std::min (blocks[(size_t) b % std::size (blocks)], numFrames - start);
            float* const channels[2] = { byBlock[0].data() + start, byBlock[1].data() + start };
            blockwise.process (channels, numChannels, count);
            start += count;
        }
        return { byFrame, byBlock };
    }

    // The steady-state gain (output RMS over input RMS) of a copy of `filter`
    // for a unit sine at `freq`, measured over `measure` samples after `settle`.
    template <typename Filter>
    double sineGain (Filter filter, double freq, double rate, int settle, int measure)
    {
        double sumIn = 0.0, sumOut = 0.0;
        for (int n = 0; n < settle + measure; ++n)
        {
            const float x = (float) std::sin (2.0 * M_PI * freq * n / rate);
            const float y = filter.process (x);
            if (n >= settle)
            {
                sumIn += (double) x * x;
                sumOut += (double) y * y;
            }
        }
        return std::sqrt (sumOut / sumIn);
    }
}
