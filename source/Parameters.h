#pragma once

// The four knobs in one table: their IDs, display names and defaults in
// percent, in the order the editor shows them. The parameter layout, the
// editor, the tests, the benchmarks and the render tool all read it, so
// that a knob is named and defaulted in one place.

#include <array>
#include <cstddef>

namespace murkmoor
{
    struct KnobInfo
    {
        const char* id;   // parameter ID, in capitals
        const char* name; // display name
        float defaultPercent;
    };

    namespace knob
    {
        enum Index : std::size_t
        {
            bleed,
            fuzz,
            grain,
            age,
            count
        };
    }

    inline constexpr std::array<KnobInfo, knob::count> knobTable { { { "BLEED", "Bleed", 50.0f },
                                                                     { "FUZZ", "Fuzz", 40.0f },
                                                                     { "GRAIN", "Grain", 20.0f },
                                                                     { "AGE", "Age", 30.0f } } };

    constexpr const char* knobId (knob::Index k) noexcept { return knobTable[k].id; }
    constexpr float knobDefault (knob::Index k) noexcept { return knobTable[k].defaultPercent; }
}
