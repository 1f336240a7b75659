// murkmoor-render: renders audio files (or a built-in demo phrase) through the
// built MURKMOOR.vst3, hosted through JUCE's VST3 hosting as a DAW hosts it.

#include "AudioFiles.h"
#include "Automation.h"
#include "DemoPhrase.h"
#include "Options.h"
#include "Render.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <iostream>

using namespace murkmoor::render;

namespace
{
    const char* const demoOutputName = "murkmoor-demo.wav";
    const char* const demoPictureName = "murkmoor-demo.png";

    juce::File findBundle (const Options& options)
    {
        if (options.plugin != juce::File())
            return options.plugin;

        const juce::File built { MURKMOOR_DEFAULT_BUNDLE };
        if (built.isDirectory())
            return built;

        const auto installed = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".vst3/MURKMOOR.vst3");
        if (installed.isDirectory())
            return installed;

        throw Failure { "no MURKMOOR.vst3 at " + built.getFullPathName() + " nor at " + installed.getFullPathName()
                            + "; build it with ./scripts/build.sh or name a bundle with --plugin",
                        runtimeFailure };
    }

    // Paths below the current folder as relative paths, others in full.
    juce::String shown (const juce::File& file, const juce::File& workingFolder)
    {
        return file.isAChildOf (workingFolder) ? file.getRelativePathFrom (workingFolder) : file.getFullPathName();
    }

    juce::String decibels (double linear)
    {
        return linear > 0.0 ? juce::String (20.0 * std::log10 (linear), 1) + " dBFS" : juce::String ("-inf dBFS");
    }

    int run (const juce::StringArray& arguments)
    {
        const auto workingFolder = juce::File::getCurrentWorkingDirectory();
        auto options = parseCommandLine (arguments, workingFolder);

        if (options.help)
        {
            std::cout << usageText();
            return 0;
        }

        RenderJob job;
        job.options = options;
        if (options.automation != juce::File())
            job.moves = readAutomation (options.automation);

        const bool demo = options.input == juce::File();
        auto input = demo ? InputAudio::fromBuffer (makeDemoPhrase(), demoSampleRate, "demo phrase")
                          : InputAudio::openFile (options.input);

        if (options.monoOutput && input.getNumChannels() != 1)
            throw Failure { "--mono renders a mono input to a mono output, and " + input.getDescription() + " is stereo (see --help)",
                            usageFailure };

        if (demo)
            job.output = workingFolder.getChildFile (demoOutputName);
        else if (options.output != juce::File())
            job.output = options.output;
        else
            job.output = workingFolder.getChildFile (options.input.getFileNameWithoutExtension() + "-murkmoor.wav");

        if (! demo && job.output.getLinkedTarget() == options.input.getLinkedTarget())
            throw Failure { job.output.getFullPathName() + ": the output would overwrite the input; name another OUTPUT",
                            usageFailure };

        if (options.plot != juce::File())
            job.plot = options.plot;
        else if (demo)
            job.plot = workingFolder.getChildFile (demoPictureName);

        job.inputName = demo ? juce::String ("demo phrase") : options.input.getFileName();
        job.outputName = job.output.getFileName();

        checkWritable (job.output);
        if (job.plot)
            checkWritable (*job.plot);

        const juce::ScopedJuceInitialiser_GUI juceRuntime; // VST3 hosting runs on a message thread
        job.bundle = findBundle (options);
        stopOnInterrupt();

        const auto result = render (input, job);

        const double seconds = (double) result.outputSamples / result.sampleRate;
        std::cout << (demo ? juce::String ("demo phrase") : shown (options.input, workingFolder)) << " -> "
                  << shown (job.output, workingFolder) << ": " << juce::String (seconds, 2) << " s at "
                  << juce::roundToInt (result.sampleRate) << " Hz " << (result.outputChannels == 1 ? "mono" : "stereo")
                  << ", peak " << decibels (result.peak) << ", RMS " << decibels (result.rms) << ", block "
                  << options.blockSize << ", "
                  << juce::String (result.wallSeconds > 0.0 ? seconds / result.wallSeconds : 0.0, 1) << "x real time"
                  << (job.plot ? ", picture " + shown (*job.plot, workingFolder) : juce::String()) << std::endl;
        return 0;
    }
}

int main (int argc, char* argv[])
{
    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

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
