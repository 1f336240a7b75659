#include "GrainMangler.h"
#include "StageChannels.h"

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
    recordFrames.assign (stereoring::ringFloats (bufferMask), 0.0f);
    writeIndex = 0;

    OnePole lowpass;
    lowpass.setCutoff (8000.0f, rate);
    DcBlocker dc;
    dc.prepare (rate);
    wetLowpass = inBothLanes<OnePoleLanes> (lowpass);
    outputDc = inBothLanes<DcBlockerLanes> (dc);

    setTempo (0.5 * rate); // 120 BPM until the first block says otherwise

    amount.reset (rate, 0.05);
    amount.setCurrentAndTargetValue (0.0f);

    step = stepFor (stepBeats[0]);

    grainPhase = FloatLanes { 0.0f, 0.5f, 0.0f, 0.5f };
    grainOffset = FloatLanes {};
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
    float* channels[2] = { frame, frame + 1 };
    process (channels, numChannels, 1);
}

void GrainMangler::process (float* const* channelData, int numChannels, int numFrames) noexcept
{
    forChannelCount (stageChannels (channelData, numChannels),
                     [&] (auto channels) { processChannels<decltype (channels)::value> (channelData, numFrames); });
}

template <int channels>
void GrainMangler::processChannels (float* const* channelData, int numFrames) noexcept
{
    const float S = (float) step;
    const float dec = 1.0f / S;
    const float maxDelay = (float) (bufferLength - 4);

    // The grains' windows and delays depend on time and the random sequence,
    // not on the signal: a chunk's worth is taken first, in frame order (the
    // draws keep their order), with the windows' sine arguments gathered for
    // one batched call; then the frames are read with the windows they form.
    struct FrameControls
    {
        float s;
        alignas (16) float delay[4];
        alignas (16) float sineArg[4]; // pi times each grain's phase
    };
    constexpr int chunk = 32;
    FrameControls controls[chunk];
    float sines[chunk * 4]; // two or four a frame
    FloatLanes sums[chunk]; // each frame's grains, summed

    const IntLanes isPitched { -1, -1, 0, 0 };
    const FloatLanes gainLanes = loadLanes (windowGain);

    float* const line = recordFrames.data();
    // The write index in a register: the stores to the line and the block could otherwise be to it.
    const int mask = bufferMask;
    int w = writeIndex;

    for (int start = 0; start < numFrames; start += chunk)
    {
        const int count = std::min (chunk, numFrames - start);
        // Grains 2 and 3 run on the phases of 0 and 1, which get the same
        // arithmetic, so from preparation on they share their sines: a chunk
        // takes two sines a frame, packed as they come, unless some frame's
        // arguments differ; then it takes all four.
        IntLanes shared { -1, -1, -1, -1 };

        // The states go from the members into registers and back around each
        // part of the chunk: across the call for the sines they would be spilled anyway.
        FloatLanes phase = grainPhase;
        FloatLanes offset = grainOffset;

        for (int k = 0; k < count; ++k)
        {
            auto& f = controls[k];
            f.s = amount.getNextValue();

            const FloatLanes stepped = phase - dec;
            const IntLanes wraps = stepped < 0.0f;
            phase = wraps ? stepped + 1.0f : stepped;
            if (anyLane (wraps))
                for (int n = 0; n < 4; ++n) // in grain order, as the draws go
                    if (wraps[n])
                        offset[n] = nextRandom (seed) * S * offsetRange[n];

            const FloatLanes arg = dspconst::pi * phase;
            shared &= (IntLanes) arg == (IntLanes) shuffleLanes<0, 1, 0, 1> (arg); // bit for bit
            storeLanes (f.sineArg, arg);
            storeLanes (sines + 2 * k, arg); // lanes 2 and 3 land where the next frame writes
            // A pitched grain's delay falls by S over its life, so it plays at double speed.
            const FloatLanes reach = isPitched ? phase * S : broadcast (S);
            storeLanes (f.delay, clampLanes (reach + offset + 2.0f, 2.0f, maxDelay));
        }
        grainPhase = phase;
        grainOffset = offset;

        if constexpr (channels == 0)
        {
            // Nothing is read or written, but time runs on.
            w = (w + count) & mask;
            continue;
        }

        const bool pairsShared = shared[2] & shared[3];
        if (pairsShared)
            sinfArray (sines, sines, 2 * count);
        else
        {
            for (int k = 0; k < count; ++k)
                storeLanes (sines + 4 * k, loadLanes (controls[k].sineArg));
            sinfArray (sines, sines, 4 * count);
        }
        // Frame k's window, formed where the frame is read.
        const auto window = [&] (int k) {
            const FloatLanes sine = pairsShared ? shuffleLanes<0, 1, 0, 1> (loadTwoLanes (sines + 2 * k)) : loadLanes (sines + 4 * k);
            return sine * sine * gainLanes;
        };

        // Both channels of frame start + k in lanes 0 and 1; in mono lane 1 runs on silence and is dropped.
        const auto input = [&] (int k) {
            const int i = start + k;
            return channels == 2 ? FloatLanes { channelData[0][i], channelData[1][i], 0.0f, 0.0f }
                                 : FloatLanes { channelData[0][i], 0.0f, 0.0f, 0.0f };
        };

        // The writes and reads first, frame after frame, and then the filters:
        // the reads of one frame do not wait for the filters of the last.
        for (int k = 0; k < count; ++k)
        {
            const auto& f = controls[k];
            stereoring::writeFrame (line, mask, (w + k) & mask, input (k), channels);

            // The four grains, each read by both channels; the sum then runs in grain order.
            FloatLanes pitched, repeats;
            stereoring::readWindowed4 (line, mask, (w + k) & mask, loadLanes (f.delay), window (k), pitched, repeats);
            sums[k] = 0.0f + pitched + shuffleLanes<2, 3, 2, 3> (pitched) + repeats + shuffleLanes<2, 3, 2, 3> (repeats);
        }

        OnePoleLanes lowpass = wetLowpass;
        DcBlockerLanes dc = outputDc;
        for (int k = 0; k < count; ++k)
        {
            const auto& f = controls[k];
            const int i = start + k;
            const float wet = 0.95f * f.s;
            const float dry = 1.0f - 0.45f * wet;
            const FloatLanes x = input (k);

            const FloatLanes lp = lowpass.process (sums[k]);
            const FloatLanes z = dc.process (lp);
            const FloatLanes out = f.s > 0.0f ? x * dry + z * wet : x;
            channelData[0][i] = out[0];
            if constexpr (channels == 2)
                channelData[1][i] = out[1];
        }
        wetLowpass.state = ranChannels<channels> (lowpass.state, wetLowpass.state);
        outputDc.x1 = ranChannels<channels> (dc.x1, outputDc.x1);
        outputDc.y1 = ranChannels<channels> (dc.y1, outputDc.y1);
        w = (w + count) & mask;
    }

    writeIndex = w;
}

// For the chain's pass, which counts the channels once for every stage.
template void GrainMangler::processChannels<0> (float* const*, int) noexcept;
template void GrainMangler::processChannels<1> (float* const*, int) noexcept;
template void GrainMangler::processChannels<2> (float* const*, int) noexcept;
