/*
 * Replaces the C allocation functions and the operators new and delete for the whole program, and
 * counts what a thread requests while it has a ByteCountingScope alive. Each request passes
 * through note, which adds to the thread's running totals, and then goes to glibc. A scope
 * remembers the totals at its start and reports the difference, so scopes can nest without
 * resetting one another. Frees are not counted: the tally is what was requested, not what is still
 * held.
 */
#include "CountingAllocator.h"

#include <errno.h>
#include <malloc.h>
#include <stdlib.h>

#include <new>

// glibc's own entry points: the heap stays glibc's, so memory may cross
// between counted and uncounted code.
extern "C"
{
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);
    void __libc_free (void*);
}

namespace
{
    // Thread-local, so that other threads' allocations stay out of the tally. constinit rules out
    // initialisation at run time, which matters because malloc may be called before any
    // constructor has run.
    constinit thread_local int countingDepth = 0;
    constinit thread_local bench::AllocationTally totals {};

    // Runs inside malloc itself, so it must not allocate, or it would call itself without end.
    void note (std::size_t bytes) noexcept
    {
        if (countingDepth == 0)
            return;
        ++totals.allocations;
        totals.bytes += (long long) bytes;
    }

    // Calls glibc directly, since going through malloc would count the request twice. Size 0
    // becomes 1 because new must return a non-null pointer. On failure the new-handler may free
    // some memory, and then the loop tries again; with no handler it throws.
    void* allocate (std::size_t size)
    {
        note (size);
        for (;;)
        {
            if (void* p = __libc_malloc (size == 0 ? 1 : size))
                return p;
            if (auto handler = std::get_new_handler())
                handler();
            else
                throw std::bad_alloc();
        }
    }

    void* allocateAligned (std::size_t size, std::align_val_t alignment)
    {
        note (size);
        for (;;)
        {
            if (void* p = __libc_memalign (static_cast<std::size_t> (alignment), size == 0 ? 1 : size))
                return p;
            if (auto handler = std::get_new_handler())
                handler();
            else
                throw std::bad_alloc();
        }
    }

    // Also turns an exception thrown by the new-handler into a null pointer, as the nothrow forms
    // of new require.
    template <typename Allocate>
    void* nothrow (Allocate&& allocateOrThrow) noexcept
    {
        try { return allocateOrThrow(); } catch (...) { return nullptr; }
    }
}

namespace bench
{
    // A depth rather than a flag: when an inner scope ends, the outer one goes on counting. What
    // the inner scope saw is part of the outer tally too.
    ByteCountingScope::ByteCountingScope() noexcept : start (totals) { ++countingDepth; }
    ByteCountingScope::~ByteCountingScope() { --countingDepth; }

    // May be read while the scope is still alive, and gives the figures up to that moment.
    AllocationTally ByteCountingScope::tally() const noexcept
    {
        return { totals.allocations - start.allocations, totals.bytes - start.bytes };
    }
}

extern "C"
{
    void* malloc (size_t size) noexcept { note (size); return __libc_malloc (size); }
    void* calloc (size_t count, size_t size) noexcept { note (count * size); return __libc_calloc (count, size); }
    // Counts the whole new size, not the growth: going from 100 to 150 bytes adds 150.
    void* realloc (void* p, size_t size) noexcept { note (size); return __libc_realloc (p, size); }
    void free (void* p) noexcept { __libc_free (p); }
    void* aligned_alloc (size_t alignment, size_t size) noexcept { note (size); return __libc_memalign (alignment, size); }
    void* memalign (size_t alignment, size_t size) noexcept { note (size); return __libc_memalign (alignment, size); }

    int posix_memalign (void** result, size_t alignment, size_t size) noexcept
    {
        note (size);
        // The alignment must be a power of two and a multiple of the pointer size: with 8-byte
        // pointers 16 passes, while 4 and 24 are refused. Errors come back as the return value,
        // and `*result` is then left untouched.
        if (alignment == 0 || alignment % sizeof (void*) != 0 || (alignment & (alignment - 1)) != 0)
            return EINVAL;
        void* p = __libc_memalign (alignment, size);
        if (p == nullptr)
            return ENOMEM;
        *result = p;
        return 0;
    }
}

void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return nothrow ([=] { return allocate (size); }); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return nothrow ([=] { return allocate (size); }); }
void* operator new (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void* operator new (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return nothrow ([=] { return allocateAligned (size, a); }); }
void* operator new[] (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return nothrow ([=] { return allocateAligned (size, a); }); }

// All forms of delete end in the same call, because plain and aligned blocks alike come from
// glibc's heap; the size and alignment arguments are not needed.
void operator delete (void* p) noexcept { __libc_free (p); }
void operator delete[] (void* p) noexcept { __libc_free (p); }
void operator delete (void* p, std::size_t) noexcept { __libc_free (p); }
void operator delete[] (void* p, std::size_t) noexcept { __libc_free (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { __libc_free (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { __libc_free (p); }
void operator delete (void* p, std::align_val_t) noexcept { __libc_free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { __libc_free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { __libc_free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { __libc_free (p); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept { __libc_free (p); }
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { __libc_free (p); }
