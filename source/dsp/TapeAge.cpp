#include "TapeAge.h"
#include "StageChannels.h"

#include "ExactMath.h"

#include <algorithm>
#include <cmath>

namespace
{
    // The read point stays at least this far behind the write point, so the
    // sample just written is never read; at age 0 this is the whole delay.
    constexpr float baseDelay = (float) TapeAge::latencySamples();

    // Modulation depths at full age, in seconds.
    constexpr float wowDepth = 0.006f;
    constexpr float flutter1Depth = 0.00035f;
    constexpr float flutter2Depth = 0.00018f;
    constexpr float driftDepth = 0.0025f;

}

void TapeAge::prepare (double newSampleRate)
{
    sampleRate = newSampleRate;

    size = nextPowerOfTwo ((int) (0.12 * sampleRate)); // 120 ms: far more than the deepest modulation
    mask = size - 1;

    for (auto& filter : lp)
        filter.setCutoff (19000.0f, sampleRate);

    for (auto& line : buffer)
        line.assign ((size_t) size, 0.0f);

    setAge (0.0f);

    const float fs = (float) sampleRate;
    holdSamples = std::max (1, (int) (0.045 * sampleRate));
    randCoef = 1.0f - ::expf (-1.0f / (0.09f * fs));

    age.reset (sampleRate, 0.08);
    age.setCurrentAndTargetValue (0.0f);

    writePos = 0;
    for (int c = 0; c < 2; ++c)
    {
        lp[c].state = 0.0f;
        for (auto& p : phase[c])
            p = 0.0f;
        holdCounter[c] = 0;
        randTarget[c] = 0.0f;
        randValue[c] = 0.0f;
    }
    // The seed is left alone: the random sequence runs on across preparations.
}

void TapeAge::setAge (float amount) noexcept
{
    const float a = juce::jlimit (0.0f, 1.0f, amount);
    age.setTargetValue (a);

    drive = 1.0f + 0.55f * a;

    const auto ageBits = bitsOf (a);
    auto& last = lastAgeSettings;
    if (last.valid && last.ageBits == ageBits && last.rateBits == bitsOf (sampleRate))
    {
        threshold = last.threshold;
        for (auto& filter : lp)
            filter.coef = last.lpCoef;
        makeup = last.makeup;
        return;
    }

    threshold = ::powf (0.78f, a);

    const float cutoff = 19000.0f * ::powf (0.421052635f, a); // 19 kHz down to 8 kHz
    for (auto& filter : lp)
        filter.setCutoff (cutoff, sampleRate);

    // Make-up for the loudness that drive and clip take from a half-scale sine.
    const float tNeg = 0.75f * threshold;
    double sumClipped = 0.0, sumDry = 0.0;
    float sines[128];
    for (int i = 0; i < 128; ++i)
        sines[i] = (float) i * dspconst::twoPi / 128.0f;
    sinfArray (sines, sines, 128);
    for (int i = 0; i < 128; ++i)
    {
        const float s = 0.5f * sines[i];
        const float y = kneeClipAsymmetric (drive * s, threshold, tNeg);
        sumClipped += (double) (y * y);
        sumDry += (double) (s * s);
    }
    const float ratio = (float) std::sqrt (std::max (sumClipped, 1e-20) / std::max (sumDry, 1e-20));
    makeup = 1.0f / std::max (ratio, 0.0001f);

    last = { ageBits, bitsOf (sampleRate), true, threshold, lp[0].coef, makeup };
}

void TapeAge::process (float* const* channels, int channelCount, int numSamples) noexcept
{
    // Two lines, two filters and two sets of oscillators: channels beyond them
    // are left alone, and without a channel array the stage runs on nothing.
    forChannelCount (stageChannels (channels, channelCount),
                     [&] (auto numChannels) { processChannels<decltype (numChannels)::value> (channels, numSamples); });
}

template <int numChannels>
void TapeAge::processChannels (float* const* channels, int numSamples) noexcept
{
    const float fs = (float) sampleRate;
    const float w = dspconst::twoPi / fs;
    const float wowSamples = wowDepth * fs;
    const float flutter1Samples = flutter1Depth * fs;
    const float flutter2Samples = flutter2Depth * fs;
    const float driftSamples = driftDepth * fs;
    const float tNeg = 0.75f * threshold;

    // Where each frame reads and how much the level dips depend on time, the
    // smoothed age and the random sequence, not on the signal: a chunk's worth
    // is taken first, in frame order (channel 0 draws before channel 1, as
    // before), then the frames use it. The oscillators' phases of the chunk
    // come first of all, so that their sines are taken in one batch.
    struct FrameControls
    {
        float a;
        IntLanes readStart; // channel c's in lane c
        FloatLanes frac, gain;
    };
    constexpr int chunk = 32;
    FrameControls controls[chunk];
    const int oscillators = 3 * numChannels; // a frame's sines: channel c's wow, flutter 1, flutter 2 at 3c
    float sines[chunk * rate.size()];

    float* const left = buffer[0].data();
    float* const right = buffer[1].data();
    OnePoleLanes lowpass (lp);

    // Kept in locals for the frame loop: its stores into the lines and the
    // channels could otherwise be taken for stores into the members.
    float* const out0 = numChannels >= 1 ? channels[0] : nullptr;
    float* const out1 = numChannels == 2 ? channels[1] : out0;
    const int lineMask = mask;
    const float gainDrive = drive, clipPos = threshold, gainMakeup = makeup;
    int write = writePos;

    for (int start = 0; start < numSamples; start += chunk)
    {
        const int count = std::min (chunk, numSamples - start);

        for (int k = 0; k < count; ++k)
            for (int c = 0; c < numChannels; ++c)
            {
                float* const ph = phase[c];
                for (int j = 0; j < 3; ++j)
                {
                    ph[j] += rate[(size_t) (3 * c + j)] * w;
                    if (ph[j] > dspconst::twoPi)
                        ph[j] -= dspconst::twoPi;
                    sines[k * oscillators + 3 * c + j] = ph[j];
                }
            }
        sinfArray (sines, sines, count * oscillators);

        for (int k = 0; k < count; ++k)
        {
            auto& f = controls[k];
            const float a = age.getNextValue();
            f.a = a;
            const float base = (float) ((writePos + k) & mask) - baseDelay;

            // The random drift runs channel by channel (channel 0 draws first).
            for (int c = 0; c < numChannels; ++c)
            {
                if (++holdCounter[c] >= holdSamples)
                {
                    holdCounter[c] = 0;
                    randTarget[c] = nextRandom (seed);
                }
                randValue[c] += randCoef * (randTarget[c] - randValue[c]);
            }
            if constexpr (numChannels == 0)
                continue;

            // The rest in lanes, a channel to a lane; in mono lane 1 repeats channel 0.
            const float* const sine = sines + k * oscillators;
            const int second = 3 * (numChannels - 1);
            const FloatLanes wowSine { sine[0], sine[second], 0.0f, 0.0f };
            const FloatLanes flutter1Sine { sine[1], sine[second + 1], 0.0f, 0.0f };
            const FloatLanes flutter2Sine { sine[2], sine[second + 2], 0.0f, 0.0f };
            const FloatLanes drift { randValue[0], randValue[numChannels - 1], 0.0f, 0.0f };

            // Each term lies between 0 and its depth: the modulation only ever lengthens the delay.
            const FloatLanes m = a * wowSamples * (0.5f + 0.5f * wowSine) + a * flutter1Samples * (0.5f + 0.5f * flutter1Sine)
                + a * flutter2Samples * (0.5f + 0.5f * flutter2Sine);
            const FloatLanes delay = drift * a * driftSamples + m;
            const FloatLanes pos = base - delay;
            // std::floor's integer: as LaneFloor checks for ±(2^−21 … 65536), and trivially nearer 0; a position is never −0.
            const IntLanes floored = floorLanes (pos);
            // The mask is a modulo that never goes negative, the line being a power of two long.
            f.readStart = (floored - 1) & mask;
            f.frac = pos - toFloatLanes (floored);
            f.gain = 1.0f - 0.24f * a * (0.5f - 0.5f * wowSine);
        }

        if constexpr (numChannels == 0)
        {
            // Nothing is read or written, but time runs on.
            writePos = (writePos + count) & mask;
            continue;
        }

        // A read lies at least two frames behind its frame's write and far
        // less than a line behind: the chunk's input goes into the lines
        // first, and every read of the chunk still finds what it found before.
        for (int k = 0; k < count; ++k)
        {
            const int slot = (write + k) & lineMask;
            left[slot] = out0[start + k];
            if constexpr (numChannels == 2)
                right[slot] = out1[start + k];
        }

        // The reads, interpolations and gains are independent from frame to
        // frame: two frames at a time, frame k's channels in lanes 0 and 1,
        // frame k + 1's in lanes 2 and 3 (in mono a channel's lane repeats it).
        // Frame k's channel c lands at 2k + c; an odd count's last frame is
        // taken twice.
        float interpolated[2 * chunk + 2], gained[2 * chunk + 2];
        for (int k = 0; k < count; k += 2)
        {
            const auto& f0 = controls[k];
            const auto& f1 = controls[std::min (k + 1, count - 1)];
            const float* const second = numChannels == 2 ? right : left;
            const FloatLanes rows[4] { loadFourWrapped (left, f0.readStart[0], lineMask),
                                       loadFourWrapped (second, f0.readStart[1], lineMask),
                                       loadFourWrapped (left, f1.readStart[0], lineMask),
                                       loadFourWrapped (second, f1.readStart[1], lineMask) };
            FloatLanes ym1, y0, y1, y2;
            transposeLanes (rows, ym1, y0, y1, y2);

            // Catmull-Rom written around y0, so that frac = 0 returns y0 exactly.
            const FloatLanes frac = shuffleLanes<0, 1, 4, 5> (f0.frac, f1.frac);
            const FloatLanes c1 = 0.5f * y1 - 0.5f * ym1;
            const FloatLanes c2 = ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2;
            const FloatLanes c3 = 1.5f * y0 - 0.5f * ym1 - 1.5f * y1 + 0.5f * y2;
            const FloatLanes y = ((c3 * frac + c2) * frac + c1) * frac + y0;
            storeLanes (interpolated + 2 * k, y);
            storeLanes (gained + 2 * k, shuffleLanes<0, 1, 4, 5> (f0.gain, f1.gain) * y * gainDrive);
        }

        // The clip and the low-pass, frame by frame.
        for (int k = 0; k < count; ++k)
        {
            const int n = start + k;
            const float* const u = gained + 2 * k;
            const FloatLanes clipped { kneeClipAsymmetric (u[0], clipPos, tNeg),
                                       numChannels == 2 ? kneeClipAsymmetric (u[1], clipPos, tNeg) : 0.0f, 0.0f, 0.0f };
            const FloatLanes filtered = lowpass.process (clipped * gainMakeup);

            const float* const y = interpolated + 2 * k;
            out0[n] = controls[k].a > 0.0f ? filtered[0] : y[0];
            if constexpr (numChannels == 2)
                out1[n] = controls[k].a > 0.0f ? filtered[1] : y[1];
        }
        write = (write + count) & lineMask;
        writePos = write;
    }

    lowpass.storeTo (lp, numChannels);
}
