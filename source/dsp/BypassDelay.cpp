#include "BypassDelay.h"
#include "Lanes.h"
#include "StageChannels.h"

#include <algorithm>
#include <cmath>

namespace
{
    // The chain has feedback everywhere: one NaN or infinity from the host
    // would leave every later output non-finite until the next preparation.
    float finiteOrZero (float x) noexcept { return std::isfinite (x) ? x : 0.0f; }

    // The same on four lanes: a float is not finite when all its exponent bits are set.
    FloatLanes finiteOrZero (FloatLanes x) noexcept
    {
        const IntLanes exponent = (IntLanes) x & 0x7f800000;
        return exponent != 0x7f800000 ? x : FloatLanes {};
    }

    // Makes x finite in place, storing it as it came into `history` first unless that is null.
    [[gnu::always_inline]] inline void storeAndClearLanes (float* samples, float* history, int j) noexcept
    {
        const FloatLanes x = loadLanes (samples + j);
        if (history != nullptr)
            storeLanes (history + j, x);
        storeLanes (samples + j, finiteOrZero (x));
    }

    [[gnu::always_inline]] inline void storeAndClearSample (float* samples, float* history, int j) noexcept
    {
        const float x = samples[j];
        if (history != nullptr)
            history[j] = x;
        samples[j] = finiteOrZero (x);
    }

    // The last four samples of a run of n ≥ 4 in lanes, stored as they came
    // into `history` (unless it is null) and made finite: loaded before the
    // run's groups, so that where the two overlap the same values are written twice.
    struct LastFour
    {
        float* samples;
        float* history;
        FloatLanes x;

        LastFour (float* s, float* h, int n) noexcept : samples (s + n - 4), history (h != nullptr ? h + n - 4 : nullptr), x (loadLanes (samples)) {}

        void store() const noexcept
        {
            if (history != nullptr)
                storeLanes (history, x);
            storeLanes (samples, finiteOrZero (x));
        }
    };

    // storeAndClear with one or two channels known: a short block's one run
    // takes it inline, without a call. A run of four samples or more ends in
    // the group of its last four, which may overlap the group before: no scalar tail.
    template <bool stereo>
    [[gnu::always_inline]] inline void storeAndClearRun (float* a, float* historyA, float* b, float* historyB, int n) noexcept
    {
        if (n < 4) [[unlikely]]
        {
            for (int j = 0; j < n; ++j)
            {
                storeAndClearSample (a, historyA, j);
                if constexpr (stereo)
                    storeAndClearSample (b, historyB, j);
            }
            return;
        }
        const LastFour lastA (a, historyA, n);
        const LastFour lastB = stereo ? LastFour (b, historyB, n) : lastA;
        for (int j = 0; j < n - 4; j += 4)
        {
            storeAndClearLanes (a, historyA, j);
            if constexpr (stereo)
                storeAndClearLanes (b, historyB, j);
        }
        lastA.store();
        if constexpr (stereo)
            lastB.store();
    }

    // Copies n samples of a, and of b unless it is null, into their rings
    // (unless those are null) and makes them finite in place. Called for each
    // run rather than copied into it, and once for both channels: a short
    // block then runs through few lines of code and few calls.
    [[gnu::noinline]] void storeAndClear (float* a, float* historyA, float* b, float* historyB, int n) noexcept
    {
        if (b != nullptr)
            storeAndClearRun<true> (a, historyA, b, historyB, n);
        else
            storeAndClearRun<false> (a, historyA, nullptr, nullptr, n);
    }
}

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

void BypassDelay::storeLive (float* const* channels, int channelCount, int numSamples) noexcept
{
    const int numChannels = stageChannels (channels, channelCount);

    // A block that ends before the ring does (most short ones): one run in
    // place. (The ring's stores could alias the members: read them once.)
    const int at = position, room = length - at;
    if (numSamples > 0 && numSamples <= room)
    {
        if (numChannels == 2)
            storeAndClearRun<true> (channels[0], ring[0].data() + at, channels[1], ring[1].data() + at, numSamples);
        else if (numChannels == 1)
            storeAndClearRun<false> (channels[0], ring[0].data() + at, nullptr, nullptr, numSamples);
        position = numSamples == room ? 0 : at + numSamples;
        return;
    }
    storeAcrossEnd (channels, numChannels, numSamples);
}

void BypassDelay::storeAcrossEnd (float* const* channels, int numChannels, int numSamples) noexcept
{
    // Only the block's last `length` samples can still be read: at most one
    // run up to the ring's end and one from its start.
    const int first = std::max (0, numSamples - length);
    const int start = wrapped (position + first);
    const int toEnd = std::min (numSamples - first, length - start);
    const int fromStart = numSamples - first - toEnd;

    if (numChannels > 0)
    {
        float* const a = channels[0];
        float* const b = numChannels == 2 ? channels[1] : nullptr;
        float* const historyA = ring[0].data();
        float* const historyB = b != nullptr ? ring[1].data() : nullptr;
        if (first > 0)
            storeAndClear (a, nullptr, b, nullptr, first);
        if (toEnd > 0)
            storeAndClear (a + first, historyA + start, b != nullptr ? b + first : nullptr,
                           b != nullptr ? historyB + start : nullptr, toEnd);
        if (fromStart > 0)
            storeAndClear (a + first + toEnd, historyA, b != nullptr ? b + first + toEnd : nullptr, historyB, fromStart);
    }

    position = wrapped (position + std::max (0, numSamples));
}

void BypassDelay::playDelayed (float* const* channels, int channelCount, int numSamples) noexcept
{
    const int numChannels = stageChannels (channels, channelCount);

    // Read before write: a sample comes back exactly `length` samples later.
    const int start = wrapped (position);

    for (int c = 0; c < numChannels; ++c)
    {
        float* const history = ring[(size_t) c].data();
        float* const samples = channels[c];
        int p = start;
        for (int i = 0; i < numSamples; ++i)
        {
            const float x = samples[i];
            samples[i] = history[p];
            history[p] = x;
            p = p + 1 == length ? 0 : p + 1;
        }
    }

    position = wrapped (position + std::max (0, numSamples));
}
