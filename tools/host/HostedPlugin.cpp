#include "HostedPlugin.h"

JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wshadow")
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
JUCE_END_IGNORE_WARNINGS_GCC_LIKE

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

    std::optional<int> reportedLatency (juce::AudioPluginInstance& instance)
    {
        struct FindComponent : juce::ExtensionsVisitor
        {
            Steinberg::Vst::IComponent* component = nullptr;
            void visitVST3Client (const VST3Client& client) override { component = client.getIComponentPtr(); }
        } visitor;
        instance.getExtensions (visitor);
        if (visitor.component == nullptr)
            return std::nullopt;

        Steinberg::Vst::IAudioProcessor* processor = nullptr;
        if (visitor.component->queryInterface (Steinberg::Vst::IAudioProcessor_iid, reinterpret_cast<void**> (&processor)) != Steinberg::kResultOk
            || processor == nullptr)
            return std::nullopt;

        const auto latency = (int) processor->getLatencySamples();
        processor->release();
        return latency;
    }
}
