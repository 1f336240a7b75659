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
    // Stores the block's samples; with `playDelayed`, each is replaced by
    // the one stored `length` samples before it. Channels 0 and 1 at most.
    void process (float* const* channels, int numChannels, int numSamples, bool playDelayed) noexcept;

private:
    // p % length for p ≥ 0, without a division for the p < 2 × length of blocks up to `length` long.
    int wrapped (int p) const noexcept { return p < length ? p : p < 2 * length ? p - length
                                                                                : p % length; }

    std::array<std::array<float, maxLength>, 2> ring {};
    int length;
    int position = 0;
};
