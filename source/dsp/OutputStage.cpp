#include "OutputStage.h"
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
    // The limiter on channels stageChannels has already counted.
    void limitChannels (float* const* channels, int numChannels, int numSamples) noexcept
    {
        kneeClipArrays (channels, numChannels, numSamples, 0.89f, 0.11f);
    }
}

void OutputStage::process (float* const* channels, int channelCount, int numSamples) noexcept
{
    const int numChannels = stageChannels (channels, channelCount);
    float* const left = numChannels >= 1 ? channels[0] : nullptr;
    float* const right = numChannels >= 2 ? channels[1] : nullptr;

    mixSpace (left, right, numChannels, numSamples);
    if (limiting)
        limitChannels (channels, numChannels, numSamples);
}

void OutputStage::mixSpace (float* left, float* right, int numChannels, int numSamples) noexcept
{
    // The space takes a chunk of frames at a time; the mix follows frame by frame.
    constexpr int chunk = 64;
    for (int start = 0; start < numSamples; start += chunk)
    {
        const int count = std::min (chunk, numSamples - start);
        float wetLeft[chunk], wetRight[chunk];
        for (int i = 0; i < count; ++i)
        {
            wetLeft[i] = left != nullptr ? left[start + i] : 0.0f;
            wetRight[i] = right != nullptr ? right[start + i] : 0.0f;
        }

        float* const wet[2] = { wetLeft, wetRight };
        space.process (wet, numChannels, count);

        if (! spaceMix.isSmoothing())
        {
            // At rest every frame gets the target and the same two gains.
            const float m = spaceMix.getTargetValue();
            const float wetGain = 1.25f * m;
            const float dryGain = 1.0f - 0.405f * (m * m);
            if (left != nullptr)
                for (int i = 0; i < count; ++i)
                    left[start + i] = wetLeft[i] * wetGain + left[start + i] * dryGain;
            if (right != nullptr)
                for (int i = 0; i < count; ++i)
                    right[start + i] = wetRight[i] * wetGain + right[start + i] * dryGain;
            continue;
        }
        for (int i = 0; i < count; ++i)
        {
            const float m = spaceMix.getNextValue();
            const float wetGain = 1.25f * m;
            const float dryGain = 1.0f - 0.405f * (m * m); // keeps the loudness level as the wet part rises
            if (left != nullptr)
                left[start + i] = wetLeft[i] * wetGain + left[start + i] * dryGain;
            if (right != nullptr)
                right[start + i] = wetRight[i] * wetGain + right[start + i] * dryGain;
        }
    }
}

void OutputStage::limit (float* const* channels, int channelCount, int numSamples) noexcept
{
    limitChannels (channels, stageChannels (channels, channelCount), numSamples);
}
