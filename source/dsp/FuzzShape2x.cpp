#include "FuzzShape2x.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

void FuzzShape2x::curveInPlace (float* s, int n, float bias, const FuzzParams& params) noexcept
{
    for (int i = 0; i < n; ++i)
        s[i] = (s[i] + bias) * params.drive;
    kneeClipAsymmetricArray (s, n, params.posThreshold1, params.negThreshold1);
    for (int i = 0; i < n; ++i)
        s[i] = s[i] * params.stageGain;
    kneeClipAsymmetricArray (s, n, params.posThreshold2, params.negThreshold2);
}

namespace
{
    [[gnu::always_inline]] inline float shapeWith (OnePole& lowpass, float s, float bias, const FuzzParams& params) noexcept
    {
        const float u = (s + bias) * params.drive;
        float y = kneeClipAsymmetric (u, params.posThreshold1, params.negThreshold1);
        y = lowpass.process (y);
        const float v = y * params.stageGain;
        const float z = kneeClipAsymmetric (v, params.posThreshold2, params.negThreshold2);
        return z * params.compensation;
    }
}

float FuzzShape2x::shape (int channel, float s, float bias, const FuzzParams& params) noexcept
{
    return shapeWith (lp[(size_t) channel], s, bias, params);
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

namespace
{
    // out[i] = start[i] + Σ over j = 0 .. 47, in ascending order, of oddTaps[j] · x[i − j],
    // for i = 0 .. n − 1 (x reaches 47 values back). `out`, `start` and x may hold up
    // to seven values past n, which are computed and ignored.
    void orderedOddSums4 (const float* x, const float* start, int n, float* out) noexcept
    {
        const auto& taps = FuzzShape2x::oddTaps;
        for (int i = 0; i < n; i += 4)
        {
            FloatLanes sum = loadLanes (start + i);
            for (int j = 0; j < FuzzShape2x::upLength; ++j)
                sum = sum + broadcast (taps[(size_t) j]) * loadLanes (x + i - j);
            storeLanes (out + i, sum);
        }
    }

#if defined(__x86_64__)
    // The same sums, eight successive samples in the lanes of one AVX register:
    // each lane still multiplies and adds separately, in the same order.

    __attribute__ ((target ("avx"))) void orderedOddSums8 (const float* x, const float* start, int n, float* out) noexcept
    {
        const auto& taps = FuzzShape2x::oddTaps;
        for (int i = 0; i < n; i += 8)
        {
            FloatLanes8 sum;
            loadLanes (sum, start + i);
            for (int j = 0; j < FuzzShape2x::upLength; ++j)
            {
                FloatLanes8 v;
                loadLanes (v, x + i - j);
                sum = sum + taps[(size_t) j] * v;
            }
            storeLanes (out + i, sum);
        }
    }

    const bool hasAvx = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx");
    }();
#endif

    void orderedOddSums (const float* x, const float* start, int n, float* out) noexcept
    {
#if defined(__x86_64__)
        if (hasAvx)
            return orderedOddSums8 (x, start, n, out);
#endif
        orderedOddSums4 (x, start, n, out);
    }
}

void FuzzShape2x::processChunk (float* const* channels, int numChannels, const float* bias, int n, const FuzzParams& params) noexcept
{
    constexpr int pad = 8; // room for the lanes past n
    constexpr int upHistory = upLength - 1, evenHistory = evenLength - 1, oddHistory = oddLength - 1;
    static constexpr float zero[maxChunk + pad] = {};

    // Flat histories per channel, oldest first, each followed by the chunk's
    // own values: up[upHistory + i] is the input x[i], up[upHistory + i − j]
    // the input j samples before it.
    struct Flat
    {
        float up[upHistory + maxChunk + pad];
        float odd[maxChunk + pad];
        float evenShaped[evenHistory + maxChunk + pad];
        float oddShaped[oddHistory + maxChunk + pad];
    };
    Flat flat[2];

    for (int c = 0; c < numChannels; ++c)
    {
        auto& f = flat[c];
        const auto ch = (size_t) c;
        for (int k = 0; k < upHistory; ++k)
            f.up[upHistory - 1 - k] = upHist[ch][(size_t) ((upPos[ch] + k) % upLength)];
        std::memcpy (f.up + upHistory, channels[c], (size_t) n * sizeof (float));
        std::memset (f.up + upHistory + n, 0, pad * sizeof (float));
        for (int k = 0; k < evenHistory; ++k)
            f.evenShaped[evenHistory - 1 - k] = downEven[ch][(size_t) ((evenPos[ch] + k) % evenLength)];
        for (int k = 0; k < oddHistory; ++k)
            f.oddShaped[oddHistory - 1 - k] = downOdd[ch][(size_t) ((oddPos[ch] + k) % oddLength)];
        std::memset (f.evenShaped + evenHistory + n, 0, pad * sizeof (float));
        std::memset (f.oddShaped + oddHistory + n, 0, pad * sizeof (float));

        orderedOddSums (f.up + upHistory, zero, n, f.odd);
    }

    // The shaping of shapeWith, one step at a time over the whole chunk: the
    // clips are memoryless, so each runs over all sub-samples of both channels
    // in one batch; only the low-pass between them carries from sub-sample to
    // sub-sample. Channel c's sub-samples lie at sub[2n·c ..], even then odd,
    // in time order.
    float sub[2 * 2 * maxChunk];
    const int perChannel = 2 * n;
    for (int c = 0; c < numChannels; ++c)
    {
        const auto& f = flat[c];
        float* const s = sub + perChannel * c;
        for (int i = 0; i < n; ++i)
        {
            s[2 * i] = (f.up[upHistory + i - 24] + bias[i]) * params.drive;
            s[2 * i + 1] = (f.odd[i] + bias[i]) * params.drive;
        }
    }
    kneeClipAsymmetricArray (sub, perChannel * numChannels, params.posThreshold1, params.negThreshold1);

    // The channels side by side, so that their low-passes' chains overlap.
    if (numChannels == 2)
    {
        for (int k = 0; k < perChannel; ++k)
        {
            sub[k] = lp[0].process (sub[k]) * params.stageGain;
            sub[perChannel + k] = lp[1].process (sub[perChannel + k]) * params.stageGain;
        }
    }
    else
    {
        for (int k = 0; k < perChannel * numChannels; ++k)
            sub[k] = lp[0].process (sub[k]) * params.stageGain;
    }
    kneeClipAsymmetricArray (sub, perChannel * numChannels, params.posThreshold2, params.negThreshold2);

    for (int c = 0; c < numChannels; ++c)
    {
        auto& f = flat[c];
        const float* const s = sub + perChannel * c;
        for (int i = 0; i < n; ++i)
        {
            f.evenShaped[evenHistory + i] = s[2 * i] * params.compensation;
            f.oddShaped[oddHistory + i] = s[2 * i + 1] * params.compensation;
        }
    }

    for (int c = 0; c < numChannels; ++c)
    {
        auto& f = flat[c];
        const auto ch = (size_t) c;

        // Decimator: the even value of 24 samples ago plus the odd values of 1 to 48 samples ago.
        float sum[maxChunk + pad];
        orderedOddSums (f.oddShaped + oddHistory - 1, f.evenShaped, n, sum);
        for (int i = 0; i < n; ++i)
            channels[c][i] = 0.5f * sum[i];

        // Back into the rings, as n calls of `process` would have left them.
        upPos[ch] = (upPos[ch] + (upLength - 1) * n) % upLength;
        evenPos[ch] = (evenPos[ch] + (evenLength - 1) * n) % evenLength;
        oddPos[ch] = (oddPos[ch] + (oddLength - 1) * n) % oddLength;
        for (int k = 0; k < upLength; ++k)
            upHist[ch][(size_t) ((upPos[ch] + k) % upLength)] = f.up[upHistory + n - 1 - k];
        for (int k = 0; k < evenLength; ++k)
            downEven[ch][(size_t) ((evenPos[ch] + k) % evenLength)] = f.evenShaped[evenHistory + n - 1 - k];
        for (int k = 0; k < oddLength; ++k)
            downOdd[ch][(size_t) ((oddPos[ch] + k) % oddLength)] = f.oddShaped[oddHistory + n - 1 - k];
    }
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

    // Both scans take their sines and curves as whole arrays first, then reduce in order.
    float curveOfRamp[129];
    for (int i = 0; i <= 128; ++i)
        curveOfRamp[i] = 2.0f * (float) i * 0.0078125f - 1.0f;
    FuzzShape2x::curveInPlace (curveOfRamp, 129, scanBias, p);

    float peak = 0.0f;
    for (int i = 0; i <= 128; ++i)
        peak = std::max (peak, std::fabs (curveOfRamp[i]));

    float sine[256], curveOfSine[256];
    for (int i = 0; i < 256; ++i)
        sine[i] = (float) i * dspconst::twoPi / 256.0f;
    sinfArray (sine, sine, 256);
    for (int i = 0; i < 256; ++i)
    {
        sine[i] = 0.5f * sine[i];
        curveOfSine[i] = sine[i];
    }
    FuzzShape2x::curveInPlace (curveOfSine, 256, scanBias, p);

    double sumZ = 0.0, sumS = 0.0;
    for (int i = 0; i < 256; ++i)
    {
        const float s = sine[i];
        const float z = curveOfSine[i];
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
