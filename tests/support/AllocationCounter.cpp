/*
 * Takes the place of the C and C++ allocation functions, the pthread and semaphore lock functions
 * and syscall, so that a thread's use of them can be counted while a CountingScope is alive on it.
 * A hook passes its event to note(), which adds it to thread-local totals and, if code ranges are
 * set, walks the stack to credit the groups whose code led to the call; then the real function
 * runs. Totals are not reset: a scope remembers where they stood at its start and reports the
 * difference. The code ranges are shared by all threads and have to be set before the events they
 * should catch.
 */
#include "AllocationCounter.h"

#include <dlfcn.h>
#include <errno.h>
#include <linux/futex.h>
#include <malloc.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <new>
#include <sstream>

// glibc's own allocator entry points: the replacements forward to them, so
// the heap stays glibc's and memory may cross between counted and uncounted code.
extern "C"
{
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);
    void* __libc_valloc (size_t);
    void* __libc_pvalloc (size_t);
    void __libc_free (void*);
}

namespace
{
    using rtcheck::CodeRange;
    using rtcheck::Counts;

    // Constant-initialised thread-locals of the executable live in static TLS:
    // reading them neither allocates nor locks, so the hooks may use them.
    constinit thread_local int countingDepth = 0;
    // Set while note() is at work. An allocation or lock made by the unwinder comes back through
    // these same hooks, and without the flag it would be counted and start another stack walk,
    // without end.
    constinit thread_local bool insideHook = false;
    constinit thread_local Counts totals {};
    // The sum of the sizes asked for. Frees take nothing off, so this is not the memory in use.
    constinit thread_local long long bytesTotal = 0;
    constexpr int numGroups = rtcheck::numAttributionGroups;
    // One event can count in several groups, or in none, so these need not add up to the totals.
    constinit thread_local Counts attributed[numGroups] {};
    // Points at the name the hook passed in, without a copy, so names given to note() must be
    // string literals or live as long.
    constinit thread_local const char* lastEventName = nullptr;

    // Plain, non-atomic entries. Readers look only at the first numAttributedRanges of them, and
    // that count is what publishes them.
    CodeRange attributedRanges[rtcheck::maxCodeRanges];
    std::atomic<int> numAttributedRanges { 0 };

    // A try-lock or timed lock is filed as a lock whether or not it gets the lock, as the event is
    // noted before the outcome is known.
    enum class Kind
    {
        allocation,
        deallocation,
        lock,
        futex
    };

    void add (Counts& c, Kind kind) noexcept
    {
        switch (kind)
        {
            case Kind::allocation: ++c.allocations; break;
            case Kind::deallocation: ++c.deallocations; break;
            case Kind::lock: ++c.locks; break;
            case Kind::futex: ++c.futexCalls; break;
        }
    }

    // What one stack walk carries from frame to frame. Since found is a flag and not a counter, a
    // group with several frames on the stack is still credited once for the event.
    struct StackSearch
    {
        // Loaded once by note() before the walk, so that all frames are checked against the same
        // number of ranges.
        int numRanges;
        bool found[numGroups] {};
        int depth = 0;
    };

    // Called by the unwinder for one frame at a time, from the innermost outwards. It marks the
    // groups whose ranges hold the frame's call.
    _Unwind_Reason_Code visitFrame (_Unwind_Context* context, void* arg)
    {
        auto& search = *static_cast<StackSearch*> (arg);
        // A return address points after its call; step back into the caller's range.
        const auto ip = static_cast<std::uintptr_t> (_Unwind_GetIP (context)) - 1;
        // The search goes on after a match, because ranges of different groups may overlap and
        // then each of those groups is marked.
        for (int i = 0; i < search.numRanges; ++i)
            if (attributedRanges[i].contains (ip))
                search.found[attributedRanges[i].group] = true;
        // The walk ends at the 256th frame, which bounds the cost on deep recursion; a caller
        // further out than that is not credited.
        return ++search.depth < 256 ? _URC_NO_REASON : _URC_END_OF_STACK;
    }

    // Does nothing on a thread without an open CountingScope, so code outside scopes pays only for
    // this check. It records the call, not its success: an allocation that then fails has been
    // counted too.
    void note (Kind kind, const char* name, std::size_t bytes = 0) noexcept
    {
        if (countingDepth == 0 || insideHook)
            return;

        insideHook = true; // whatever the unwinder itself calls is not counted
        add (totals, kind);
        if (kind == Kind::allocation)
            bytesTotal += (long long) bytes;
        lastEventName = name;

        // The acquire load pairs with the release store in setAttributedCode, so the entries below
        // n are seen fully written. With no ranges set, the costly stack walk is skipped.
        if (const int n = numAttributedRanges.load (std::memory_order_acquire); n > 0)
        {
            StackSearch search { n };
            _Unwind_Backtrace (visitFrame, &search);
            for (int g = 0; g < numGroups; ++g)
                if (search.found[g])
                    add (attributed[g], kind);
        }
        insideHook = false;
    }

    // Returns the next definition of the named function after this one, looked up on first use and
    // kept in the slot. Two threads may both find the slot empty; they look up the same address
    // and store the same value, so relaxed order is enough.
    template <typename Function>
    Function real (std::atomic<Function>& slot, const char* name) noexcept
    {
        auto f = slot.load (std::memory_order_relaxed);
        if (f == nullptr)
        {
            // RTLD_NEXT skips the replacement defined here. A plain lookup could return the hook
            // itself, which would then call itself for ever.
            f = reinterpret_cast<Function> (dlsym (RTLD_NEXT, name));
            if (f == nullptr)
                abort();
            slot.store (f, std::memory_order_relaxed);
        }
        return f;
    }

    // Follows the standard's contract for operator new: after a failure the new-handler runs and
    // the allocation is tried again, until it succeeds, the handler throws or no handler is left.
    // It calls __libc_malloc and not malloc, so that one new counts as one allocation and not two.
    void* allocateOrThrow (std::size_t size)
    {
        for (;;)
        {
            if (void* p = __libc_malloc (size))
                return p;
            // Fetched again on each round, since a handler may install another one or remove
            // itself.
            if (auto handler = std::get_new_handler())
                handler();
            else
                throw std::bad_alloc();
        }
    }

    // The same retry loop for over-aligned types. glibc lets this memory be released by the
    // ordinary __libc_free, which is why countedDelete needs no aligned variant.
    void* allocateAlignedOrThrow (std::size_t size, std::align_val_t alignment)
    {
        for (;;)
        {
            if (void* p = __libc_memalign (static_cast<std::size_t> (alignment), size))
                return p;
            if (auto handler = std::get_new_handler())
                handler();
            else
                throw std::bad_alloc();
        }
    }

    void* countedNew (std::size_t size)
    {
        note (Kind::allocation, "operator new", size);
        return allocateOrThrow (size);
    }

    void* countedNew (std::size_t size, std::align_val_t alignment)
    {
        note (Kind::allocation, "operator new (aligned)", size);
        return allocateAlignedOrThrow (size, alignment);
    }

    // Goes through the throwing version, so the new-handler still gets its chance, and turns the
    // exception into a null pointer. An exception leaving this noexcept function would end the
    // program.
    void* countedNewNothrow (std::size_t size) noexcept
    {
        try
        {
            return countedNew (size);
        }
        catch (...)
        {
            return nullptr;
        }
    }

    void* countedNewNothrow (std::size_t size, std::align_val_t alignment) noexcept
    {
        try
        {
            return countedNew (size, alignment);
        }
        catch (...)
        {
            return nullptr;
        }
    }

    // Deleting null is a no-op in C++ and is not counted as a free.
    void countedDelete (void* p) noexcept
    {
        if (p == nullptr)
            return;
        note (Kind::deallocation, "operator delete");
        __libc_free (p);
    }
}

namespace rtcheck
{
    Counts& Counts::operator+= (const Counts& other) noexcept
    {
        allocations += other.allocations;
        deallocations += other.deallocations;
        locks += other.locks;
        futexCalls += other.futexCalls;
        return *this;
    }

    // Takes the left operand by value and uses it as the result.
    Counts operator- (Counts a, const Counts& b) noexcept
    {
        a.allocations -= b.allocations;
        a.deallocations -= b.deallocations;
        a.locks -= b.locks;
        a.futexCalls -= b.futexCalls;
        return a;
    }

    std::string summary (const Counts& c)
    {
        std::ostringstream s;
        s << c.allocations << " allocations, " << c.deallocations << " frees, " << c.locks << " locks, "
          << c.futexCalls << " futex calls";
        return s.str();
    }

    // Notes where this thread's totals stand and then switches counting on. Scopes may nest: the
    // totals keep running, so events in an inner scope also show in the outer one.
    CountingScope::CountingScope() noexcept
        : startTotal (totals), startBytes (bytesTotal)
    {
        for (int g = 0; g < numGroups; ++g)
            startAttributed[g] = attributed[g];
        ++countingDepth;
    }

    // Has to run on the thread that made the scope, because the depth it lowers is thread-local.
    CountingScope::~CountingScope() { --countingDepth; }

    // Can be read while the scope is still open. Like the totals it must be called on the scope's
    // own thread, or it would subtract the start from another thread's numbers.
    Counts CountingScope::counts() const noexcept { return totals - startTotal; }
    long long CountingScope::bytesAllocated() const noexcept { return bytesTotal - startBytes; }

    // A group outside 0 to numGroups - 1 gives all zeros instead of reading past the array.
    Counts CountingScope::attributedCounts (int group) const noexcept
    {
        return group >= 0 && group < numGroups ? attributed[group] - startAttributed[group] : Counts {};
    }
    // Belongs to the thread, not to one scope: a new scope does not clear it, so it may name an
    // event from an earlier one. It is null until the thread's first counted event.
    const char* CountingScope::lastEvent() noexcept { return lastEventName; }

    // Replaces the whole set of ranges. Returns true only if all of them were taken: with three
    // ranges of which one has an invalid group, the other two take effect and the result is false.
    bool setAttributedCode (const CodeRange* ranges, int numRanges) noexcept
    {
        const int kept = numRanges < maxCodeRanges ? numRanges : maxCodeRanges;
        // Zero goes in first, so that an event noted from here on finds no ranges instead of a
        // half-written set.
        numAttributedRanges.store (0, std::memory_order_release);
        int k = 0;
        for (int i = 0; i < kept; ++i)
            if (ranges[i].group >= 0 && ranges[i].group < numGroups)
                attributedRanges[k++] = ranges[i];
        // Released only after the entries are written, which makes them visible to a thread that
        // reads the new count.
        numAttributedRanges.store (k, std::memory_order_release);
        return kept == numRanges && k == kept;
    }
}

// ---- C allocation functions ------------------------------------------------

extern "C"
{
    void* malloc (size_t size) noexcept
    {
        note (Kind::allocation, "malloc", size);
        return __libc_malloc (size);
    }

    void* calloc (size_t count, size_t size) noexcept
    {
        note (Kind::allocation, "calloc", count * size);
        return __libc_calloc (count, size);
    }

    void* realloc (void* p, size_t size) noexcept
    {
        // With a live pointer and size 0, glibc's realloc frees the block, so that case counts as
        // a free. Any other call counts as one allocation of the full new size, even if the block
        // grows in place.
        note (p == nullptr || size > 0 ? Kind::allocation : Kind::deallocation, "realloc", size);
        return __libc_realloc (p, size);
    }

    void* reallocarray (void* p, size_t count, size_t size) noexcept
    {
        size_t total = 0;
        // A product that does not fit in size_t would wrap to a small number and yield too small a
        // block. It is refused before anything is noted, and the old block stays valid.
        if (__builtin_mul_overflow (count, size, &total))
        {
            errno = ENOMEM;
            return nullptr;
        }
        note (p == nullptr || total > 0 ? Kind::allocation : Kind::deallocation, "reallocarray", total);
        return __libc_realloc (p, total);
    }

    void free (void* p) noexcept
    {
        if (p != nullptr)
            note (Kind::deallocation, "free");
        __libc_free (p);
    }

    int posix_memalign (void** result, size_t alignment, size_t size) noexcept
    {
        note (Kind::allocation, "posix_memalign", size);
        // The alignment must be a power of two and a multiple of the pointer size. With 8-byte
        // pointers, 24 passes the first test but fails the second, as 24 & 23 is 16. Zero passes
        // both and needs its own test.
        if (alignment % sizeof (void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0)
            return EINVAL;
        void* p = __libc_memalign (alignment, size);
        // The error is the return value, and *result is left untouched on failure.
        if (p == nullptr)
            return ENOMEM;
        *result = p;
        return 0;
    }

    void* aligned_alloc (size_t alignment, size_t size) noexcept
    {
        note (Kind::allocation, "aligned_alloc", size);
        return __libc_memalign (alignment, size);
    }

    void* memalign (size_t alignment, size_t size) noexcept
    {
        note (Kind::allocation, "memalign", size);
        return __libc_memalign (alignment, size);
    }

    void* valloc (size_t size) noexcept
    {
        note (Kind::allocation, "valloc", size);
        return __libc_valloc (size);
    }

    void* pvalloc (size_t size) noexcept
    {
        note (Kind::allocation, "pvalloc", size);
        return __libc_pvalloc (size);
    }
}

// ---- C++ allocation functions ----------------------------------------------

void* operator new (std::size_t size) { return countedNew (size); }
// Array and single-object forms share one path and one event name.
void* operator new[] (std::size_t size) { return countedNew (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return countedNewNothrow (size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return countedNewNothrow (size); }
void* operator new (std::size_t size, std::align_val_t a) { return countedNew (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return countedNew (size, a); }
void* operator new (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return countedNewNothrow (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return countedNewNothrow (size, a); }

void operator delete (void* p) noexcept { countedDelete (p); }
void operator delete[] (void* p) noexcept { countedDelete (p); }
// The size the compiler passes is not needed, as glibc finds it from the block itself.
void operator delete (void* p, std::size_t) noexcept { countedDelete (p); }
void operator delete[] (void* p, std::size_t) noexcept { countedDelete (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { countedDelete (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { countedDelete (p); }
void operator delete (void* p, std::align_val_t) noexcept { countedDelete (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { countedDelete (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { countedDelete (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { countedDelete (p); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept { countedDelete (p); }
// The nothrow forms of delete are called by the language when a constructor throws after a
// matching nothrow new.
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { countedDelete (p); }

// ---- Locks and waits ---------------------------------------------------------

// Functions that are cancellation points are declared without noexcept.
#define RTCHECK_LOCK_FUNCTIONS(X)                                                                                                  \
 X (noexcept, int, pthread_mutex_lock, (pthread_mutex_t * m), (m))                                                                 \
 X (noexcept, int, pthread_mutex_trylock, (pthread_mutex_t * m), (m))                                                              \
 X (noexcept, int, pthread_mutex_timedlock, (pthread_mutex_t * m, const struct timespec* t), (m, t))                               \
 X (noexcept, int, pthread_mutex_clocklock, (pthread_mutex_t * m, clockid_t c, const struct timespec* t), (m, c, t))               \
 X (noexcept, int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))                                                             \
 X (noexcept, int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))                                                             \
 X (noexcept, int, pthread_rwlock_tryrdlock, (pthread_rwlock_t * l), (l))                                                          \
 X (noexcept, int, pthread_rwlock_trywrlock, (pthread_rwlock_t * l), (l))                                                          \
 X (noexcept, int, pthread_rwlock_timedrdlock, (pthread_rwlock_t * l, const struct timespec* t), (l, t))                           \
 X (noexcept, int, pthread_rwlock_timedwrlock, (pthread_rwlock_t * l, const struct timespec* t), (l, t))                           \
 X (noexcept, int, pthread_rwlock_clockrdlock, (pthread_rwlock_t * l, clockid_t c, const struct timespec* t), (l, c, t))           \
 X (noexcept, int, pthread_rwlock_clockwrlock, (pthread_rwlock_t * l, clockid_t c, const struct timespec* t), (l, c, t))           \
 X (noexcept, int, pthread_spin_lock, (pthread_spinlock_t * l), (l))                                                               \
 X (noexcept, int, pthread_spin_trylock, (pthread_spinlock_t * l), (l))                                                            \
 X (, int, pthread_cond_wait, (pthread_cond_t * c, pthread_mutex_t * m), (c, m))                                                   \
 X (, int, pthread_cond_timedwait, (pthread_cond_t * c, pthread_mutex_t * m, const struct timespec* t), (c, m, t))                 \
 X (, int, pthread_cond_clockwait, (pthread_cond_t * c, pthread_mutex_t * m, clockid_t k, const struct timespec* t), (c, m, k, t)) \
 X (, int, sem_wait, (sem_t * s), (s))                                                                                             \
 X (noexcept, int, sem_trywait, (sem_t * s), (s))                                                                                  \
 X (, int, sem_timedwait, (sem_t * s, const struct timespec* t), (s, t))                                                           \
 X (, int, sem_clockwait, (sem_t * s, clockid_t c, const struct timespec* t), (s, c, t))

namespace
{
// The first of three expansions of the list: one empty slot per function. The slots are
// constant-initialised, so a hook called by an earlier static initialiser finds null and looks its
// function up on the spot.
#define RTCHECK_SLOT(exceptions, ret, name, params, args) std::atomic<ret (*) params> real_##name { nullptr };
    RTCHECK_LOCK_FUNCTIONS (RTCHECK_SLOT)
#undef RTCHECK_SLOT
    std::atomic<long (*) (long, ...)> real_syscall { nullptr };

    // Looks every forwarded function up before main, so that no lookup (which
    // allocates) happens the first time one is called inside a counted scope.
    [[maybe_unused]] const bool resolvedEarly = [] {
// Here the returned pointer is dropped; the call is made only to fill the slot.
#define RTCHECK_RESOLVE(exceptions, ret, name, params, args) real (real_##name, #name);
        RTCHECK_LOCK_FUNCTIONS (RTCHECK_RESOLVE)
#undef RTCHECK_RESOLVE
        real (real_syscall, "syscall");
        // The value means nothing. It gives the constant an initialiser, which is what makes the
        // lookups run.
        return true;
    }();
}

// Defines the replacement itself. The event is noted before the real call, so a lock that blocks
// has already been counted while it waits.
#define RTCHECK_FORWARD(exceptions, ret, name, params, args) \
 extern "C" ret name params exceptions                       \
 {                                                           \
  note (Kind::lock, #name);                                  \
  return real (real_##name, #name) args;                     \
 }
RTCHECK_LOCK_FUNCTIONS (RTCHECK_FORWARD)
#undef RTCHECK_FORWARD

// libstdc++ waits on and wakes futexes through syscall() (std::atomic::wait,
// std::counting_semaphore, thread-safe statics under contention).
extern "C" long syscall (long number, ...) noexcept
{
    va_list list;
    va_start (list, number);
    // A Linux system call takes at most six arguments, and how many were passed cannot be told
    // here, so six are read and forwarded whatever the number.
    long a[6];
    for (auto& x : a)
        x = va_arg (list, long);
    va_end (list);

    // Other system calls go through uncounted. Noting comes before the real call, so nothing runs
    // afterwards that could disturb the errno it leaves for the caller.
    if (number == SYS_futex)
        note (Kind::futex, "syscall (SYS_futex)");

    return real (real_syscall, "syscall") (number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
