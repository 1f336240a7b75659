#pragma once

#include <array>

// The last `length` input samples of channels 0 and 1, fed by every block,
// live or bypassed: a bypassed block plays them, so that the host's delay
// compensation stays right and switching bypass on continues the signal.
// Fixed in size, so that it works before any preparation.
class BypassDelay
{
public:
    static constexpr int maxLength = 64;

    // `delaySamples` in [1, maxLength].
    explicit BypassDelay (int delaySamples) noexcept;

    void prepare() noexcept;
    // A live block: stores its samples as they came, and sets each one that
    // is not finite to 0 for the chain, in one pass. Channels 0 and 1 at most.
    void storeLive (float* const* channels, int numChannels, int numSamples) noexcept;
    // A bypassed block: stores its samples and replaces each by the one
    // stored `length` samples before it. Channels 0 and 1 at most.
    void playDelayed (float* const* channels, int numChannels, int numSamples) noexcept;

private:
    // storeLive for a block that reaches or passes the ring's end (or is
    // empty), on channels stageChannels has counted. Apart, so that the short
    // block's path saves no registers for it.
    [[gnu::noinline]] void storeAcrossEnd (float* const* channels, int numChannels, int numSamples) noexcept;

    // p % length for p ≥ 0, without a division for the p < 2 × length of blocks up to `length` long.
    int wrapped (int p) const noexcept { return p < length ? p : p < 2 * length ? p - length
                                                                                : p % length; }

    std::array<std::array<float, maxLength>, 2> ring {};
    int length;
    int position = 0;
};
