/*
 * Scales percentages to fractions, then spreads them over the stage controls, with bleed and age
 * each feeding two amounts.
 */
#include "ChainControls.h"

#include <algorithm>

ChainControls::Knobs ChainControls::Knobs::fromPercent (float bleed, float fuzz, float grain, float age) noexcept
{
    return { bleed * 0.01f, fuzz * 0.01f, grain * 0.01f, age * 0.01f };
}

ChainControls ChainControls::forKnobs (const Knobs& knob, double samplesPerBeat) noexcept
{
    // Starts uninitialised, so every field must be assigned before the return.
    ChainControls c;
    c.samplesPerBeat = samplesPerBeat;
    c.layersAmount = knob.bleed;
    c.fuzzAmount = std::clamp (knob.fuzz, 0.0f, 1.0f);
    c.grainAmount = knob.grain;
    c.tapeAge = knob.age;
    c.spaceDamping = knob.age;
    // The space stays dry up to a BLEED of 45 % and reaches 0.8 at 100 %.
    c.spaceMix = std::clamp (0.8f * std::clamp ((knob.bleed - 0.45f) / 0.55f, 0.0f, 1.0f), 0.0f, 1.0f);
    // Negative or NaN knobs count as off; even 0.01 % turns limiting on.
    c.limiting = knob.anyAboveZero();
    return c;
}
