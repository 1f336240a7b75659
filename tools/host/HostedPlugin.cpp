#include "HostedPlugin.h"

namespace murkmoor::host
{
    LoadResult loadPlugin (const juce::File& bundlePath, double sampleRate, int blockSize)
    {
        LoadResult result;

        if (! bundlePath.exists())
        {
            result.error = "no plug-in bundle at " + bundlePath.getFullPathName();
            return result;
        }

        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> types;
        format.findAllTypesForFile (types, bundlePath.getFullPathName());

        if (types.isEmpty())
        {
            result.error = bundlePath.getFullPathName() + " holds no VST3 plug-in that this host can load";
            return result;
        }

        result.description = *types[0];
        juce::String error;
        result.instance = format.createInstanceFromDescription (result.description, sampleRate, blockSize, error);

        if (result.instance == nullptr)
            result.error = "could not create the plug-in from " + bundlePath.getFullPathName()
                           + (error.isNotEmpty() ? ": " + error : juce::String());

        return result;
    }

    bool setMainLayout (juce::AudioPluginInstance& instance, const juce::AudioChannelSet& in,
                        const juce::AudioChannelSet& out)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (in);
        layout.outputBuses.add (out);
        return instance.setBusesLayout (layout);
    }
}
