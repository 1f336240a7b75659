#pragma once

// The interface of libmurkmoor_math_counter.so, which the benchmark program
// preloads into a child run of itself to count the C library's sinf and
// tanhf calls of the chain and to keep a sample of their arguments. The
// program finds these functions with dlsym; without the preload they are
// absent and nothing is counted.

#include <cstdint>

extern "C"
{
    struct MurkmoorMathCounts
    {
        std::int64_t sinfCalls;
        std::int64_t tanhfCalls;
    };

    // Starts counting from zero, keeping every argument up to `maxKept` of each function.
    void murkmoorMathCounterStart (int maxKept);
    MurkmoorMathCounts murkmoorMathCounterStop();
    // The arguments kept since the last start, in call order.
    const float* murkmoorMathCounterSinfArguments (int* count);
    const float* murkmoorMathCounterTanhfArguments (int* count);
}
