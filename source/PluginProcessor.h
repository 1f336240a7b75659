#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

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

    static constexpr int latencySamples = 52;
    static constexpr double tailSeconds = 0.6;

    juce::AudioProcessorValueTreeState apvts;

private:
    std::atomic<float>* bleedParam = nullptr;
    std::atomic<float>* fuzzParam = nullptr;
    std::atomic<float>* grainParam = nullptr;
    std::atomic<float>* ageParam = nullptr;

public:
    // The chain's state, in chain order. Public so that tests and benchmarks
    // can observe each stage inside the real processor.

private:
    // The four knobs of one block as fractions (value × 0.01), unclamped.
    struct Knobs
    {
        float bleed, fuzz, grain, age;
        bool anyAboveZero() const noexcept { return bleed > 0.0f || fuzz > 0.0f || grain > 0.0f || age > 0.0f; }
    };

    double hostSamplesPerBeat() const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MurkmoorAudioProcessor)
};
