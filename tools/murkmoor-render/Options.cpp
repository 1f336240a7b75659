/*
 * Turns the argument list into an Options value and throws a Failure with the usage status at the
 * first mistake it meets. parseCommandLine walks the arguments once, separating options from
 * positional file names, and passes the text of numeric options on to be checked; rules that
 * involve several options wait until the walk is over. Every number goes through parseNumber, so
 * the range checks can count on a finite value. Paths are only resolved against the working
 * folder: whether a file exists is left to the caller.
 */
#include "Options.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sched.h>

namespace murkmoor::render
{
    namespace
    {
        // The help text repeats these three limits as plain text, so a change here needs the same
        // change in usageText.
        constexpr int maxBlockSize = 65536;
        constexpr double maxBpm = 1000.0;
        constexpr int maxJobs = 1024;

        // Callers rely on this not returning: they go on to dereference the number they have just
        // checked, and parseFormat ends with this call instead of a return.
        [[noreturn]] void usageError (const juce::String& message)
        {
            throw Failure { message + " (see --help)", usageFailure };
        }

        juce::String quoted (const juce::String& text) { return "'" + text + "'"; }

        // Both ends are allowed, and the result stays in percent: "80" gives 80.0f, not 0.8f.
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
            // Zero is refused while the upper limit itself is accepted. The empty optional is
            // tested first, since the comparisons dereference it.
            if (! number || *number <= 0.0 || *number > maxBpm)
                usageError (option + ": " + quoted (value) + " is not a tempo above 0 and up to "
                            + juce::String (maxBpm, 0) + " BPM");
            return *number;
        }

        // A whole number from 1 to `largest`, e.g. "a whole number of samples from 1 to 65536".
        int parseCount (const juce::String& option, const juce::String& value, int largest, const char* unit)
        {
            const auto number = parseNumber (value);
            // The range test comes before the cast below, so the value is known to fit an int.
            // "512" and "5.12e2" both pass; "512.5" fails because its floor, 512, differs from it.
            if (! number || *number < 1.0 || *number > (double) largest || ! juce::exactlyEqual (std::floor (*number), *number))
                usageError (option + ": " + quoted (value) + " is not a whole number of " + unit + " from 1 to "
                            + juce::String (largest));
            return (int) *number;
        }

        // A template so that a float is printed as a float: 0.1f gives "0.1", whereas widened to
        // double first it would give "0.10000000149011612".
        template <typename Number>
        juce::String shortestText (Number value)
        {
            char text[64];
            // to_chars without a precision writes the fewest digits that read back as the same
            // value. It adds no terminating zero, so the length is passed on explicitly.
            const auto end = std::to_chars (text, text + sizeof (text), value).ptr;
            return juce::String (text, (size_t) (end - text));
        }

        host::PluginFormat parseFormat (const juce::String& option, const juce::String& value)
        {
            // The accepted spellings come from formatOption, but the message below names them
            // itself; a new format has to be added in both places.
            for (const auto format : { host::PluginFormat::vst3, host::PluginFormat::lv2 })
                if (value.equalsIgnoreCase (host::formatOption (format)))
                    return format;
            usageError (option + ": " + quoted (value) + " is not a plug-in format; give vst3 or lv2");
        }

        // The extension includes its dot, and letter case is ignored: "take.PNG" counts as ".png".
        bool hasExtension (const juce::File& file, const char* extension)
        {
            return file.getFileExtension().equalsIgnoreCase (extension);
        }
    }

    int usableCpus()
    {
        // Counts the CPUs in the affinity mask rather than those of the machine: a process pinned
        // to 2 of 16 CPUs gets 2. The call can fail, for instance when the kernel's mask is larger
        // than cpu_set_t, and then JUCE's CPU count is used.
        cpu_set_t set;
        CPU_ZERO (&set);
        if (sched_getaffinity (0, sizeof (set), &set) != 0)
            return juce::jmax (1, juce::SystemStats::getNumCpus());
        return juce::jmax (1, CPU_COUNT (&set));
    }

    juce::String exactText (double value) { return shortestText (value); }
    juce::String exactText (float value) { return shortestText (value); }

    int findKnob (const juce::String& name)
    {
        // The index returned also selects the entry in Options::knobPercent, which has the same
        // size and order as knobs.
        for (size_t i = 0; i < knobs.size(); ++i)
            if (name.equalsIgnoreCase (knobs[i].option))
                return (int) i;
        return -1;
    }

    std::optional<double> parseNumber (const juce::String& text)
    {
        // Spaces around the number are dropped first, because strtod skips leading ones but would
        // stop at trailing ones and fail the end test below.
        const auto utf8 = text.trim().toStdString();
        if (utf8.empty())
            return std::nullopt;

        char* end = nullptr;
        // strtod sets errno on a range error but does not clear it on success, so an old ERANGE
        // would otherwise reject a good number.
        errno = 0;
        const double value = std::strtod (utf8.c_str(), &end);

        // The end test refuses leftovers, as in "80%" or "12abc". ERANGE catches "1e999", and
        // isfinite catches "inf" and "nan", which strtod accepts.
        if (end != utf8.c_str() + utf8.size() || errno == ERANGE || ! std::isfinite (value))
            return std::nullopt;
        return value;
    }

    // An option given twice keeps its last value. Options and file names may be mixed in any
    // order, as positional arguments are only interpreted after the loop.
    Options parseCommandLine (const juce::StringArray& arguments, const juce::File& workingFolder)
    {
        Options options;
        juce::StringArray positional;
        bool optionsEnded = false;

        for (int i = 0; i < arguments.size(); ++i)
        {
            const auto& argument = arguments[i];

            // A lone "-" and an empty argument count as positional. A negative number standing
            // alone is taken for an option, but one that follows an option is consumed by value()
            // and does not get here.
            if (optionsEnded || ! argument.startsWith ("-") || argument == "-")
            {
                positional.add (argument);
                continue;
            }

            // Lets file names that begin with a dash be given: after "--", "-take.wav" is
            // positional.
            if (argument == "--")
            {
                optionsEnded = true;
                continue;
            }

            // Both "--fuzz 80" and "--fuzz=80".
            auto name = argument.upToFirstOccurrenceOf ("=", false, false);
            // Being optional, this tells "--fuzz", which has no inline value, from "--fuzz=",
            // which has an empty one. Only the first "=" splits, so "--plot=a=b.png" gives
            // "a=b.png".
            std::optional<juce::String> inlineValue;
            if (argument.containsChar ('='))
                inlineValue = argument.fromFirstOccurrenceOf ("=", false, false);

            // The whole name has to match, so short flags cannot be joined: "-fq" is an unknown
            // option. The value test comes after the match, so "--float=1" is refused but
            // "--fuzz=80" passes by untouched.
            auto flag = [&] (const char* longName, const char* shortName = nullptr) {
                if (name != longName && (shortName == nullptr || name != shortName))
                    return false;
                if (inlineValue)
                    usageError (name + " takes no value");
                return true;
            };

            auto takesValue = [&] (const char* longName) {
                return name == longName;
            };

            // Call this once per option, and only after its name has matched, because it moves i
            // onto the value. With "--fuzz 80" it returns "80" and the loop's own increment then
            // steps past it.
            auto value = [&]() -> juce::String {
                if (inlineValue)
                {
                    if (inlineValue->isEmpty())
                        usageError (name + " needs a value");
                    return *inlineValue;
                }
                // "--bleed --fuzz 80" forgot a value rather than meaning a file or number "--fuzz".
                if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty() || arguments[i + 1].startsWith ("--"))
                    usageError (name + " needs a value");
                // A single leading dash is let through: "--bpm -5" reaches parseBpm, which refuses
                // it by range. A value that starts with two dashes can still be given after "=".
                return arguments[++i];
            };

            // getChildFile returns an absolute path unchanged, so both kinds of path work.
            auto file = [&]() { return workingFolder.getChildFile (value()); };

            if (flag ("--help", "-h"))
                options.help = true;
            else if (flag ("--version"))
                options.version = true;
            else if (flag ("--force", "-f"))
                options.force = true;
            else if (takesValue ("-o") || takesValue ("--output-dir"))
                options.outputFolder = file();
            else if (takesValue ("-j") || takesValue ("--jobs"))
                options.jobs = parseCount (name, value(), maxJobs, "files at once");
            else if (takesValue ("--progress-fd"))
                options.progressFd = (int) parseNumber (value()).value_or (-1.0);
            else if (flag ("--float"))
                options.floatOutput = true;
            else if (flag ("--mono"))
                options.monoOutput = true;
            else if (flag ("--quiet", "-q"))
                options.quiet = true;
            else if (takesValue ("--bpm"))
                options.bpm = parseBpm (name, value());
            else if (takesValue ("--block"))
                options.blockSize = parseCount (name, value(), maxBlockSize, "samples");
            else if (takesValue ("--automate"))
                options.automation = file();
            else if (takesValue ("--plugin"))
                options.plugin = file();
            else if (takesValue ("--format"))
                options.format = parseFormat (name, value());
            else if (takesValue ("--plot"))
            {
                // Checked on the resolved file, so that a wrong extension is reported before
                // anything is rendered.
                options.plot = file();
                if (! hasExtension (options.plot, ".png"))
                    usageError ("--plot: " + quoted (options.plot.getFileName()) + " is not a .png file name");
            }
            else if (const int knob = name.startsWith ("--") ? findKnob (name.substring (2)) : -1; knob >= 0)
                options.knobPercent[(size_t) knob] = parsePercent (name, value());
            else
                usageError ("unknown option " + quoted (name));
        }

        // Skips the checks below, so "--help --mono --format lv2" still shows the help. A mistake
        // found inside the loop, such as an unknown option, has already thrown by now.
        if (options.help || options.version)
            return options;

        // Has to wait for the end of the loop, since --mono and --format may come in either order.
        if (options.monoOutput && options.format == host::PluginFormat::lv2)
            usageError ("--mono: the LV2 bundle has stereo outputs only; leave --mono out (a mono input is "
                        "still taken, fed to both inputs) or use --format vst3");

        // In batch mode every positional argument is an input, including the second, which would
        // be OUTPUT otherwise; options.output stays empty.
        if (options.outputFolder != juce::File())
        {
            if (positional.isEmpty())
                usageError ("-o " + quoted (options.outputFolder.getFileName()) + " needs at least one INPUT to render into it");
            for (const auto& p : positional)
                options.inputs.add (workingFolder.getChildFile (p));
            // --plot is still accepted with -o when there is exactly one input.
            if (options.inputs.size() > 1 && options.plot != juce::File())
                usageError ("--plot draws the picture of one file; name a single INPUT with it");
            return options;
        }

        if (positional.size() > 2)
            usageError ("unexpected argument " + quoted (positional[2])
                        + ": give at most INPUT and OUTPUT, or -o OUTDIR before several inputs");

        // With no positional argument, inputs stays empty, which renderOne takes as the request
        // for the demo phrase.
        if (positional.size() >= 1)
            options.inputs.add (workingFolder.getChildFile (positional[0]));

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
        // A raw string, so quotes and line breaks stand as they are printed; a closing parenthesis
        // directly followed by a double quote would end it early. Keep the text in ASCII, which
        // this juce::String constructor expects, and keep its defaults in step with Options.
        return juce::String (R"(usage: murkmoor-render [options] [INPUT [OUTPUT]]
       murkmoor-render [options] -o OUTDIR INPUT...

Renders INPUT (WAV, AIFF or FLAC, mono or stereo) through the MURKMOOR plug-in,
hosted as a DAW hosts it, into OUTPUT (a WAV file; by default INPUT's name with
"-murkmoor" before the extension, in the current folder). The output starts
where the input starts (the plug-in's latency is removed) and carries the
plug-in's tail after the input ends. Without INPUT, renders a built-in demo
phrase to murkmoor-demo.wav with its picture murkmoor-demo.png.

With -o OUTDIR, renders every INPUT into OUTDIR/NAME-murkmoor.wav (OUTDIR is
created if missing), several files at once, each through its own instance of
the plug-in; a file that fails does not stop the others.

Names the tool makes up (NAME-murkmoor.wav, murkmoor-demo.wav/.png) are
replaced on a re-run; an OUTPUT or --plot FILE you name that already exists is
only replaced with --force. An output is never written over an input.

Knobs, in percent (0 to 100; unset knobs keep the plug-in's defaults):
  --bleed N        default 50
  --fuzz N         default 40
  --grain N        default 20
  --age N          default 30

Options:
  --automate FILE  knob moves over time, one per line: SECONDS KNOB VALUE
                   (e.g. "2.5 fuzz 80"; '#' starts a comment); a move takes
                   effect from the first block that starts at or after its time
  --bpm N          tempo the host reports to the plug-in, above 0 up to 1000
                   (default 120)
  --block N        block size in samples, 1 to 65536 (default 512); the knobs
                   are read once per block, so the block size is part of the
                   result
  --float          write 32-bit float samples (default 24-bit, where anything
                   beyond full scale is clipped: the summary counts it)
  --force, -f      replace an existing OUTPUT or --plot FILE you named
  -o OUTDIR        render every INPUT into OUTDIR (batch mode)
  -j N             files rendered at once in batch mode, 1 to 1024 (default:
                   the CPUs this process may run on)
  --mono           render a mono input to a mono output (default: stereo out)
  --plot FILE.png  draw the waveform and spectrogram of input and output
  --format F       the plug-in format to host: vst3 (default) or lv2; both
                   give the same output, bit for bit; LV2 is stereo out only
                   (no --mono)
  --plugin PATH    the MURKMOOR.vst3 or MURKMOOR.lv2 bundle to host, as
                   --format says (default: this build's, else the one in
                   ~/.vst3 or ~/.lv2)
  --quiet, -q      no progress bar
  --version        show the tool's and the plug-in's version and the bundle
  --help, -h       show this help

Exit status: 0 on success, 1 when a file or the plug-in fails (in batch mode:
when any file failed), 2 for a mistake in the command line or the automation
file, 128 + the signal's number when interrupted.
)");
    }
}
