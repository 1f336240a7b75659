#pragma once

// LV2 bundles hosted through lilv (tools/lv2-host) behind JUCE's plug-in
// interfaces, so that a program written against juce::AudioPluginInstance
// renders through an LV2 bundle as it does through a VST3 one. Knobs are
// LV2 parameters set with patch:Set, the tempo travels as a time:Position and
// the latency comes from the latency port. LV2 fixes the channels at build
// time: a mono input is fed to both inputs of a stereo plug-in, as hosts
// route it; a mono output is refused.

#include <juce_audio_processors/juce_audio_processors.h>

namespace murkmoor::host
{
    class LilvFormat final : public juce::AudioPluginFormat
    {
    public:
        juce::String getName() const override { return "LV2"; }

        // One description per plug-in in the bundle folder `fileOrIdentifier`.
        void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& results, const juce::String& fileOrIdentifier) override;

        bool fileMightContainThisPluginType (const juce::String& fileOrIdentifier) override;
        juce::String getNameOfPluginFromIdentifier (const juce::String& fileOrIdentifier) override { return fileOrIdentifier; }
        bool pluginNeedsRescanning (const juce::PluginDescription&) override { return false; }
        bool doesPluginStillExist (const juce::PluginDescription& description) override;
        bool canScanForPlugins() const override { return false; }
        bool isTrivialToScan() const override { return true; }
        juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
        juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }
        bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }

    private:
        void createPluginInstance (const juce::PluginDescription& description, double initialSampleRate, int initialBufferSize,
                                   PluginCreationCallback callback) override;
    };
}
