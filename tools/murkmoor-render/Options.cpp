#include "Options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace murkmoor::render
{
    namespace
    {
        constexpr int maxBlockSize = 65536;
        constexpr double maxBpm = 1000.0;

        [[noreturn]] void usageError (const juce::String& message)
        {
            throw Failure { message + " (see --help)", usageFailure };
        }

        juce::String quoted (const juce::String& text) { return "'" + text + "'"; }

        float parsePercent (const juce::String& option, const juce::String& value)
        {
            const auto number = parseNumber (value);
            if (! number || *number < 0.0 || *number > 100.0)
                usageError (option + ": " + quoted (value) + " is not a percentage from 0 to 100");
            return (float) *number;
        }

        double parseBpm (const juce::String& option, const juce::String& value)
        {
            const auto number = parseNumber (value);
            if (! number || *number <= 0.0 || *number > maxBpm)
                usageError (option + ": " + quoted (value) + " is not a tempo above 0 and up to "
                            + juce::String (maxBpm, 0) + " BPM");
            return *number;
        }

        int parseBlockSize (const juce::String& option, const juce::String& value)
        {
            const auto number = parseNumber (value);
            if (! number || *number < 1.0 || *number > (double) maxBlockSize || ! juce::exactlyEqual (std::floor (*number), *number))
                usageError (option + ": " + quoted (value) + " is not a whole number of samples from 1 to "
                            + juce::String (maxBlockSize));
            return (int) *number;
        }

        bool hasExtension (const juce::File& file, const char* extension)
        {
            return file.getFileExtension().equalsIgnoreCase (extension);
        }
    }

    int findKnob (const juce::String& name)
    {
        for (size_t i = 0; i < knobs.size(); ++i)
            if (name.equalsIgnoreCase (knobs[i].option))
                return (int) i;
        return -1;
    }

    std::optional<double> parseNumber (const juce::String& text)
    {
        const auto utf8 = text.trim().toStdString();
        if (utf8.empty())
            return std::nullopt;

        char* end = nullptr;
        errno = 0;
        const double value = std::strtod (utf8.c_str(), &end);

        if (end != utf8.c_str() + utf8.size() || errno == ERANGE || ! std::isfinite (value))
            return std::nullopt;
        return value;
    }

    Options parseCommandLine (const juce::StringArray& arguments, const juce::File& workingFolder)
    {
        Options options;
        juce::StringArray positional;
        bool optionsEnded = false;

        for (int i = 0; i < arguments.size(); ++i)
        {
            const auto& argument = arguments[i];

            if (optionsEnded || ! argument.startsWith ("-") || argument == "-")
            {
                positional.add (argument);
                continue;
            }

            if (argument == "--")
            {
                optionsEnded = true;
                continue;
            }

            // Both "--fuzz 80" and "--fuzz=80".
            auto name = argument.upToFirstOccurrenceOf ("=", false, false);
            std::optional<juce::String> inlineValue;
            if (argument.containsChar ('='))
                inlineValue = argument.fromFirstOccurrenceOf ("=", false, false);

            auto flag = [&] (const char* longName, const char* shortName = nullptr)
            {
                if (name != longName && (shortName == nullptr || name != shortName))
                    return false;
                if (inlineValue)
                    usageError (name + " takes no value");
                return true;
            };

            auto takesValue = [&] (const char* longName)
            {
                return name == longName;
            };

            auto value = [&]() -> juce::String
            {
                if (inlineValue)
                {
                    if (inlineValue->isEmpty())
                        usageError (name + " needs a value");
                    return *inlineValue;
                }
                // "--bleed --fuzz 80" forgot a value rather than meaning a file or number "--fuzz".
                if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty() || arguments[i + 1].startsWith ("--"))
                    usageError (name + " needs a value");
                return arguments[++i];
            };

            auto file = [&]() { return workingFolder.getChildFile (value()); };

            if (flag ("--help", "-h"))
                options.help = true;
            else if (flag ("--float"))
                options.floatOutput = true;
            else if (flag ("--mono"))
                options.monoOutput = true;
            else if (flag ("--quiet", "-q"))
                options.quiet = true;
            else if (takesValue ("--bpm"))
                options.bpm = parseBpm (name, value());
            else if (takesValue ("--block"))
                options.blockSize = parseBlockSize (name, value());
            else if (takesValue ("--automate"))
                options.automation = file();
            else if (takesValue ("--plugin"))
                options.plugin = file();
            else if (takesValue ("--plot"))
            {
                options.plot = file();
                if (! hasExtension (options.plot, ".png"))
                    usageError ("--plot: " + quoted (options.plot.getFileName()) + " is not a .png file name");
            }
            else if (const int knob = name.startsWith ("--") ? findKnob (name.substring (2)) : -1; knob >= 0)
                options.knobPercent[(size_t) knob] = parsePercent (name, value());
            else
                usageError ("unknown option " + quoted (name));
        }

        if (options.help)
            return options;

        if (positional.size() > 2)
            usageError ("unexpected argument " + quoted (positional[2]) + ": give at most INPUT and OUTPUT");

        if (positional.size() >= 1)
            options.input = workingFolder.getChildFile (positional[0]);

        if (positional.size() == 2)
        {
            options.output = workingFolder.getChildFile (positional[1]);
            if (! hasExtension (options.output, ".wav"))
                usageError ("output " + quoted (positional[1]) + " is not a .wav file name (the output is always WAV)");
        }

        return options;
    }

    juce::String usageText()
    {
        return juce::String (R"(usage: murkmoor-render [options] [INPUT [OUTPUT]]

Renders INPUT (WAV, AIFF or FLAC, mono or stereo) through the MURKMOOR plug-in,
hosted as a DAW hosts it, into OUTPUT (a WAV file; by default INPUT's name with
"-murkmoor" before the extension, in the current folder). The output starts
where the input starts (the plug-in's latency is removed) and carries the
plug-in's tail after the input ends. Without INPUT, renders a built-in demo
phrase to murkmoor-demo.wav with its picture murkmoor-demo.png.

Knobs, in percent (0 to 100; unset knobs keep the plug-in's defaults):
  --bleed N        default 50
  --fuzz N         default 40
  --grain N        default 20
  --age N          default 30

Options:
  --automate FILE  knob moves over time, one per line: SECONDS KNOB VALUE
                   (e.g. "2.5 fuzz 80"; '#' starts a comment); a move takes
                   effect from the first block that starts at or after its time
  --bpm N          tempo the host reports to the plug-in (default 120)
  --block N        block size in samples (default 512); the knobs are read
                   once per block, so the block size is part of the result
  --float          write 32-bit float samples (default 24-bit)
  --mono           render a mono input to a mono output (default: stereo out)
  --plot FILE.png  draw the waveform and spectrogram of input and output
  --plugin PATH    the MURKMOOR.vst3 bundle to host (default: this build's,
                   else ~/.vst3/MURKMOOR.vst3)
  --quiet, -q      no progress bar
  --help, -h       show this help

Exit status: 0 on success, 1 when a file or the plug-in fails, 2 for a
mistake in the command line or the automation file.
)");
    }
}
