#include "GrainMangler.h"

#include <algorithm>
#include <cmath>

namespace
{
    // Grains 0 and 1 are the pitched pair, 2 and 3 the repeat pair.
    constexpr float offsetRange[4] = { 0.35f, 0.35f, 1.6f, 1.6f };
    constexpr float windowGain[4] = { 0.6f, 0.6f, 0.4f, 0.4f };
}

void GrainMangler::prepare (double rate)
{
    sampleRate = rate;

    maxStep = std::max (256, (int) std::round (0.32 * rate));
    // Three of the longest grains: a repeat grain reaches back up to 2.6 of them.
    bufferLength = nextPowerOfTwo (3 * maxStep);
    bufferMask = bufferLength - 1;
    for (auto& buffer : recordBuffer)
        buffer.assign ((size_t) bufferLength, 0.0f);
    writeIndex = 0;

    for (int c = 0; c < 2; ++c)
    {
        wetLowpass[c].setCutoff (8000.0f, rate);
        wetLowpass[c].state = 0.0f;
        outputDc[c].prepare (rate);
    }

    setTempo (0.5 * rate); // 120 BPM until the first block says otherwise

    amount.reset (rate, 0.05);
    amount.setCurrentAndTargetValue (0.0f);

    step = stepFor (stepBeats[0]);

    grainPhase[0] = 0.0f;
    grainPhase[1] = 0.5f;
    grainPhase[2] = 0.0f;
    grainPhase[3] = 0.5f;
    for (float& offset : grainOffset)
        offset = 0.0f;
}

void GrainMangler::setTempo (double samplesPerBeat) noexcept
{
    // One beat between 50 ms and 4 s.
    beatSamples = std::clamp ((float) samplesPerBeat, (float) (0.05 * sampleRate), (float) (4.0 * sampleRate));
}

int GrainMangler::stepIndexFor (float grain) noexcept
{
    const float g = std::clamp (grain, 0.0f, 1.0f);
    return std::clamp ((int) (7.0f * g * 0.999f), 0, 6);
}

int GrainMangler::stepFor (float beats) const noexcept
{
    const int raw = (int) std::round ((double) beatSamples * (double) beats);
    const int minLength = std::max (64, (int) (0.007 * sampleRate));
    const int upper = std::max (maxStep, minLength + 1);
    return raw < minLength ? minLength : std::min (raw, upper);
}

void GrainMangler::setAmount (float grain) noexcept
{
    amount.setTargetValue (std::clamp (grain, 0.0f, 1.0f));
    // The unsmoothed knob picks the length, so it jumps at the block boundary.
    step = stepFor (stepBeats[(size_t) stepIndexFor (grain)]);
}

void GrainMangler::processFrame (float* frame, int numChannels) noexcept
{
    const int channels = std::clamp (numChannels, 0, 2);
    const float S = (float) step;
    const float dec = 1.0f / S;

    const float s = amount.getNextValue();

    for (int c = 0; c < channels; ++c)
        recordBuffer[(size_t) c][(size_t) writeIndex] = frame[c];

    const float maxDelay = (float) (bufferLength - 4);
    float sum[2] = {};
    for (int n = 0; n < 4; ++n)
    {
        const bool pitched = n < 2;
        float& phase = grainPhase[n];
        phase -= dec;
        if (phase < 0.0f)
        {
            phase += 1.0f;
            grainOffset[n] = nextRandom (seed) * S * offsetRange[n];
        }

        const float sine = ::sinf (dspconst::pi * phase);
        const float w = sine * sine * windowGain[n];
        // A pitched grain's delay falls by S over its life, so it plays at double speed.
        const float D = std::clamp (pitched ? phase * S + grainOffset[n] + 2.0f : S + grainOffset[n] + 2.0f,
                                    2.0f, maxDelay);
        for (int c = 0; c < channels; ++c)
            sum[c] += w * readCubic (recordBuffer[(size_t) c], writeIndex, D);
    }

    const float wet = 0.95f * s;
    const float dry = 1.0f - 0.45f * wet;

    for (int c = 0; c < channels; ++c)
    {
        const float lp = wetLowpass[c].process (sum[c]);
        const float z = outputDc[c].process (lp);
        const float x = frame[c];
        frame[c] = s > 0.0f ? x * dry + z * wet : x;
    }

    writeIndex = (writeIndex + 1) & bufferMask;
}
