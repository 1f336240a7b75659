// murkmoor-render: renders audio files (or a built-in demo phrase) through the
// built MURKMOOR.vst3, hosted through JUCE's VST3 hosting as a DAW hosts it,
// or with --format lv2 through the built MURKMOOR.lv2, hosted through lilv.

#include "AudioFiles.h"
#include "Automation.h"
#include "Batch.h"
#include "DemoPhrase.h"
#include "FileIdentity.h"
#include "HostedPlugin.h"
#include "Options.h"
#include "Render.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <iostream>

using namespace murkmoor::render;

namespace
{
    // Fixed names, placed in the current folder by renderOne. They do not go through
    // checkNamedOutput, so running the demo again replaces the earlier files without --force.
    const char* const demoOutputName = "murkmoor-demo.wav";
    const char* const demoPictureName = "murkmoor-demo.png";

    // The first match wins: --plugin, then this build's bundle, then the installed one. A --plugin
    // path is returned without looking at the disk, so a wrong path is not noticed here.
    juce::File findBundle (const Options& options)
    {
        // A default-constructed File stands for an option that was not given; renderOne and run
        // test the other path options the same way.
        if (options.plugin != juce::File())
            return options.plugin;

        const bool lv2 = options.format == murkmoor::host::PluginFormat::lv2;
        const juce::File built { lv2 ? MURKMOOR_DEFAULT_LV2_BUNDLE : MURKMOOR_DEFAULT_BUNDLE };
        if (built.isDirectory())
            return built;

        // Where ./scripts/build.sh installs each bundle.
        const auto installed = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                                   .getChildFile (lv2 ? ".lv2/MURKMOOR.lv2" : ".vst3/MURKMOOR.vst3");
        if (installed.isDirectory())
            return installed;

        throw Failure { "no " + built.getFileName() + " at " + built.getFullPathName() + " nor at " + installed.getFullPathName()
                            + "; build it with ./scripts/build.sh or name a bundle with --plugin",
                        runtimeFailure };
    }

    // Paths below the current folder as relative paths, others in full.
    juce::String shown (const juce::File& file, const juce::File& workingFolder)
    {
        // isAChildOf is false for the folder itself, so that one is printed in full too.
        return file.isAChildOf (workingFolder) ? file.getRelativePathFrom (workingFolder) : file.getFullPathName();
    }

    juce::String decibels (double linear)
    {
        // Full scale, 1.0, gives 0.0 dBFS and 0.5 gives -6.0 dBFS. Zero needs its own branch
        // because its logarithm is minus infinity.
        return linear > 0.0 ? juce::String (20.0 * std::log10 (linear), 1) + " dBFS" : juce::String ("-inf dBFS");
    }

    void warn (const juce::String& message) { std::cerr << "murkmoor-render: warning: " << message << std::endl; }

    // Ends the run with exit status 2 through the handler in main. It serves requests that parse
    // well but cannot be carried out as given.
    [[noreturn]] void refuse (const juce::String& message) { throw Failure { message, usageFailure }; }

    // An output the user named is theirs: replaced only when asked.
    void checkNamedOutput (const juce::File& file, const Options& options, const juce::File& workingFolder, const char* hint = "")
    {
        // exists is also true for a folder, so a folder of that name is refused as well. The hint
        // is appended as it stands, which is why the caller's text starts with a space.
        if (file.exists() && ! options.force)
            refuse (shown (file, workingFolder) + " already exists; add --force to replace it" + hint);
    }

    int printVersion (const Options& options)
    {
        // Printed before the bundle is looked for, so the tool's own version appears even when
        // findBundle or the loading fails.
        std::cout << "murkmoor-render " << MURKMOOR_VERSION << std::endl;
        // Has to be alive while describePlugin loads the plug-in; it is shut down when the
        // function returns or throws.
        const juce::ScopedJuceInitialiser_GUI juceRuntime;
        const auto bundle = findBundle (options);
        const auto described = murkmoor::host::describePlugin (bundle, options.format);
        if (described.error.isNotEmpty())
            throw Failure { "cannot load the plug-in: " + described.error, runtimeFailure };
        const auto& d = described.description;
        // An LV2 bundle carries only the last two parts of the version, as lv2:minorVersion and lv2:microVersion.
        const bool lv2 = options.format == murkmoor::host::PluginFormat::lv2;
        std::cout << "plug-in " << d.name << (lv2 ? "" : " " + d.version) << " by " << d.manufacturerName << " ("
                  << d.pluginFormatName << (lv2 ? ", minor.micro version " + d.version : "") << "), bundle "
                  << bundle.getFullPathName() << std::endl;
        return 0;
    }

    // The order matters: fill in the job, refuse anything that would overwrite the wrong file, and
    // only then start JUCE's runtime and render. A step that can replace a file belongs after the
    // checks.
    int renderOne (const Options& options, const juce::File& workingFolder)
    {
        RenderJob job;
        job.options = options;
        if (options.automation != juce::File())
        {
            // Read first, so that a mistake in the automation file ends the run before any plug-in
            // is loaded.
            auto automation = readAutomation (options.automation);
            job.moves = std::move (automation.moves);
            job.automationName = shown (options.automation, workingFolder);
            for (const auto& warning : automation.warnings)
                warn (warning);
        }

        const bool demo = options.inputs.isEmpty();
        const auto inputFile = demo ? juce::File() : options.inputs.getFirst();
        auto input = demo ? InputAudio::fromBuffer (makeDemoPhrase(), demoSampleRate, "demo phrase")
                          : InputAudio::openFile (inputFile);

        // The channel count is known only once the input is open, so parseCommandLine cannot make
        // this check.
        if (options.monoOutput && input.getNumChannels() != 1)
            refuse ("--mono renders a mono input to a mono output, and " + input.getDescription() + " is stereo (see --help)");

        const bool namedOutput = ! demo && options.output != juce::File();
        if (demo)
            job.output = workingFolder.getChildFile (demoOutputName);
        else if (namedOutput)
            job.output = options.output;
        else
            job.output = workingFolder.getChildFile (inputFile.getFileNameWithoutExtension() + "-murkmoor.wav");

        // With an input and no --plot, job.plot stays empty and no picture is drawn; the tests
        // below rely on that.
        if (options.plot != juce::File())
            job.plot = options.plot;
        else if (demo)
            job.plot = workingFolder.getChildFile (demoPictureName);

        // Files are compared by identity rather than by path text. The demo has no input file, so
        // its comparisons with the input are skipped.
        const auto outputIdentity = identify (job.output);
        if (! demo && sameFile (outputIdentity, identify (inputFile)))
            refuse (job.output.getFullPathName() + ": the output would overwrite the input; name another OUTPUT");
        if (job.plot)
        {
            const auto plotIdentity = identify (*job.plot);
            if (! demo && sameFile (plotIdentity, identify (inputFile)))
                refuse (job.plot->getFullPathName() + ": the picture would overwrite the input; name another --plot FILE");
            // Output names end in .wav and picture names in .png, so the two paths differ in any
            // case; what counts here is whether both lead to one file.
            if (sameFile (plotIdentity, outputIdentity))
                refuse (job.plot->getFullPathName() + ": the picture and the output are the same file");
        }

        checkWritable (job.output);
        if (job.plot)
            checkWritable (*job.plot);
        // Only a name the user gave is protected; a derived one is replaced on a re-run. The hint
        // is for "a.wav b.wav" meant as two inputs: the second is taken as OUTPUT, and if it
        // exists the run stops here.
        if (namedOutput)
            checkNamedOutput (job.output, options, workingFolder, " (or -o OUTDIR to render several files)");
        if (options.plot != juce::File())
            checkNamedOutput (options.plot, options, workingFolder);

        job.inputName = demo ? juce::String ("demo phrase") : inputFile.getFileName();
        job.outputName = job.output.getFileName();

        const juce::ScopedJuceInitialiser_GUI juceRuntime; // VST3 hosting runs on a message thread
        // Looked for after the checks above, so a refused request is reported ahead of a missing
        // bundle.
        job.bundle = findBundle (options);
        job.format = options.format;
        stopOnInterrupt();

        const auto result = render (input, job);

        // For example, 480000 samples at 48000 Hz are 10 s; rendered in 0.5 s, the summary shows
        // 20.0x real time. A wall time of zero prints 0.0x instead of dividing by it.
        const double seconds = (double) result.outputSamples / result.sampleRate;
        const auto name = demo ? juce::String ("demo phrase") : shown (inputFile, workingFolder);
        std::cout << name << " -> " << shown (job.output, workingFolder) << ": " << juce::String (seconds, 2) << " s at "
                  << juce::roundToInt (result.sampleRate) << " Hz " << (result.outputChannels == 1 ? "mono" : "stereo")
                  << (options.floatOutput ? " float" : " 24-bit") << ", peak " << decibels (result.peak) << ", RMS "
                  << decibels (result.rms) << ", " << result.clippedSamples << " clipped; " << result.knobs
                  << (job.moves.empty() ? "" : " (automated)") << ", " << exactText (options.bpm) << " BPM, block "
                  << options.blockSize << ", "
                  << juce::String (result.wallSeconds > 0.0 ? seconds / result.wallSeconds : 0.0, 1) << "x real time"
                  << (job.plot ? ", picture " + shown (*job.plot, workingFolder) : juce::String()) << "; "
                  << murkmoor::host::formatName (job.format) << " bundle " << shown (job.bundle, workingFolder) << std::endl;

        for (const auto& warning : result.warnings)
            warn (warning);
        // Clipping is a warning only: the file is kept and the exit status stays 0.
        if (result.clippedSamples > 0)
            warn (shown (job.output, workingFolder) + ": " + juce::String (result.clippedSamples)
                  + " samples clipped at full scale; --float keeps what goes beyond it");
        return 0;
    }

    // Help and version are handled first because parseCommandLine returns early for them, without
    // its checks across options.
    int run (const juce::StringArray& arguments)
    {
        const auto workingFolder = juce::File::getCurrentWorkingDirectory();
        auto options = parseCommandLine (arguments, workingFolder);

        if (options.help)
        {
            std::cout << usageText();
            return 0;
        }
        if (options.version)
            return printVersion (options);

        // -o selects batch mode even for a single input. The bundle is found once here, so a
        // missing one stops the batch before it starts.
        if (options.outputFolder != juce::File())
        {
            BatchSettings batch;
            batch.bundle = findBundle (options);
            batch.program = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
            return renderBatch (options, workingFolder, batch);
        }

        return renderOne (options, workingFolder);
    }
}

int main (int argc, char* argv[])
{
    // argv[0], the program's name, is left out. Decoding as UTF-8 keeps file names with accents
    // intact.
    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    // Failure does not derive from std::exception, so it needs a handler of its own, which also
    // takes the exit status from it. Any other standard exception counts as a runtime failure,
    // status 1.
    try
    {
        return run (arguments);
    }
    catch (const Failure& failure)
    {
        std::cerr << "murkmoor-render: " << failure.message << std::endl;
        return failure.status;
    }
    catch (const std::exception& e)
    {
        std::cerr << "murkmoor-render: " << e.what() << std::endl;
        return runtimeFailure;
    }
}
