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

    // The oscillators' phases (TapeAge::phase) stepped a frame at a time and
    // stored for the sines: eight lanes in one register with AVX2; without,
    // two halves of four, which stay in registers where eight lanes would not.
    struct OscillatorPhases
    {
#ifdef __AVX2__
        FloatLanes8 phase, step;

        OscillatorPhases (const FloatLanes8& now, const FloatLanes8& perFrame) noexcept : phase (now), step (perFrame) {}
        void storeTo (FloatLanes8& now) const noexcept { now = phase; }

        void advance (float* sines) noexcept
        {
            phase = phase + step;
            wrapAboveLanes (phase, dspconst::twoPi);
            storeLanes (sines, phase);
        }
#else
        FloatLanes low, high, lowStep, highStep;

        OscillatorPhases (const FloatLanes8& now, const FloatLanes8& perFrame) noexcept
        {
            splitLanes (now, low, high);
            splitLanes (perFrame, lowStep, highStep);
        }
        void storeTo (FloatLanes8& now) const noexcept { joinLanes (now, low, high); }

        void advance (float* sines) noexcept
        {
            low = low + lowStep;
            high = high + highStep;
            wrapAboveLanes (low, dspconst::twoPi);
            wrapAboveLanes (high, dspconst::twoPi);
            storeLanes (sines, low);
            storeLanes (sines + 4, high);
        }
#endif
    };
}

void TapeAge::prepare (double newSampleRate)
{
    sampleRate = newSampleRate;

    size = nextPowerOfTwo ((int) (0.12 * sampleRate)); // 120 ms: far more than the deepest modulation
    mask = size - 1;
    // A chunk writes its input before it reads: it must end before its writes
    // reach the oldest sample its first frame reads (the deepest delay and
    // the interpolation's reach), which only a very low rate's short line
    // brings within 32 frames.
    const double deepest = baseDelay + (wowDepth + flutter1Depth + flutter2Depth + driftDepth) * sampleRate;
    chunkFrames = std::clamp (size - (int) std::ceil (deepest) - 4, 1, maxChunkFrames);

    for (auto& line : buffer)
        line.assign ((size_t) size, 0.0f);

    setAge (0.0f);

    const float fs = (float) sampleRate;
    holdSamples = std::max (1, (int) (0.045 * sampleRate));
    randCoef = 1.0f - ::expf (-1.0f / (0.09f * fs));

    const float w = dspconst::twoPi / fs;
    for (size_t i = 0; i < rate.size(); ++i)
        phaseStep[i] = rate[i] * w;
    wowSamples = wowDepth * fs;
    flutter1Samples = flutter1Depth * fs;
    flutter2Samples = flutter2Depth * fs;
    driftSamples = driftDepth * fs;

    age.reset (sampleRate, 0.08);
    age.setCurrentAndTargetValue (0.0f);

    writePos = 0;
    phase = FloatLanes8 {};
    lp.state = FloatLanes {};
    for (int c = 0; c < 2; ++c)
    {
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
        lp.coef = FloatLanes { last.lpCoef, last.lpCoef, 0.0f, 0.0f };
        makeup = last.makeup;
        return;
    }

    threshold = ::powf (0.78f, a);

    const float cutoff = 19000.0f * ::powf (0.421052635f, a); // 19 kHz down to 8 kHz
    OnePole filter;
    filter.setCutoff (cutoff, sampleRate);
    lp.coef = inBothLanes<OnePoleLanes> (filter).coef;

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

    last = { ageBits, bitsOf (sampleRate), true, threshold, filter.coef, makeup };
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
    if constexpr (numChannels == 0)
    {
        // Nothing is read or written, but time runs on.
        for (int n = 0; n < numSamples; ++n)
            age.getNextValue();
        writePos = (writePos + numSamples) & mask;
        return;
    }

    // Where each frame reads and how much the level dips depend on time, the
    // smoothed age and the random sequence, not on the signal: a chunk's
    // worth is taken first, in frame order (channel 0 draws before channel 1,
    // as before), with the oscillators' phases gathered for one batch of
    // sines; then the frames use it. Frame k's age at k, its channel c's
    // drift at 2k + c (in mono, 2k + 1 repeats channel 0).
    constexpr int chunk = maxChunkFrames;
    constexpr int oscillators = 3 * numChannels; // a frame's sines: channel c's wow, flutter 1, flutter 2 at 3c
    float frameAge[chunk], drift[2 * chunk];
    float sines[chunk * rate.size() + 8]; // a frame's lanes past its sines land where the next frame's go

    // In mono the second channel's oscillators stand still: a step of 0
    // leaves a phase as it is, and a phase within its period never wraps.
    FloatLanes8 step = phaseStep;
    if constexpr (numChannels == 1)
        step = step * FloatLanes8 { 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f };
    OscillatorPhases oscillatorPhases (phase, step);

    float* const left = buffer[0].data();
    float* const right = buffer[1].data();
    float* const secondLine = numChannels == 2 ? right : left;
    OnePoleLanes lowpass = lp;

    // Kept in locals for the frame loop: its stores into the lines and the
    // channels could otherwise be taken for stores into the members.
    float* const out0 = channels[0];
    float* const out1 = numChannels == 2 ? channels[1] : out0;
    const int lineMask = mask;
    // The lanes' constants broadcast once: a chunk's call for its sines would otherwise see them built again after it.
    const FloatLanes wowDepthNow = broadcast (wowSamples), flutter1DepthNow = broadcast (flutter1Samples),
                     flutter2DepthNow = broadcast (flutter2Samples), driftDepthNow = broadcast (driftSamples);
    const FloatLanes gainDrive = broadcast (drive), gainMakeup = broadcast (makeup);
    const IntLanes lineMaskLanes { mask, mask, mask, mask };
    const float clipPos = threshold, tNeg = 0.75f * threshold;
    int write = writePos;

    for (int start = 0; start < numSamples; start += chunkFrames)
    {
        const int count = std::min (chunkFrames, numSamples - start);

        for (int k = 0; k < count; ++k)
        {
            oscillatorPhases.advance (sines + k * oscillators);

            frameAge[k] = age.getNextValue();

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
            drift[2 * k] = randValue[0];
            drift[2 * k + 1] = randValue[numChannels - 1];
        }
        sinfArray (sines, sines, count * oscillators);

        // Two frames at a time, frame k's channels in lanes 0 and 1, frame
        // k + 1's in 2 and 3 (in mono a channel's lane repeats it); an odd
        // count's last frame is taken twice. A read lies at least two frames
        // behind its frame's write and far less than a line behind: the
        // pair's input goes into the lines first, and every read still finds
        // what it would with the whole chunk written.
        const int second = 3 * (numChannels - 1);
        for (int k = 0; k < count; k += 2)
        {
            const int k1 = std::min (k + 1, count - 1);
            const float* const s0 = sines + k * oscillators;
            const float* const s1 = sines + k1 * oscillators;
            const FloatLanes wowSine { s0[0], s0[second], s1[0], s1[second] };
            const FloatLanes flutter1Sine { s0[1], s0[second + 1], s1[1], s1[second + 1] };
            const FloatLanes flutter2Sine { s0[2], s0[second + 2], s1[2], s1[second + 2] };
            const FloatLanes driftLanes { drift[2 * k], drift[2 * k + 1], drift[2 * k1], drift[2 * k1 + 1] };
            const FloatLanes a { frameAge[k], frameAge[k], frameAge[k1], frameAge[k1] };
            const float base0 = (float) ((write + k) & lineMask) - baseDelay;
            const float base1 = (float) ((write + k1) & lineMask) - baseDelay;
            const FloatLanes base { base0, base0, base1, base1 };

            // Each term lies between 0 and its depth: the modulation only ever lengthens the delay.
            const FloatLanes m = a * wowDepthNow * (0.5f + 0.5f * wowSine) + a * flutter1DepthNow * (0.5f + 0.5f * flutter1Sine)
                + a * flutter2DepthNow * (0.5f + 0.5f * flutter2Sine);
            const FloatLanes delay = driftLanes * a * driftDepthNow + m;
            const FloatLanes pos = base - delay;
            // std::floor's integer: as LaneFloor checks for ±(2^−21 … 65536), and trivially nearer 0; a position is never −0.
            const IntLanes floored = floorLanes (pos);
            // The mask is a modulo that never goes negative, the line being a power of two long.
            const IntLanes first = (floored - 1) & lineMaskLanes;
            const FloatLanes t = pos - toFloatLanes (floored);
            const FloatLanes gain = 1.0f - 0.24f * a * (0.5f - 0.5f * wowSine);

            // Frame k1's input written twice where it is frame k: the same value to the same slot.
            for (const int j : { k, k1 })
            {
                const int slot = (write + j) & lineMask;
                left[slot] = out0[start + j];
                if constexpr (numChannels == 2)
                    right[slot] = out1[start + j];
            }

            const FloatLanes rows[4] { loadFourWrapped (left, first[0], lineMask), loadFourWrapped (secondLine, first[1], lineMask),
                                       loadFourWrapped (left, first[2], lineMask), loadFourWrapped (secondLine, first[3], lineMask) };
            FloatLanes ym1, y0, y1, y2;
            transposeLanes (rows, ym1, y0, y1, y2);

            // Catmull-Rom written around y0, so that frac = 0 returns y0 exactly.
            const FloatLanes c1 = 0.5f * y1 - 0.5f * ym1;
            const FloatLanes c2 = ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2;
            const FloatLanes c3 = 1.5f * y0 - 0.5f * ym1 - 1.5f * y1 + 0.5f * y2;
            const FloatLanes y = ((c3 * t + c2) * t + c1) * t + y0;
            const FloatLanes gained = gain * y * gainDrive;

            // The clip and the low-pass, frame by frame; the low-pass runs once a frame.
            const auto finish = [&] (int j, int lane) {
                const FloatLanes clipped { kneeClipAsymmetric (gained[lane], clipPos, tNeg),
                                           numChannels == 2 ? kneeClipAsymmetric (gained[lane + 1], clipPos, tNeg) : 0.0f, 0.0f, 0.0f };
                const FloatLanes filtered = lowpass.process (clipped * gainMakeup);

                const int n = start + j;
                out0[n] = frameAge[j] > 0.0f ? filtered[0] : y[lane];
                if constexpr (numChannels == 2)
                    out1[n] = frameAge[j] > 0.0f ? filtered[1] : y[lane + 1];
            };
            finish (k, 0);
            if (k1 != k)
                finish (k1, 2);
        }
        write = (write + count) & lineMask;
    }

    writePos = write;
    oscillatorPhases.storeTo (phase);
    lp.state = ranChannels<numChannels> (lowpass.state, lp.state);
}

// For the chain's pass, which counts the channels once for every stage.
template void TapeAge::processChannels<0> (float* const*, int) noexcept;
template void TapeAge::processChannels<1> (float* const*, int) noexcept;
template void TapeAge::processChannels<2> (float* const*, int) noexcept;
