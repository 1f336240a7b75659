#pragma once

// Software prefetch of the delay memory a stage is about to stream. With many
// instances running, a block finds its older delay memory evicted, and a
// stage streams more buffers at once than the hardware prefetchers follow;
// asking for the next chunk's cache lines while this chunk computes hides
// the misses. They go to L2, not L1: the chunk's own working set fills most
// of L1, and L2 is near enough. A prefetch never faults and changes no value.
//
// A buffer is streamed run after run, each run starting where the one before
// ended (a read window give or take a slot), so each run asks only for the
// lines it adds to the run before: the line of its last slot and of every
// 16th slot back from it within the span. The line of the span's first slot,
// where none of those falls in it, holds the last slot of the run before,
// which was asked for then. A run of 16 slots or fewer costs one prefetch.

namespace prefetch
{
    constexpr int floatsPerLine = 64 / (int) sizeof (float);

    // The new lines of the span slots of a buffer of any length from slot
    // first on, wrapping; first below the length and span at most it.
    template <bool forWriting = false>
    inline void runAhead (const float* buffer, int length, int first, int span) noexcept
    {
        for (int slot = first + span - 1; slot >= first; slot -= floatsPerLine)
            __builtin_prefetch (buffer + (slot < length ? slot : slot - length), forWriting ? 1 : 0, 2);
    }

    // The same for a ring of mask + 1 floats (a power of two, from a cache
    // line of its own), from any slot first on.
    template <bool forWriting = false>
    inline void ringAhead (const float* ring, int mask, int first, int span) noexcept
    {
        for (int back = 0; back < span; back += floatsPerLine)
            __builtin_prefetch (ring + ((first + span - 1 - back) & mask), forWriting ? 1 : 0, 2);
    }
}
