#include "StereoSpace.h"

#include <algorithm>
#include <cmath>

namespace
{
    constexpr float diffuserGain[4] = { 0.75f, 0.75f, 0.625f, 0.625f };
    constexpr float loopApGain = 0.6f;
    constexpr float injectGain = 0.4f;
    constexpr float dryInOutput = 0.6f;
    constexpr float tapsInOutput = 0.25f;

    // Reads never come closer than this to the write point (minus the cubic's
    // reach of 2), so the newest sample a read touches is 6 frames old.
    constexpr float minimumDelay = 8.0f;

    int roundedLength (double samples, int minimum)
    {
        return std::max (minimum, (int) std::round (samples));
    }

    float allpass (std::vector<float>& b, int& p, int length, float g, float x) noexcept
    {
        const float d = b[(size_t) p];
        const float v = x - g * d;
        b[(size_t) p] = v;
        const float y = d + g * v;
        if (++p == length)
            p = 0;
        return y;
    }
}

void StereoSpace::prepare (double newSampleRate)
{
    sampleRate = newSampleRate;
    const double ratio = sampleRate / 44100.0;
    const int depthInt = (int) ((float) ratio * 20.0f);

    for (int i = 0; i < numLines; ++i)
    {
        lineDelay[(size_t) i] = (int) std::round (baseLength[(size_t) i] * ratio);
        lineSize[(size_t) i] = nextPowerOfTwo (lineDelay[(size_t) i] + depthInt + 8);
        lineMask[(size_t) i] = lineSize[(size_t) i] - 1;
        lines[(size_t) i].assign ((size_t) lineSize[(size_t) i], 0.0f);

        loopApLen[(size_t) i] = roundedLength (loopApBase[(size_t) i] * ratio, 4);
        loopAp[(size_t) i].assign ((size_t) loopApLen[(size_t) i], 0.0f);
    }

    for (int c = 0; c < 2; ++c)
    {
        for (int k = 0; k < 4; ++k)
        {
            inApLen[c][k] = roundedLength ((double) allpassMs[(size_t) (4 * c + k)] * 0.001 * sampleRate, 4);
            inAp[(size_t) c][(size_t) k].assign ((size_t) inApLen[c][k], 0.0f);
            inApPos[c][k] = 0;
        }
        dcBlock[c].prepare (sampleRate);
    }

    setDamping (0.0f);

    preDelaySamples = roundedLength (sampleRate * 0.01, 1);
    preDelaySize = nextPowerOfTwo (preDelaySamples + 8);
    preDelayMask = preDelaySize - 1;
    for (auto& d : preDelay)
        d.assign ((size_t) preDelaySize, 0.0f);
    preDelayPos = 0;

    // 60 dB per 0.6 s of loop time, counting the loop allpass as part of the loop.
    const float fs = (float) sampleRate;
    for (int i = 0; i < numLines; ++i)
    {
        const float loopSamples = (float) (lineDelay[(size_t) i] + loopApLen[(size_t) i]);
        lineGain[(size_t) i] = ::powf (10.0f, -3.0f * loopSamples / (0.6f * fs));
    }

    for (int i = 0; i < numLines; ++i)
    {
        writePos[(size_t) i] = 0;
        damp[(size_t) i].state = 0.0f;
        loopApPos[(size_t) i] = 0;
        lfoPhase[(size_t) i] = 0.41f * (float) i; // spread so that no two lines move together
    }
}

void StereoSpace::setDamping (float age) noexcept
{
    const float a = std::clamp (age, 0.0f, 1.0f);
    const float fc = 4000.0f * ::powf (0.35f, a); // 4 kHz down to 1.4 kHz
    for (auto& d : damp)
        d.setCutoff (fc, sampleRate);
    highKeep = 0.72f + (0.45f - 0.72f) * a;
}

void StereoSpace::feedbackMatrix (std::array<float, numLines>& v) noexcept
{
    for (int stride = 1; stride < numLines; stride *= 2)
        for (int start = 0; start < numLines; start += 2 * stride)
            for (int j = start; j < start + stride; ++j)
            {
                const float a = v[(size_t) j];
                const float b = v[(size_t) (j + stride)];
                v[(size_t) j] = a + b;
                v[(size_t) (j + stride)] = a - b;
            }

    for (auto& x : v)
        x *= 0.25f;
}

void StereoSpace::processFrame (float* frame, int numChannels) noexcept
{
    const bool stereo = numChannels >= 2;

    const int w = preDelayPos;
    const int r = (w - preDelaySamples) & preDelayMask;
    preDelay[0][(size_t) w] = frame[0];
    const float xL = preDelay[0][(size_t) r];
    preDelay[1][(size_t) w] = stereo ? frame[1] : frame[0];
    const float xR = preDelay[1][(size_t) r];
    preDelayPos = (w + 1) & preDelayMask;

    float yL = xL;
    for (int k = 0; k < 4; ++k)
        yL = allpass (inAp[0][(size_t) k], inApPos[0][k], inApLen[0][k], diffuserGain[k], yL);

    float yR = yL;
    if (stereo)
    {
        yR = xR;
        for (int k = 0; k < 4; ++k)
            yR = allpass (inAp[1][(size_t) k], inApPos[1][k], inApLen[1][k], diffuserGain[k], yR);
    }

    const float fs = (float) sampleRate;
    const float depth = fs / 44100.0f * 20.0f; // ±20 samples at 44.1 kHz

    std::array<float, numLines> tap;
    for (int i = 0; i < numLines; ++i)
    {
        float& phase = lfoPhase[(size_t) i];
        phase += lfoRate[(size_t) i] * dspconst::twoPi / fs;
        if (phase > dspconst::twoPi)
            phase -= dspconst::twoPi;

        float d = ::sinf (phase) * depth + (float) lineDelay[(size_t) i];
        if (d < minimumDelay)
            d = minimumDelay;

        const float pos = (float) writePos[(size_t) i] - d;
        const float flooredPos = std::floor (pos);
        const int n = (int) flooredPos;
        const float t = pos - flooredPos;

        // The mask is a modulo that never goes negative, the line being a power of two long.
        const float* line = lines[(size_t) i].data();
        const int m = lineMask[(size_t) i];
        const float y0 = line[(n - 1) & m];
        const float y1 = line[n & m];
        const float y2 = line[(n + 1) & m];
        const float y3 = line[(n + 2) & m];

        const float c0 = y1;
        const float c1 = 0.5f * (y2 - y0);
        const float c2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
        const float c3 = 1.5f * (y1 - y2) + 0.5f * (y3 - y0);
        tap[(size_t) i] = ((c3 * t + c2) * t + c1) * t + c0;
    }

    std::array<float, numLines> z;
    for (int i = 0; i < numLines; ++i)
    {
        OnePole& lowpass = damp[(size_t) i];
        const float lowBand = lowpass.process (tap[(size_t) i]);
        const float v = lowBand + highKeep * (tap[(size_t) i] - lowBand);
        const float diffused = allpass (loopAp[(size_t) i], loopApPos[(size_t) i], loopApLen[(size_t) i], loopApGain, v);
        z[(size_t) i] = diffused * lineGain[(size_t) i];
    }

    feedbackMatrix (z);

    for (int i = 0; i < numLines; ++i)
    {
        const float in = (i % 2 == 0) ? yL : yR;
        lines[(size_t) i][(size_t) writePos[(size_t) i]] = z[(size_t) i] + injectGain * injectSign[(size_t) i] * in;
        writePos[(size_t) i] = (writePos[(size_t) i] + 1) & lineMask[(size_t) i];
    }

    const float sL = dryInOutput * yL
                     + tapsInOutput * (tap[0] - tap[2] + tap[4] - tap[6] + tap[8] - tap[10] + tap[12] - tap[14]);
    frame[0] = dcBlock[0].process (sL);

    if (stereo)
    {
        const float sR = dryInOutput * yR
                         + tapsInOutput * (tap[1] - tap[3] + tap[5] - tap[7] + tap[9] - tap[11] + tap[13] - tap[15]);
        frame[1] = dcBlock[1].process (sR);
    }
}
