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

#include <cstdint>

namespace prefetch
{
    constexpr int floatsPerLine = 64 / (int) sizeof (float);

    // The new lines of the span slots of a buffer from slot first on, not
    // wrapping: where the span runs past the buffer's end the lines asked
    // for are whatever memory follows, which costs a wasted prefetch at
    // most, and the next run that wraps (one in a pass of the buffer) finds
    // its first slots unasked for. No wrap test is worth that on a short run.
    // The addresses are formed as integers, as they may lie outside the buffer.
    template <bool forWriting = false>
    inline void spanAhead (const float* buffer, int first, int span) noexcept
    {
        const auto base = reinterpret_cast<std::uintptr_t> (buffer);
        for (int slot = first + span - 1; slot >= first; slot -= floatsPerLine)
            __builtin_prefetch (reinterpret_cast<const void*> (base + (std::uintptr_t) slot * sizeof (float)), forWriting ? 1 : 0, 2);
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
