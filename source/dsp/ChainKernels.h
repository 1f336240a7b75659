#pragma once

// The stages' block passes as entry points, one table per instruction set.
//
// The DSP code is compiled twice: for baseline x86-64 and with AVX2 (no FMA:
// every operation stays the one written, so both give the same bits). The
// AVX2 copy is one relocatable object whose functions are all local except
// its entry points below (cmake/ChainCode.cmake), so no inline function of
// it can stand in for the baseline one. Which table runs is chosen once when
// the plug-in is loaded: AVX2 where the CPU has it, unless the environment
// variable MURKMOOR_CHAIN_CODE says `baseline`. `avx2`, unset or any other
// value: AVX2 where the CPU has it, baseline on a CPU without it.

class Layers;
class FuzzStage;
class GrainMangler;
class TapeAge;
class OutputStage;

namespace chaincode
{
    enum class Code
    {
        baseline,
        avx2,
    };

    template <typename Stage>
    using Pass = void (*) (Stage&, float* const* channels, int numChannels, int numSamples) noexcept;

    // The five stages, in chain order, for the pass that runs them all.
    struct Stages
    {
        Layers& layers;
        FuzzStage& fuzz;
        GrainMangler& grain;
        TapeAge& tapeAge;
        OutputStage& output;
    };

    // Each stage's pass is the stage's own process (), compiled for one
    // instruction set; `chain` runs the five in turn, the channels counted
    // once for all of them (each stage's own count would give the same).
    struct Kernels
    {
        Pass<Layers> layers;
        Pass<FuzzStage> fuzz;
        Pass<GrainMangler> grain;
        Pass<TapeAge> tapeAge;
        Pass<OutputStage> output;
        Pass<const Stages> chain;
    };

    // The table chosen at load time; read inline, as every block does.
    extern const Kernels* chosenKernels;
    inline const Kernels& chosen() noexcept { return *chosenKernels; }
    Code chosenCode() noexcept;

    // Whether this build holds the code and this CPU can run it.
    bool available (Code code) noexcept;
    // The table of one code, for the tests and the benchmarks (baseline's where that code is not available).
    const Kernels& kernels (Code code) noexcept;
    const char* codeName (Code code) noexcept;

    // The entry points, defined once per code in ChainKernels.cpp.
#define MURKMOOR_DECLARE_CHAIN_PASSES(isa)                                                      \
 namespace isa                                                                                  \
 {                                                                                              \
  void layers (Layers&, float* const* channels, int numChannels, int numSamples) noexcept;      \
  void fuzz (FuzzStage&, float* const* channels, int numChannels, int numSamples) noexcept;     \
  void grain (GrainMangler&, float* const* channels, int numChannels, int numSamples) noexcept; \
  void tapeAge (TapeAge&, float* const* channels, int numChannels, int numSamples) noexcept;    \
  void output (OutputStage&, float* const* channels, int numChannels, int numSamples) noexcept; \
  void chain (const Stages&, float* const* channels, int numChannels, int numSamples) noexcept; \
 }
    MURKMOOR_DECLARE_CHAIN_PASSES (baseline)
    MURKMOOR_DECLARE_CHAIN_PASSES (avx2)
#undef MURKMOOR_DECLARE_CHAIN_PASSES
}
