// Preloaded into a child run of the benchmark program: stands in for the C
// library's sinf and tanhf, counts the calls while counting is on, keeps
// their arguments, and forwards every call to the library's own function.

#include "MathCallCounter.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>

namespace
{
    using UnaryFunction = float (*) (float);

    // Both pointers stay null until `resolved` is initialised at load, so the two replacements
    // below must not be called before that.
    UnaryFunction librarySinf = nullptr;
    UnaryFunction libraryTanhf = nullptr;

    // Only the flag is atomic. The counts, indices and arrays are plain, so the figures hold when
    // one thread at a time makes the calls.
    std::atomic<bool> counting { false };
    MurkmoorMathCounts counts {};

    constexpr int capacity = 1 << 20;
    float sinfArguments[capacity];
    float tanhfArguments[capacity];
    int keptSinf = 0, keptTanhf = 0, maxKeptArguments = 0;

    UnaryFunction lookUp (const char* name)
    {
        // RTLD_NEXT searches the objects loaded after this one. A plain lookup could find the sinf
        // defined below, which would then call itself without end.
        auto f = reinterpret_cast<UnaryFunction> (dlsym (RTLD_NEXT, name));
        if (f == nullptr)
            abort();
        return f;
    }

    [[maybe_unused]] const bool resolved = [] {
        librarySinf = lookUp ("sinf");
        libraryTanhf = lookUp ("tanhf");
        return true;
    }();
}

extern "C"
{
    float sinf (float x)
    {
        if (counting.load (std::memory_order_relaxed))
        {
            // Calls are counted even when no more arguments are kept, so the count can exceed the
            // number of kept values.
            ++counts.sinfCalls;
            if (keptSinf < maxKeptArguments)
                sinfArguments[keptSinf++] = x;
        }
        return librarySinf (x);
    }

    float tanhf (float x)
    {
        if (counting.load (std::memory_order_relaxed))
        {
            ++counts.tanhfCalls;
            if (keptTanhf < maxKeptArguments)
                tanhfArguments[keptTanhf++] = x;
        }
        return libraryTanhf (x);
    }

    void murkmoorMathCounterStart (int maxKept)
    {
        counts = {};
        keptSinf = keptTanhf = 0;
        // A request for 2,000,000 is cut to 1,048,576, the size of the arrays; zero or less keeps
        // no arguments.
        maxKeptArguments = maxKept < capacity ? maxKept : capacity;
        counting.store (true);
    }

    MurkmoorMathCounts murkmoorMathCounterStop()
    {
        counting.store (false);
        return counts;
    }

    const float* murkmoorMathCounterSinfArguments (int* count)
    {
        *count = keptSinf;
        // The caller gets the static array itself, which the next start refills from the front.
        return sinfArguments;
    }

    const float* murkmoorMathCounterTanhfArguments (int* count)
    {
        *count = keptTanhf;
        return tanhfArguments;
    }
}
