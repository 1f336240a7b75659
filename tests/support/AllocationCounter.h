#pragma once

// The real-time check of the tests and the benchmarks: counts heap
// allocations (and the bytes they ask for), frees, lock acquisitions and
// futex calls made by one thread while it is inside a CountingScope. Linking
// AllocationCounter.cpp (the target murkmoor_rtcheck) into an executable
// replaces the global operator new and delete, the C allocation functions,
// the pthread lock and wait functions and syscall(), so everything in the
// process goes through the counters, including a plug-in loaded at run time.
// It cannot be combined with a sanitizer, which replaces the same functions.

#include <cstddef>
#include <cstdint>
#include <string>

namespace rtcheck
{
    inline constexpr int numAttributionGroups = 4;

    struct Counts
    {
        long long allocations = 0;   // malloc, calloc, realloc, the aligned forms, every operator new
        long long deallocations = 0; // free of a pointer, every operator delete of one
        long long locks = 0;         // mutex, rwlock and spin locks (try and timed too), semaphore and condition waits
        long long futexCalls = 0;    // syscall (SYS_futex, ...), as std::atomic::wait and notify use

        bool isZero() const noexcept { return allocations == 0 && deallocations == 0 && locks == 0 && futexCalls == 0; }
        Counts& operator+= (const Counts& other) noexcept;
        friend Counts operator- (Counts a, const Counts& b) noexcept;
        friend bool operator== (const Counts&, const Counts&) = default;
    };

    // "N allocations, N frees, N locks, N futex calls", for failure messages.
    std::string summary (const Counts& counts);

    // Events of the calling thread are counted while at least one scope is
    // alive on it; other threads are never counted.
    class CountingScope
    {
    public:
        CountingScope() noexcept;
        ~CountingScope();
        CountingScope (const CountingScope&) = delete;
        CountingScope& operator= (const CountingScope&) = delete;

        // What this thread did since the scope opened.
        Counts counts() const noexcept;
        // The bytes that this thread's allocations asked for since the scope opened.
        long long bytesAllocated() const noexcept;
        // Of those, the events whose call stack passed through the attributed
        // code of `group` (see setAttributedCode).
        Counts attributedCounts (int group = 0) const noexcept;
        // The name of the function behind this thread's latest counted event, or nullptr.
        static const char* lastEvent() noexcept;

    private:
        Counts startTotal;
        long long startBytes;
        Counts startAttributed[numAttributionGroups];
    };

    // Machine code whose events are counted twice: in the totals and, when it
    // is on the call stack of the event, in the attributed counts of its group
    // (0 to numAttributionGroups - 1). Used to separate a plug-in's own processing from the wrapper
    // and host around it.
    struct CodeRange
    {
        std::uintptr_t begin = 0, end = 0;
        int group = 0;
        bool contains (std::uintptr_t address) const noexcept { return address >= begin && address < end; }
    };

    // Replaces the attributed ranges; call it while no thread is counting.
    // At most maxCodeRanges are kept; returns false if any range was dropped
    // (one too many, or one with a group out of range).
    inline constexpr int maxCodeRanges = 32;
    bool setAttributedCode (const CodeRange* ranges, int numRanges) noexcept;
}
