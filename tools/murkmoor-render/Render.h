#pragma once

#include "AudioFiles.h"
#include "Automation.h"
#include "Options.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

namespace murkmoor::render
{
    // The tempo a host reports while it plays from the start: steady, 4/4.
    class SteadyTempo final : public juce::AudioPlayHead
    {
    public:
        SteadyTempo (double bpm, double sampleRate);

        void moveTo (juce::int64 sample) { position = sample; }
        juce::Optional<PositionInfo> getPosition() const override;

    private:
        double bpm, sampleRate;
        juce::int64 position = 0;
    };

    struct RenderJob
    {
        juce::File bundle;
        host::PluginFormat format = host::PluginFormat::vst3;
        juce::File output;
        std::optional<juce::File> plot;
        Options options;
        std::vector<KnobMove> moves;
        juce::String automationName;        // the moves' file, for messages
        juce::String inputName, outputName; // as the picture shows them
    };

    struct RenderResult
    {
        juce::int64 outputSamples = 0;
        int outputChannels = 0;
        double sampleRate = 0.0;
        int latencySamples = 0;
        juce::int64 tailSamples = 0;
        // Of the file as written: after rounding, and clipping at full scale.
        float peak = 0.0f;
        double rms = 0.0;
        juce::int64 clippedSamples = 0;
        double wallSeconds = 0.0;
        juce::String knobs;         // as the render started, e.g. "Bleed 50  Fuzz 40  Grain 20  Age 30"
        juce::StringArray warnings; // automation moves that never took effect
    };

    // Hosts the bundle, streams `input` through it block by block and writes
    // the latency-compensated output with the plug-in's tail. Throws Failure.
    RenderResult render (InputAudio& input, const RenderJob& job);

    // On SIGINT, SIGTERM or SIGHUP a render in progress stops at the next
    // block, its files removed.
    void stopOnInterrupt();

    // The signal that asked to stop, or 0.
    int interruptSignal();

    juce::int64 tailLengthInSamples (double tailSeconds, double sampleRate);
}
