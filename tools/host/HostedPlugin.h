#pragma once

// Loads a VST3 bundle through JUCE's own VST3 hosting, exactly as a DAW does,
// so that what runs is the real binary behind the real wrapper.

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <optional>

namespace murkmoor::host
{
    struct LoadResult
    {
        std::unique_ptr<juce::AudioPluginInstance> instance;
        juce::PluginDescription description;
        juce::String error; // empty on success
    };

    // Finds the plug-in class in the bundle at `bundlePath` and creates an
    // instance prepared for nothing yet; the caller sets its layout and prepares it.
    LoadResult loadPlugin (const juce::File& bundlePath, double sampleRate, int blockSize);

    // Sets the main buses of `instance` to `in` -> `out`; false if refused.
    bool setMainLayout (juce::AudioPluginInstance& instance, const juce::AudioChannelSet& in,
                        const juce::AudioChannelSet& out);

    // The latency the plug-in's VST3 audio processor reports when asked
    // directly, as a host may ask on insertion; JUCE's host asks only when it
    // prepares. Empty if `instance` is not a VST3 plug-in.
    std::optional<int> reportedLatency (juce::AudioPluginInstance& instance);
}
