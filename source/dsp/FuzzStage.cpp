#include "FuzzStage.h"
#include "StageChannels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

void FuzzStage::prepare (double sampleRate)
{
    shaper.prepare (sampleRate);
    DcBlocker dc;
    dc.prepare (sampleRate);
    fuzzDc = inBothLanes<DcBlockerLanes> (dc);
    // 20 kHz, or 95 % of Nyquist where that is lower.
    toneCoefficients.prepare (sampleRate, 20000.0f);
    toneStates = {};
    fuzzEnv.prepare (sampleRate);

    for (auto& ring : fuzzDry)
        ring.fill (0.0f);
    fuzzDryPos = 0;
    fuzzMix = 0.0f;

    fuzzAmount.reset (sampleRate, 0.03);
    fuzzAmount.setCurrentAndTargetValue (0.0f);
    fuzzControlsValid = false; // the tone sections were prepared anew
}

void FuzzStage::setAmount (float amount) noexcept
{
    fuzzAmount.setTargetValue (amount);
}

void FuzzStage::process (float* const* channels, int channelCount, int numSamples) noexcept
{
    forChannelCount (stageChannels (channels, channelCount),
                     [&] (auto numChannels) { processChannels<decltype (numChannels)::value> (channels, numSamples); });
}

template <int numChannels>
void FuzzStage::processChannels (float* const* channels, int numSamples) noexcept
{
    if (numSamples <= 0)
        return; // an empty block moves neither the ramp nor the mix
    constexpr int ringLength = delaySamples + 1;

    // One value of the ramp per block: the shaper's settings move in block-sized steps.
    const float f = fuzzAmount.getNextValue();
    fuzzAmount.skip (numSamples - 1);

    const auto amountBits = bitsOf (f);
    if (! fuzzControlsValid || amountBits != fuzzControlsAmountBits)
    {
        fuzzControls = FuzzBlockControls::forAmount (f);
        toneCoefficients.setCutoff (fuzzControls.toneCutoff);
        fuzzControlsAmountBits = amountBits;
        fuzzControlsValid = true;
    }
    const auto& controls = fuzzControls;

    const float mixStart = fuzzMix;
    const float mixStep = (controls.mixTarget - mixStart) / (float) numSamples;

    auto inLanes = [] (const float* const* x, int i) {
        return FloatLanes { numChannels >= 1 ? x[0][i] : 0.0f, numChannels == 2 ? x[1][i] : 0.0f, 0.0f, 0.0f };
    };

    // In chunks, each pass of a chunk over both channels; the channels share
    // only the envelope, which is taken first from the chunk's input.
    constexpr int chunk = FuzzShape2x::maxChunk;
    for (int start = 0; start < numSamples; start += chunk)
    {
        const int count = std::min (chunk, numSamples - start);

        // The envelope, the dry path and the tone sections in one loop, so
        // that the envelope's and the tone's chains overlap. The tone's
        // output goes straight into the shaper's input slots.
        // The bias and wet have room for the shaper's lanes past count.
        static_assert (chunk % 8 == 0);
        float bias[chunk + 8], dry[2][chunk], wet[2][chunk];
        float* toned[2] = {};
        for (int c = 0; c < numChannels; ++c)
            toned[c] = shaper.inputSlots (c, count);
        float* const shaped[2] = { wet[0], wet[1] };
        // The states in locals for the loop, where they stay in registers;
        // the coefficients taken anew each chunk, which costs less than
        // keeping them across the shaper's calls.
        const FloatLanes toneG = broadcast (toneCoefficients.g), toneK = broadcast (toneCoefficients.k);
        const FloatLanes toneH = broadcast (toneCoefficients.h);
        PeakHold envelope = fuzzEnv;
        FloatLanes firstS1 = toneStates[0].s1, firstS2 = toneStates[0].s2;
        FloatLanes secondS1 = toneStates[1].s1, secondS2 = toneStates[1].s2;
        int w = fuzzDryPos;
        for (int i = 0; i < count; ++i, w = w == ringLength - 1 ? 0 : w + 1)
        {
            const int n = start + i;
            float p = 0.0f;
            if constexpr (numChannels >= 1)
                p = std::fabs (channels[0][n]);
            if constexpr (numChannels == 2)
                p = std::max (p, std::fabs (channels[1][n]));
            bias[i] = envelope.process (p) * controls.biasScale;

            const int r = w == ringLength - 1 ? 0 : w + 1;
            const FloatLanes x = inLanes (channels, n);
            const FloatLanes first = svfLowpassStep (x, toneG, toneK, toneH, firstS1, firstS2);
            const FloatLanes t = svfLowpassStep (first, toneG, toneK, toneH, secondS1, secondS2);
            for (int c = 0; c < numChannels; ++c)
            {
                const auto ch = (size_t) c;
                fuzzDry[ch][(size_t) w] = x[c];
                dry[c][i] = fuzzDry[ch][(size_t) r];
                toned[c][i] = t[c];
            }
        }
        std::memset (bias + count, 0, 8 * sizeof (float)); // a fixed size: a store, not a call
        fuzzEnv.counter = envelope.counter;                // the hold and the release stay as they were
        fuzzEnv.value = envelope.value;
        toneStates[0] = { ranChannels<numChannels> (firstS1, toneStates[0].s1), ranChannels<numChannels> (firstS2, toneStates[0].s2) };
        toneStates[1] = { ranChannels<numChannels> (secondS1, toneStates[1].s1), ranChannels<numChannels> (secondS2, toneStates[1].s2) };
        fuzzDryPos = w;

        shaper.processStaged<numChannels> (shaped, bias, count, controls.params);

        // The DC blockers, then the output clip and the mix of the whole chunk, both channels in one batch.
        DcBlockerLanes dcBlock = fuzzDc;
        for (int i = 0; i < count; ++i)
        {
            const FloatLanes y = dcBlock.process (inLanes (shaped, i));
            for (int c = 0; c < numChannels; ++c)
                shaped[c][i] = y[c];
        }
        // A channel that is absent keeps its states.
        fuzzDc.x1 = ranChannels<numChannels> (dcBlock.x1, fuzzDc.x1);
        fuzzDc.y1 = ranChannels<numChannels> (dcBlock.y1, fuzzDc.y1);
        // The output clip, its second pass blending with the dry path into the channels.
        const float* const dryPath[2] = { dry[0], dry[1] };
        float* const mixed[2] = { numChannels >= 1 ? channels[0] + start : nullptr, numChannels == 2 ? channels[1] + start : nullptr };
        kneeClipAndMixInLanes<numChannels> (shaped, dryPath, mixed, count, kneeclip::Symmetric { 0.88f, 0.1f },
                                            FuzzMixRamp { mixStart, mixStep, start + 1 });
    }

    fuzzMix = controls.mixTarget;
}

// For the chain's pass, which counts the channels once for every stage.
template void FuzzStage::processChannels<0> (float* const*, int) noexcept;
template void FuzzStage::processChannels<1> (float* const*, int) noexcept;
template void FuzzStage::processChannels<2> (float* const*, int) noexcept;
