#pragma once

#include "Parameters.h"
#include "PluginFormat.h"

#include <juce_core/juce_core.h>

#include <array>
#include <optional>

namespace murkmoor::render
{
    // Anything that stops a render: shown after the tool's name on stderr,
    // `status` becomes the exit code.
    struct Failure
    {
        juce::String message;
        int status;
    };

    constexpr int runtimeFailure = 1;
    constexpr int usageFailure = 2;

    // The plug-in's knobs as the tool names them; their parameter names and
    // defaults are the plug-in's own table.
    struct Knob
    {
        const char* option;        // command-line and automation name
        const char* parameterName; // as the plug-in names its parameter
    };

    inline constexpr std::array<Knob, murkmoor::knob::count> knobs { { { "bleed", murkmoor::knobTable[murkmoor::knob::bleed].name },
                                                                       { "fuzz", murkmoor::knobTable[murkmoor::knob::fuzz].name },
                                                                       { "grain", murkmoor::knobTable[murkmoor::knob::grain].name },
                                                                       { "age", murkmoor::knobTable[murkmoor::knob::age].name } } };

    // Index into `knobs` for a name in any letter case, or -1.
    int findKnob (const juce::String& name);

    // A finite number written in full ("12", "-3.5", "1e2"); nothing else.
    std::optional<double> parseNumber (const juce::String& text);

    // The CPUs this process may run on (its affinity mask), at least 1.
    int usableCpus();

    struct Options
    {
        juce::Array<juce::File> inputs; // none: render the demo phrase
        juce::File output;              // none: derived from the input
        juce::File outputFolder;        // -o: every input into NAME-murkmoor.wav there
        juce::File plugin;              // none: the bundle of this build, else the one in ~/.vst3 or ~/.lv2
        host::PluginFormat format = host::PluginFormat::vst3;
        juce::File plot;
        juce::File automation;
        // Knobs left unset keep the value the fresh plug-in holds.
        std::array<std::optional<float>, knobs.size()> knobPercent;
        double bpm = 120.0;
        int blockSize = 512;
        int jobs = 0;        // 0: usableCpus()
        int progressFd = -1; // a batch's child reports its progress here
        bool floatOutput = false;
        bool force = false;
        bool version = false;
        bool monoOutput = false;
        bool quiet = false;
        bool help = false;
    };

    // Relative paths are taken from `workingFolder`. Throws Failure (usage).
    Options parseCommandLine (const juce::StringArray& arguments, const juce::File& workingFolder);

    juce::String usageText();

    // Shortest text that reads back as exactly `value`.
    juce::String exactText (double value);
    juce::String exactText (float value);
}
