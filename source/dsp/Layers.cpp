#include "Layers.h"
#include "StageChannels.h"

#include <algorithm>
#include <cmath>
#include <limits>

Layers::Gains Layers::gainsFor (float s) noexcept
{
    // Unison from 0 (full at 35 %), sub-octave from 20 % (full at 70 %), octave-up from 40 %.
    const float u = std::clamp (s / 0.35f, 0.0f, 1.0f);
    const float d = std::clamp (2.0f * (s - 0.2f), 0.0f, 1.0f);
    const float p = std::clamp ((s - 0.4f) / 0.6f, 0.0f, 1.0f);

    const float du = 0.95f * d;
    const float uu = 0.8f * u;
    const float k = 1.0f / std::sqrt (1.0f + 0.4f * (du * du + uu * uu + p * p));
    return { u, d, p, k };
}

void Layers::prepare (double rate)
{
    sampleRate = rate;

    downPeriod = std::max (256, (int) std::round (0.11 * rate));
    upPeriod = std::max (256, (int) std::round (0.075 * rate));

    // Longer than any tap reaches back, and a power of two so the write index wraps with a mask.
    bufferLength = nextPowerOfTwo (std::max ((int) (0.08 * rate), 3 * downPeriod));
    bufferMask = bufferLength - 1;
    delayFrames.assign (stereoring::ringFloats (bufferMask), 0.0f);
    writeIndex = 0;

    DcBlocker dc;
    dc.prepare (rate);
    SvfLowpass lowpass;
    lowpass.prepare (rate, 5000.0f); // held at 95 % of Nyquist at low rates
    OnePole cut;
    cut.setCutoff (60.0f, rate);
    outputDc = inBothLanes<DcBlockerLanes> (dc);
    inputLowpass = inBothLanes<SvfLowpassLanes> (lowpass);
    lowCut = inBothLanes<OnePoleLanes> (cut);

    const float fs = (float) rate;
    holdSamples = std::max (1, (int) (0.07 * rate));
    driftCoef = 1.0f - ::expf (-1.0f / (0.15f * fs));

    amount.reset (rate, 0.05);
    amount.setCurrentAndTargetValue (0.0f);

    tapPhase = FloatLanes { 0.0f, 0.5f, 0.0f, 0.5f };
    tapOffset = FloatLanes {};

    const float startPhase[3] = { 0.0f, 0.74f * dspconst::pi, 1.48f * dspconst::pi };
    for (int c = 0; c < 2; ++c)
    {
        unisonPhase[c] = unisonDrift[c] = unisonTarget[c] = FloatLanes {};
        unisonCounter[c] = IntLanes {};
        voiceStep[c] = voiceBase[c] = FloatLanes {};
        for (int v = 0; v < 3; ++v)
        {
            unisonPhase[c][v] = c == 0 ? startPhase[v] : dspconst::pi + startPhase[v];
            voiceStep[c][v] = unisonRate[(size_t) (3 * c + v)] * (dspconst::twoPi / fs);
            voiceBase[c][v] = unisonBaseMs[(size_t) v] * 0.001f * fs;
        }
    }
    voiceHold = IntLanes { holdSamples, holdSamples, holdSamples, std::numeric_limits<int>::max() };

    const float downStep = 0.5f / (float) downPeriod;
    const float upStep = 1.0f / (float) upPeriod;
    tapStep = FloatLanes { downStep, downStep, -upStep, -upStep };
    tapLength = FloatLanes { (float) downPeriod, (float) downPeriod, (float) upPeriod, (float) upPeriod };
    unisonDepthScale = 0.008f * fs;
}

void Layers::setAmount (float bleed) noexcept
{
    amount.setTargetValue (std::clamp (bleed, 0.0f, 1.0f));
}

void Layers::processFrame (float* frame, int numChannels) noexcept
{
    float* channels[2] = { frame, frame + 1 };
    process (channels, numChannels, 1);
}

const Layers::Gains& Layers::gainsForAmount (float sRaw) noexcept
{
    const auto bits = bitsOf (sRaw);
    if (! lastGainsValid || bits != lastGainsAmountBits)
    {
        lastGains = gainsFor (std::clamp (sRaw, 0.0f, 1.0f));
        lastGainsAmountBits = bits;
        lastGainsValid = true;
    }
    return lastGains;
}

void Layers::process (float* const* channelData, int numChannels, int numFrames) noexcept
{
    forChannelCount (stageChannels (channelData, numChannels),
                     [&] (auto channels) { processChannels<decltype (channels)::value> (channelData, numFrames); });
}

template <int channels>
void Layers::processChannels (float* const* channelData, int numFrames) noexcept
{
    const float maxDelay = (float) (bufferLength - 4);

    // What a frame reads and how loud: everything that depends on time and
    // the random sequence but not on the signal. A chunk's worth is taken
    // first, in frame order (the random draws keep their order), with the
    // arguments of all its sines gathered for one batched call; then each
    // frame forms its windows and delays from its sines and uses them.
    struct FrameControls
    {
        float sRaw;
        Gains gains;
        alignas (16) float tapDelay[4]; // sub-octave taps A and B, then octave-up taps A and B
        FloatLanes unisonDrift[2];      // channel c's voices' drift in lanes 0 to 2, as this frame left it
    };
    constexpr int chunk = 32;
    FrameControls controls[chunk];

    constexpr bool stereo = channels == 2;

    // Per frame: the four tap windows' arguments, then those of the voices of each channel.
    // A channel's voices are stored as four lanes, so four floats of room follow.
    const int sinesPerFrame = 4 + 3 * channels;
    float sines[chunk * 10 + 4];

    // A chunk's pass over its controls takes the oscillators from the members into locals and hands them
    // back before the sines' call; the pass over its frames runs the filters on the members themselves
    // (the frames keep them in memory anyway). So only indices stay in registers across the call.
    for (int start = 0; start < numFrames; start += chunk)
    {
        const int count = std::min (chunk, numFrames - start);

        // The oscillators, drifts and hold counters: a store through a float pointer could otherwise
        // be to the members. The rate's factors are read where they are used, once a frame each.
        FloatLanes tapPhaseNow = tapPhase, tapOffsetNow = tapOffset;
        FloatLanes voicePhase[2] = { unisonPhase[0], unisonPhase[1] };
        FloatLanes voiceDrift[2] = { unisonDrift[0], unisonDrift[1] };
        FloatLanes voiceTarget[2] = { unisonTarget[0], unisonTarget[1] };
        IntLanes voiceCounter[2] = { unisonCounter[0], unisonCounter[1] };
        const IntLanes counterStep { 1, 1, 1, 0 }; // the idle lane stays below its hold
        const FloatLanes tapWrap { -1.0f, -1.0f, 1.0f, 1.0f };
        const IntLanes isSubLane { -1, -1, 0, 0 };

        // The amount and its gains first, in a loop of their own, so that the next one calls nothing. While
        // the amount rests the chunk's frames share them, kept in the first frame's controls.
        const bool gliding = amount.isSmoothing();
        for (int k = 0; k < (gliding ? count : 1); ++k)
        {
            controls[k].sRaw = amount.getNextValue();
            controls[k].gains = gainsForAmount (controls[k].sRaw);
        }

        for (int k = 0; k < count; ++k)
        {
            auto& f = controls[k];
            float* const arg = sines + k * sinesPerFrame;

            // Sub-octave phases rise and wrap at 1; octave-up phases fall and wrap at 0, each
            // wrap of those drawing a new offset, in tap order.
            const FloatLanes stepped = tapPhaseNow + tapStep;
            const IntLanes wrapsDown = (stepped >= 1.0f) & isSubLane;
            const IntLanes wrapsUp = (stepped < 0.0f) & ~isSubLane;
            tapPhaseNow = (wrapsDown | wrapsUp) ? stepped + tapWrap : stepped;
            if (anyLane (wrapsUp))
                for (int tap = 2; tap < 4; ++tap)
                    if (wrapsUp[tap])
                        tapOffsetNow[tap] = nextRandom (seed) * 0.35f * (float) upPeriod;
            storeLanes (arg, dspconst::pi * tapPhaseNow);
            // Sub-octave: 2 + phase·length (their zero offset adds nothing); octave-up: phase·length + offset + 2.
            storeLanes (f.tapDelay, clampLanes (tapPhaseNow * tapLength + tapOffsetNow + 2.0f, 2.0f, maxDelay));

            for (int c = 0; c < channels; ++c)
            {
                const FloatLanes phase = voicePhase[c] + voiceStep[c];
                voicePhase[c] = phase > dspconst::twoPi ? phase - dspconst::twoPi : phase;
                storeLanes (arg + 4 + 3 * c, voicePhase[c]); // the idle lane lands where the next store or frame writes

                IntLanes& counter = voiceCounter[c];
                counter += counterStep;
                if (anyLane (counter >= voiceHold))
                    for (int v = 0; v < 3; ++v) // in voice order, as the draws go
                        if (counter[v] >= holdSamples)
                        {
                            counter[v] = 0;
                            voiceTarget[c][v] = nextRandom (seed);
                        }
                voiceDrift[c] += (voiceTarget[c] - voiceDrift[c]) * driftCoef;
                f.unisonDrift[c] = voiceDrift[c];
            }
        }

        tapPhase = tapPhaseNow;
        tapOffset = tapOffsetNow;
        for (int c = 0; c < channels; ++c)
        {
            unisonPhase[c] = voicePhase[c];
            unisonDrift[c] = voiceDrift[c];
            unisonTarget[c] = voiceTarget[c];
            unisonCounter[c] = voiceCounter[c];
        }

        if constexpr (channels == 0)
        {
            // Nothing is read or written, but time runs on.
            writeIndex = (writeIndex + count) & bufferMask;
            continue;
        }

        sinfArray (sines, sines, count * sinesPerFrame);

        // The write index in a register: the stores to the line and the block could otherwise be to it.
        float* const line = delayFrames.data();
        const int mask = bufferMask;
        int w = writeIndex;
        // In mono lane 1 runs on silence: the right channel's filters are put back after the chunk.
        const SvfLowpassLanes lowpassBefore = inputLowpass;
        const OnePoleLanes cutBefore = lowCut;
        const DcBlockerLanes dcBefore = outputDc;
        for (int k = 0; k < count; ++k)
        {
            const auto& f = controls[k];
            const auto& level = controls[gliding ? k : 0];
            const float* const sine = sines + k * sinesPerFrame;
            const int n = start + k;

            // Squared-sine windows; the voices' delays from their sines and drifts.
            const FloatLanes tapSine = loadLanes (sine);
            const FloatLanes tapWindow = tapSine * tapSine;
            FloatLanes delay[2];
            for (int c = 0; c < channels; ++c)
            {
                const FloatLanes m = 0.5f * (0.5f + 0.5f * loadLanes (sine + 4 + 3 * c)) + 0.5f * f.unisonDrift[c];
                delay[c] = clampLanes (voiceBase[c] + m * unisonDepthScale * level.gains.unison, 2.0f, maxDelay);
            }
            if constexpr (channels == 1)
                delay[1] = delay[0];
            // Voices 0 and 1 of the left and the right channel (L, R, L, R), then voice 2 (L, R, L, R
            // again). In mono the right's are the left's.
            const FloatLanes voiceDelay01 = shuffleLanes<0, 4, 1, 5> (delay[0], delay[1]);
            const FloatLanes voiceDelay2 = shuffleLanes<2, 6, 2, 6> (delay[0], delay[1]);

            // Both channels in lanes 0 and 1; in mono lane 1 runs on silence and is dropped.
            const FloatLanes x = stereo ? FloatLanes { channelData[0][n], channelData[1][n], 0.0f, 0.0f }
                                        : FloatLanes { channelData[0][n], 0.0f, 0.0f, 0.0f };
            const FloatLanes lp = inputLowpass.process (x);
            const FloatLanes conditioned = lp - lowCut.process (lp);
            stereoring::writeFrame (line, mask, w, conditioned, channels);

            // The four taps, each read by both channels, then the three voices of each;
            // the sums then run in their order.
            FloatLanes subTaps, upTaps;
            stereoring::readWindowed4 (line, mask, w, loadLanes (f.tapDelay), tapWindow, subTaps,
                                       upTaps);
            const FloatLanes voices01 = stereoring::readAlternating4 (line, mask, w, voiceDelay01);
            const FloatLanes voice2 = stereoring::readAlternating2 (line, mask, w, voiceDelay2);

            const FloatLanes subOctave = 0.0f + subTaps + shuffleLanes<2, 3, 2, 3> (subTaps);
            const FloatLanes octaveUp = 0.0f + upTaps + shuffleLanes<2, 3, 2, 3> (upTaps);
            const FloatLanes unison = 0.577f * (0.0f + voices01 + shuffleLanes<2, 3, 2, 3> (voices01) + voice2);

            const FloatLanes y = x + 0.8f * level.gains.unison * unison + 0.95f * level.gains.subOctave * subOctave
                + level.gains.octaveUp * octaveUp;
            const FloatLanes z = outputDc.process (y);
            // Exactly the input while the amount rests at 0; the blocker runs on regardless.
            const FloatLanes out = level.sRaw > 0.0f ? z * level.gains.loudness : x;
            channelData[0][n] = out[0];
            if constexpr (stereo)
                channelData[1][n] = out[1];

            w = (w + 1) & mask;
        }
        if constexpr (channels == 1)
        {
            inputLowpass.s1 = ranChannels<1> (inputLowpass.s1, lowpassBefore.s1);
            inputLowpass.s2 = ranChannels<1> (inputLowpass.s2, lowpassBefore.s2);
            lowCut.state = ranChannels<1> (lowCut.state, cutBefore.state);
            outputDc.x1 = ranChannels<1> (outputDc.x1, dcBefore.x1);
            outputDc.y1 = ranChannels<1> (outputDc.y1, dcBefore.y1);
        }
        writeIndex = w;
    }
}

// For the chain's pass, which counts the channels once for every stage.
template void Layers::processChannels<0> (float* const*, int) noexcept;
template void Layers::processChannels<1> (float* const*, int) noexcept;
template void Layers::processChannels<2> (float* const*, int) noexcept;
