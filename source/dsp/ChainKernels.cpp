// The entry points of one copy of the DSP code: compiled once as it is, and
// once more with -mavx2 and MURKMOOR_CHAIN_ISA=avx2 into the AVX2 copy.

#include "ChainKernels.h"

#include "FuzzStage.h"
#include "GrainMangler.h"
#include "Layers.h"
#include "OutputStage.h"
#include "StageChannels.h"
#include "TapeAge.h"

#ifndef MURKMOOR_CHAIN_ISA
 #define MURKMOOR_CHAIN_ISA baseline
#endif

namespace chaincode::MURKMOOR_CHAIN_ISA
{
    void layers (Layers& s, float* const* c, int numChannels, int numSamples) noexcept { s.process (c, numChannels, numSamples); }
    void fuzz (FuzzStage& s, float* const* c, int numChannels, int numSamples) noexcept { s.process (c, numChannels, numSamples); }
    void grain (GrainMangler& s, float* const* c, int numChannels, int numSamples) noexcept { s.process (c, numChannels, numSamples); }
    void tapeAge (TapeAge& s, float* const* c, int numChannels, int numSamples) noexcept { s.process (c, numChannels, numSamples); }
    void output (OutputStage& s, float* const* c, int numChannels, int numSamples) noexcept { s.process (c, numChannels, numSamples); }

    void chain (const Stages& s, float* const* c, int numChannels, int numSamples) noexcept
    {
        // The stages' processChannels are their process on a count already made.
        forChannelCount (stageChannels (c, numChannels), [&] (auto counted) {
            constexpr int n = decltype (counted)::value;
            s.layers.processChannels<n> (c, numSamples);
            s.fuzz.processChannels<n> (c, numSamples);
            s.grain.processChannels<n> (c, numSamples);
            s.tapeAge.processChannels<n> (c, numSamples);
            s.output.processChannels<n> (c, numSamples);
        });
    }
}
