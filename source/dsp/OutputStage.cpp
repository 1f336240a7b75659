#include "OutputStage.h"
#include "Lanes.h"
#include "Primitives.h"
#include "StageChannels.h"

#include <algorithm>

void OutputStage::prepare (double sampleRate)
{
    space.prepare (sampleRate);
    spaceMix.reset (sampleRate, 0.05);
    spaceMix.setCurrentAndTargetValue (0.0f);
}

void OutputStage::setDamping (float age) noexcept
{
    space.setDamping (age);
}

void OutputStage::setMix (float target) noexcept
{
    spaceMix.setTargetValue (target);
}

void OutputStage::setLimiting (bool on) noexcept
{
    limiting = on;
}

namespace
{
    constexpr kneeclip::Symmetric limiterKnee { 0.89f, 0.11f };

    // The mix at rest in the widest lanes the code has, each lane the scalar
    // wet * wetGain + dry * dryGain.
    using MixLanes = WideLanes;
    using MixMask = WideMask;
    constexpr int mixWidth = wideLaneCount;

    // dst[0, count) = src's samples, or zeros for a channel not present: the
    // space's input. In lanes held in a register on the way: as a plain loop
    // the compiler makes it a string copy or a call to memcpy, whose start-up
    // a short block would pay in full.
    template <bool present>
    [[gnu::always_inline]] inline void copyOrZero (float* dst, const float* src, int count) noexcept
    {
        const int whole = count & -mixWidth;
        int i = 0;
        if constexpr (! present)
        {
            for (; i < whole; i += mixWidth)
                storeLanes (dst + i, MixLanes {});
            for (; i < count; ++i)
                dst[i] = 0.0f;
            return;
        }
        for (; i < whole; i += mixWidth)
        {
            MixLanes loaded;
            loadLanes (loaded, src + i);
            MixLanes v = loaded;
#if defined(__SSE__)
            asm(""
                : "+x"(v));
#endif
            storeLanes (dst + i, v);
        }
        for (; i < count; ++i)
            dst[i] = src[i];
    }

    // dry[i] = wet[i] * wetGain + dry[i] * dryGain, clearing `within` where a
    // result lies past the limiter's knee (or is not a number), while it is at hand.
    [[gnu::always_inline]] inline void mixAtRest (float* dry, const float* wet, int count, float wetGain, float dryGain,
                                                  MixMask& within) noexcept
    {
        const int whole = count & -mixWidth;
        int i = 0;
        for (; i < whole; i += mixWidth)
        {
            MixLanes w, d;
            loadLanes (w, wet + i);
            loadLanes (d, dry + i);
            const MixLanes y = w * wetGain + d * dryGain;
            storeLanes (dry + i, y);
            within &= absLanes<MixLanes, MixMask> (y) <= limiterKnee.thresholds (y);
        }
        for (; i < count; ++i)
        {
            const float y = wet[i] * wetGain + dry[i] * dryGain;
            dry[i] = y;
            within[0] &= kneeclip::pastKnee (y, limiterKnee) ? 0 : -1;
        }
    }
}

template <int numChannels, typename Mask>
[[gnu::always_inline]] inline void OutputStage::mixChunk (float* left, float* right, int count, Mask& within) noexcept
{
    alignas (32) float wetLeft[chunk], wetRight[chunk];
    copyOrZero<numChannels >= 1> (wetLeft, left, count);
    copyOrZero<numChannels == 2> (wetRight, right, count);

    float* const wet[2] = { wetLeft, wetRight };
    space.process (wet, numChannels, count);

    if (! spaceMix.isSmoothing())
    {
        // At rest every frame gets the target and the same two gains.
        const float m = spaceMix.getTargetValue();
        const float wetGain = 1.25f * m;
        const float dryGain = 1.0f - 0.405f * (m * m);
        if constexpr (numChannels >= 1)
            mixAtRest (left, wetLeft, count, wetGain, dryGain, within);
        if constexpr (numChannels == 2)
            mixAtRest (right, wetRight, count, wetGain, dryGain, within);
        return;
    }
    for (int i = 0; i < count; ++i)
    {
        const float m = spaceMix.getNextValue();
        const float wetGain = 1.25f * m;
        const float dryGain = 1.0f - 0.405f * (m * m); // keeps the loudness level as the wet part rises
        if constexpr (numChannels >= 1)
        {
            left[i] = wetLeft[i] * wetGain + left[i] * dryGain;
            within[0] &= kneeclip::pastKnee (left[i], limiterKnee) ? 0 : -1;
        }
        if constexpr (numChannels == 2)
        {
            right[i] = wetRight[i] * wetGain + right[i] * dryGain;
            within[0] &= kneeclip::pastKnee (right[i], limiterKnee) ? 0 : -1;
        }
    }
}

template <int numChannels>
[[gnu::always_inline]] inline bool OutputStage::mixSpace (float* left, float* right, int numSamples) noexcept
{
    MixMask within = ~MixMask {};
    // The space takes a chunk of frames at a time; the mix follows frame by frame.
    if (numSamples <= chunk)
    {
        if (numSamples > 0)
            mixChunk<numChannels> (left, right, numSamples, within);
    }
    else
    {
        for (int start = 0; start < numSamples; start += chunk)
            mixChunk<numChannels> (numChannels >= 1 ? left + start : nullptr, numChannels == 2 ? right + start : nullptr,
                                   std::min (chunk, numSamples - start), within);
    }
    return ! allLanesHold (within);
}

void OutputStage::process (float* const* channels, int channelCount, int numSamples) noexcept
{
    forChannelCount (stageChannels (channels, channelCount),
                     [&] (auto numChannels) { processChannels<decltype (numChannels)::value> (channels, numSamples); });
}

template <int numChannels>
void OutputStage::processChannels (float* const* channels, int numSamples) noexcept
{
    float* const left = numChannels >= 1 ? channels[0] : nullptr;
    float* const right = numChannels >= 2 ? channels[1] : nullptr;

    // The mix has seen every sample the limiter would test: a block that
    // stays within the knee needs no pass of the limiter's own.
    const bool pastKnee = mixSpace<numChannels> (left, right, numSamples);
    if (limiting && pastKnee)
        kneeclip::clipBatches (channels, numChannels, numSamples, limiterKnee);
}

void OutputStage::limit (float* const* channels, int channelCount, int numSamples) noexcept
{
    kneeclip::clipInPlace (channels, stageChannels (channels, channelCount), numSamples, limiterKnee);
}

// For the chain's pass, which counts the channels once for every stage.
template void OutputStage::processChannels<0> (float* const*, int) noexcept;
template void OutputStage::processChannels<1> (float* const*, int) noexcept;
template void OutputStage::processChannels<2> (float* const*, int) noexcept;
