// Which copy of the DSP code the chain runs, decided once at load time.

#include "ChainKernels.h"
#include "ExactMath.h"

#include <cstdlib>
#include <cstring>

namespace chaincode
{
    namespace
    {
        constexpr Kernels baselineKernels { baseline::layers, baseline::fuzz, baseline::grain, baseline::tapeAge, baseline::output, baseline::chain };
#if MURKMOOR_CHAIN_AVX2_COPY
        constexpr Kernels avx2Kernels { avx2::layers, avx2::fuzz, avx2::grain, avx2::tapeAge, avx2::output, avx2::chain };
#endif
    }

    // Before the choice (a static initialiser elsewhere that processed
    // audio) the baseline code runs, which every CPU has.
    const Kernels* chosenKernels = &baselineKernels;

    namespace
    {
        Code choice = Code::baseline;

        [[maybe_unused]] const bool chosenAtLoad = [] {
            const char* requested = std::getenv ("MURKMOOR_CHAIN_CODE");
            const bool baselineAsked = requested != nullptr && std::strcmp (requested, "baseline") == 0;
            choice = ! baselineAsked && available (Code::avx2) ? Code::avx2 : Code::baseline;
            chosenKernels = &kernels (choice);
            return true;
        }();
    }

    bool available (Code code) noexcept
    {
#if MURKMOOR_CHAIN_AVX2_COPY
        return code == Code::baseline || exactmath::cpuHasAvx2();
#else
        return code == Code::baseline;
#endif
    }

    const Kernels& kernels (Code code) noexcept
    {
#if MURKMOOR_CHAIN_AVX2_COPY
        if (code == Code::avx2 && available (code))
            return avx2Kernels;
#endif
        (void) code;
        return baselineKernels;
    }

    Code chosenCode() noexcept { return choice; }

    const char* codeName (Code code) noexcept { return code == Code::avx2 ? "avx2" : "baseline"; }
}
