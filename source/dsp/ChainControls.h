#pragma once

// What one block's knobs set in every stage: the one mapping from the four
// knobs to the stages' controls, taken by the block frame and the benchmarks.

struct ChainControls
{
    // The four knobs of one block as fractions (percent × 0.01), unclamped.
    struct Knobs
    {
        float bleed, fuzz, grain, age;

        static Knobs fromPercent (float bleed, float fuzz, float grain, float age) noexcept;
        bool anyAboveZero() const noexcept { return bleed > 0.0f || fuzz > 0.0f || grain > 0.0f || age > 0.0f; }
    };

    double samplesPerBeat; // GrainMangler::setTempo, set before its amount
    float layersAmount;    // Layers::setAmount
    float fuzzAmount;      // FuzzStage::setAmount, clamped to [0, 1]
    float grainAmount;     // GrainMangler::setAmount
    float tapeAge;         // TapeAge::setAge
    float spaceDamping;    // OutputStage::setDamping
    float spaceMix;        // OutputStage::setMix
    bool limiting;         // OutputStage::setLimiting: off while every knob is at 0

    static ChainControls forKnobs (const Knobs& knobs, double samplesPerBeat) noexcept;
};
