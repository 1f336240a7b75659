#pragma once

// The tests' and benchmarks' one way into the stages' private state: each
// probe is the friend of one class and names what may be observed or set
// there, by reference. A probe is a view; it lives no longer than its object.

#include "PluginProcessor.h"

struct FuzzStageProbe
{
    explicit FuzzStageProbe (FuzzStage& s)
        : shaper (s.shaper), fuzzTone (s.fuzzTone), fuzzEnv (s.fuzzEnv), fuzzDry (s.fuzzDry),
          fuzzDryPos (s.fuzzDryPos), fuzzMix (s.fuzzMix), fuzzAmount (s.fuzzAmount)
    {
    }

    FuzzShape2x& shaper;
    decltype (FuzzStage::fuzzTone)& fuzzTone;
    PeakHold& fuzzEnv;
    decltype (FuzzStage::fuzzDry)& fuzzDry;
    int& fuzzDryPos;
    float& fuzzMix;
    juce::SmoothedValue<float>& fuzzAmount;
};

struct OutputStageProbe
{
    explicit OutputStageProbe (OutputStage& s) : space (s.space), spaceMix (s.spaceMix) {}

    StereoSpace& space;
    juce::SmoothedValue<float>& spaceMix;
};

// The processor's stages, in chain order.
struct ProcessorProbe
{
    explicit ProcessorProbe (MurkmoorAudioProcessor& p)
        : layers (p.layers), fuzzStage (p.fuzzStage), grainMangler (p.grainMangler), tapeAge (p.tapeAge),
          outputStage (p.outputStage), fuzz (p.fuzzStage), output (p.outputStage)
    {
    }

    Layers& layers;
    FuzzStage& fuzzStage;
    GrainMangler& grainMangler;
    TapeAge& tapeAge;
    OutputStage& outputStage;
    FuzzStageProbe fuzz;
    OutputStageProbe output;
};
