#include "FuzzShape2x.h"

#include <algorithm>
#include <cmath>

void PeakHold::prepare (double fs) noexcept
{
    holdSamples = std::max (1, (int) (0.025 * fs));
    release = ::expf (-1.0f / (0.2f * (float) fs));
    counter = 0;
    value = 0.0f;
}

void FuzzShape2x::prepare (double rate) noexcept
{
    sampleRate = rate;

    // The low-pass between the clips runs at the doubled rate.
    for (auto& filter : lp)
    {
        filter.setCutoff (4500.0f, 2.0 * rate);
        filter.state = 0.0f;
    }

    for (auto& ring : upHist)
        ring.fill (0.0f);
    for (auto& ring : downOdd)
        ring.fill (0.0f);
    for (auto& ring : downEven)
        ring.fill (0.0f);
    upPos.fill (0);
    oddPos.fill (0);
    evenPos.fill (0);
}

float FuzzShape2x::curve (float s, float bias, const FuzzParams& params) noexcept
{
    const float u = (s + bias) * params.drive;
    const float y = kneeClipAsymmetric (u, params.posThreshold1, params.negThreshold1);
    const float v = y * params.stageGain;
    return kneeClipAsymmetric (v, params.posThreshold2, params.negThreshold2);
}

float FuzzShape2x::shape (int channel, float s, float bias, const FuzzParams& params) noexcept
{
    const float u = (s + bias) * params.drive;
    float y = kneeClipAsymmetric (u, params.posThreshold1, params.negThreshold1);
    y = lp[(size_t) channel].process (y);
    const float v = y * params.stageGain;
    const float z = kneeClipAsymmetric (v, params.posThreshold2, params.negThreshold2);
    return z * params.compensation;
}

float FuzzShape2x::process (int channel, float x, float bias, const FuzzParams& params) noexcept
{
    const auto c = (size_t) channel;

    auto& up = upHist[c];
    upPos[c] = (upPos[c] + upLength - 1) % upLength;
    const int u = upPos[c];
    up[(size_t) u] = x;

    // The even sub-sample is the input itself, 24 samples back; the odd one
    // lies half a base sample later, centred 23.5 samples back.
    const float even = up[(size_t) ((u + 24) % upLength)];
    float odd = 0.0f;
    for (int j = 0; j < upLength; ++j)
        odd += oddTaps[(size_t) j] * up[(size_t) ((u + j) % upLength)];

    // Even first: the low-pass between the clips sees the sub-samples in time order.
    const float zE = shape (channel, even, bias, params);
    const float zO = shape (channel, odd, bias, params);

    auto& downE = downEven[c];
    evenPos[c] = (evenPos[c] + evenLength - 1) % evenLength;
    const int e = evenPos[c];
    downE[(size_t) e] = zE;

    auto& downO = downOdd[c];
    oddPos[c] = (oddPos[c] + oddLength - 1) % oddLength;
    const int o = oddPos[c];
    downO[(size_t) o] = zO;

    // The odd value just written waits for the next call, which lines both
    // branches up on the same centre, 48 base samples back.
    float sum = downE[(size_t) ((e + 24) % evenLength)];
    for (int j = 0; j < upLength; ++j)
        sum += oddTaps[(size_t) j] * downO[(size_t) ((o + j + 1) % oddLength)];
    return 0.5f * sum;
}

FuzzBlockControls FuzzBlockControls::forAmount (float f) noexcept
{
    FuzzBlockControls c;

    const float d = f > 0.0f ? ::powf (std::min (1.0f, f), 0.6f) : 0.0f;
    c.d = d;

    auto& p = c.params;
    p.drive = ::powf (5.0f, d);
    p.stageGain = ::exp2f (2.0f * d);
    // The negative side clips earlier, which gives the fuzz its asymmetry.
    p.posThreshold1 = ::exp2f (-d);
    p.negThreshold1 = ::exp2f (-d) * (1.0f - 0.4f * d);
    p.posThreshold2 = ::powf (0.35f, d);
    p.negThreshold2 = (1.0f - 0.4f * d) * ::powf (0.35f, d);
    c.biasScale = -0.07f * d;

    // Measured with the bias of an envelope of 0.5, so that the gain does not
    // follow the signal.
    const float scanBias = 0.5f * c.biasScale;

    float peak = 0.0f;
    for (int i = 0; i <= 128; ++i)
    {
        const float x = 2.0f * (float) i * 0.0078125f - 1.0f;
        peak = std::max (peak, std::fabs (FuzzShape2x::curve (x, scanBias, p)));
    }

    double sumZ = 0.0, sumS = 0.0;
    for (int i = 0; i < 256; ++i)
    {
        const float s = 0.5f * ::sinf ((float) i * dspconst::twoPi / 256.0f);
        const float z = FuzzShape2x::curve (s, scanBias, p);
        sumZ += (double) (z * z);
        sumS += (double) (s * s);
    }
    const auto ratio = (float) std::sqrt (std::max (sumZ, 1e-20) / std::max (sumS, 1e-20));

    // Holds the peak at 1 − 0.14·d and never lets the test sine get louder than dry.
    p.compensation = std::min ((1.0f - 0.14f * d) / std::max (peak, 0.0001f), 1.0f / std::max (ratio, 0.0001f));

    c.toneCutoff = 20000.0f * ::exp2f (-3.0f * f);
    c.mixTarget = std::clamp (f / 0.08f, 0.0f, 1.0f);
    return c;
}
