#pragma once

// Software prefetch of the delay memory a stage is about to stream. With many
// instances running, a block finds its older delay memory evicted, and a
// stage streams more buffers at once than the hardware prefetchers follow;
// asking for the next chunk's cache lines while this chunk computes hides
// the misses. They go to L2, not L1: the chunk's own working set fills most
// of L1, and L2 is near enough. A prefetch never faults and changes no value.

namespace prefetch
{
    constexpr int floatsPerLine = 64 / (int) sizeof (float);

    // The cache lines of count floats of a buffer of any length from slot first
    // on, wrapping; first below the length and count at most it.
    template <bool forWriting = false>
    inline void run (const float* buffer, int length, int first, int count) noexcept
    {
        const int last = first + count - 1;
        for (int slot = first & ~(floatsPerLine - 1); slot <= last; slot += floatsPerLine)
            __builtin_prefetch (buffer + (slot < length ? slot : slot - length), forWriting ? 1 : 0, 2);
    }

    // The same for a ring of mask + 1 floats (a power of two, from a cache
    // line of its own), from any slot first on.
    template <bool forWriting = false>
    inline void ring (const float* ring, int mask, int first, int count) noexcept
    {
        run<forWriting> (ring, mask + 1, first & mask, count);
    }
}
