/*
 * Turns a bundle path into a plug-in instance: a JUCE format object lists what the bundle holds,
 * the first entry is taken and an instance is created from it. Failures on the way come back as
 * text in the result's error, which loadPlugin passes on from describePlugin. The remaining
 * functions work on an instance that is already loaded.
 */
#include "HostedPlugin.h"

#include "LilvFormat.h"

JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wshadow")
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
JUCE_END_IGNORE_WARNINGS_GCC_LIKE

namespace murkmoor::host
{
    std::unique_ptr<juce::AudioPluginFormat> createFormat (PluginFormat format)
    {
        switch (format)
        {
            case PluginFormat::vst3: return std::make_unique<juce::VST3PluginFormat>();
            case PluginFormat::lv2: return std::make_unique<LilvFormat>();
        }
        // A new PluginFormat needs its own case above, because describePlugin and loadPlugin
        // dereference the result at once.
        return nullptr;
    }

    DescribeResult describePlugin (const juce::File& bundlePath, PluginFormat formatKind)
    {
        DescribeResult result;

        if (! bundlePath.exists())
        {
            result.error = "no plug-in bundle at " + bundlePath.getFullPathName();
            return result;
        }

        auto format = createFormat (formatKind);
        juce::OwnedArray<juce::PluginDescription> types;
        format->findAllTypesForFile (types, bundlePath.getFullPathName());

        if (types.isEmpty())
            result.error = bundlePath.getFullPathName() + " holds no " + format->getName() + " plug-in that this host can load";
        else
            result.description = *types[0];
        return result;
    }

    LoadResult loadPlugin (const juce::File& bundlePath, double sampleRate, int blockSize, PluginFormat formatKind)
    {
        LoadResult result;
        auto described = describePlugin (bundlePath, formatKind);
        if (described.error.isNotEmpty())
        {
            result.error = described.error;
            return result;
        }

        result.description = described.description;
        juce::String error;
        // The description must come from the same kind of format that creates the instance, hence
        // formatKind in both calls. The call returns once creation has finished, with either an
        // instance or a text in error.
        result.instance = createFormat (formatKind)->createInstanceFromDescription (result.description, sampleRate, blockSize, error);

        if (result.instance == nullptr)
            result.error = "could not create the plug-in from " + bundlePath.getFullPathName()
                + (error.isNotEmpty() ? ": " + error : juce::String());

        return result;
    }

    bool setMainLayout (juce::AudioPluginInstance& instance, const juce::AudioChannelSet& in,
                        const juce::AudioChannelSet& out)
    {
        // Exactly one bus each way is requested, which suits a plug-in without side-chain or
        // auxiliary buses.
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
        // JUCE calls the visit function that matches the instance's format, so component stays
        // null for anything but VST3.
        instance.getExtensions (visitor);
        if (visitor.component == nullptr)
            return std::nullopt;

        Steinberg::Vst::IAudioProcessor* processor = nullptr;
        // A successful queryInterface adds a reference, which the release below gives back. The
        // component pointer itself is only borrowed from the instance and is not released.
        if (visitor.component->queryInterface (Steinberg::Vst::IAudioProcessor_iid, reinterpret_cast<void**> (&processor)) != Steinberg::kResultOk
            || processor == nullptr)
            return std::nullopt;

        const auto latency = (int) processor->getLatencySamples();
        processor->release();
        return latency;
    }
}
