#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "dsp/BypassDelay.h"
#include "dsp/ChainControls.h"
#include "dsp/ChainKernels.h"
#include "dsp/FuzzStage.h"
#include "dsp/GrainMangler.h"
#include "dsp/Layers.h"
#include "dsp/OutputStage.h"
#include "dsp/TapeAge.h"

#include <array>
#include <atomic>
#include <cstdint>

class MurkmoorAudioProcessor : public juce::AudioProcessor
{
public:
    MurkmoorAudioProcessor();
    ~MurkmoorAudioProcessor() override;

    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using AudioProcessor::processBlock; // the double-precision form stays the framework's
    // The input delayed by the reported latency, with the chain standing still.
    void processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using AudioProcessor::processBlockBypassed;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    // The stages that delay, added up; known from construction on, since a
    // host may read the latency before the first preparation.
    static constexpr int latencySamples = FuzzStage::latencySamples() + TapeAge::latencySamples();
    static constexpr double tailSeconds = 0.6;

    // The rates in Hz at which the chain runs; at any other rate, and before
    // the first preparation at one of them, the input passes delayed by the latency.
    static constexpr double minSampleRate = 8000.0;
    static constexpr double maxSampleRate = 384000.0;
    static bool isUsableSampleRate (double sampleRate) noexcept;

    juce::AudioProcessorValueTreeState apvts;

private:
    friend struct ProcessorProbe; // the tests' and benchmarks' view of the stages

    double hostSamplesPerBeat() const;
    // The block's controls into every stage, in this fixed order.
    void setControls (const ChainControls& controls) noexcept;

    // What the last controls were formed from, bit for bit: the four knobs'
    // parameters (percent) and the tempo. The same bits give the same
    // controls, and every setter in setControls does nothing new when called
    // again with what it holds, so a block whose parameters and tempo are the
    // last block's skips the conversion and the setters; each preparation
    // resets the stages and clears this.
    struct ControlSource
    {
        std::array<std::uint32_t, 4> percents {}; // bleed, fuzz, grain, age
        std::uint64_t samplesPerBeat = 0;
        bool valid = false;
        bool operator== (const ControlSource&) const = default;
    };
    // The controls converted from a source that differs from the last, set
    // and remembered; apart from the block, which seldom needs it.
    [[gnu::noinline]] void takeControls (const ControlSource& source) noexcept;
    ControlSource lastControlSource;

    std::atomic<float>* bleedParam = nullptr;
    std::atomic<float>* fuzzParam = nullptr;
    std::atomic<float>* grainParam = nullptr;
    std::atomic<float>* ageParam = nullptr;

    // The chain, in chain order.
    Layers layers;
    FuzzStage fuzzStage;
    GrainMangler grainMangler;
    TapeAge tapeAge;
    OutputStage outputStage;

    BypassDelay bypassDelay { latencySamples };
    const chaincode::Stages chainStages { layers, fuzzStage, grainMangler, tapeAge, outputStage };

    // Whether the last preparation was at a usable rate, so that the stages
    // hold lines sized for it, and that rate.
    bool chainPrepared = false;
    double chainRate = 44100.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MurkmoorAudioProcessor)
};
