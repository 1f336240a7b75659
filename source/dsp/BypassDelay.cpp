#include "BypassDelay.h"
#include "StageChannels.h"

#include <algorithm>
#include <cstring>

BypassDelay::BypassDelay (int delaySamples) noexcept
    : length (std::clamp (delaySamples, 1, maxLength))
{
}

void BypassDelay::prepare() noexcept
{
    for (auto& channel : ring)
        channel.fill (0.0f);
    position = 0;
}

void BypassDelay::process (float* const* channels, int channelCount, int numSamples, bool playDelayed) noexcept
{
    const int numChannels = stageChannels (channels, channelCount);

    // Read before write: a sample comes back exactly `length` samples later.
    // A live block only stores, and only its last `length` can still be read.
    const int first = playDelayed ? 0 : std::max (0, numSamples - length);
    const int start = wrapped (position + first);

    for (int c = 0; c < numChannels; ++c)
    {
        float* const history = ring[(size_t) c].data();
        float* const samples = channels[c];
        if (! playDelayed)
        {
            // At most `length` samples: one copy up to the ring's end, one from its start.
            for (int i = first, p = start; i < numSamples; p = 0)
            {
                const int run = std::min (numSamples - i, length - p);
                std::memcpy (history + p, samples + i, (size_t) run * sizeof (float));
                i += run;
            }
            continue;
        }
        int p = start;
        for (int i = first; i < numSamples; ++i)
        {
            const float x = samples[i];
            samples[i] = history[p];
            history[p] = x;
            p = p + 1 == length ? 0 : p + 1;
        }
    }

    position = wrapped (position + std::max (0, numSamples));
}
