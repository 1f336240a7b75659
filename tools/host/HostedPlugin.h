#pragma once

// Loads a plug-in bundle as a DAW does, so that what runs is the real binary
// behind the real wrapper: VST3 through JUCE's own hosting, LV2 through lilv
// (LilvFormat). The format is chosen in one place, createFormat; above it
// every plug-in is a juce::AudioPluginInstance.

#include "PluginFormat.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <optional>

namespace murkmoor::host
{
    std::unique_ptr<juce::AudioPluginFormat> createFormat (PluginFormat format);

    struct DescribeResult
    {
        juce::PluginDescription description;
        juce::String error; // empty on success
    };

    // The first plug-in class in the bundle at `bundlePath`, without creating it.
    DescribeResult describePlugin (const juce::File& bundlePath, PluginFormat format = PluginFormat::vst3);

    struct LoadResult
    {
        std::unique_ptr<juce::AudioPluginInstance> instance;
        juce::PluginDescription description;
        juce::String error; // empty on success
    };

    // Finds the plug-in class in the bundle at `bundlePath` and creates an
    // instance prepared for nothing yet; the caller sets its layout and prepares it.
    LoadResult loadPlugin (const juce::File& bundlePath, double sampleRate, int blockSize,
                           PluginFormat format = PluginFormat::vst3);

    // Sets the main buses of `instance` to `in` -> `out`; false if refused.
    bool setMainLayout (juce::AudioPluginInstance& instance, const juce::AudioChannelSet& in,
                        const juce::AudioChannelSet& out);

    // The latency the plug-in's VST3 audio processor reports when asked
    // directly, as a host may ask on insertion; JUCE's host asks only when it
    // prepares. Empty if `instance` is not a VST3 plug-in.
    std::optional<int> reportedLatency (juce::AudioPluginInstance& instance);
}
