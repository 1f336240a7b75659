#pragma once

// Counts the heap allocations, and the bytes they ask for, made by one
// thread inside a ByteCountingScope. Linking CountingAllocator.cpp into an
// executable replaces the global operator new and delete and the C
// allocation functions for the whole process.

#include <cstddef>

namespace bench
{
    struct AllocationTally
    {
        long long allocations = 0;
        long long bytes = 0;
    };

    class ByteCountingScope
    {
    public:
        ByteCountingScope() noexcept;
        ~ByteCountingScope();
        ByteCountingScope (const ByteCountingScope&) = delete;
        ByteCountingScope& operator= (const ByteCountingScope&) = delete;

        // What this thread allocated since the scope opened.
        AllocationTally tally() const noexcept;

    private:
        AllocationTally start;
    };
}
