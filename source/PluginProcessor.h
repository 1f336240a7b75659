#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "dsp/FuzzShape2x.h"
#include "dsp/GrainMangler.h"
#include "dsp/Layers.h"
#include "dsp/StereoSpace.h"
#include "dsp/TapeAge.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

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

    // The fuzz stage's preparation and its pass over one block, public so
    // that tests can run the stage alone.
    void prepareFuzz (double sampleRate);
    void processFuzz (float* const* channels, int numChannels, int numSamples) noexcept;

    // The last two passes, public so that tests can run each alone: the stereo
    // space blended onto the dry signal by spaceMix, and the soft limiter.
    void processSpaceAndMix (juce::AudioBuffer<float>& buffer, int numChannels, int numSamples) noexcept;
    static void limitOutput (juce::AudioBuffer<float>& buffer, int numChannels, int numSamples) noexcept;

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

    // The rates in Hz at which the chain runs; at any other rate, and before
    // the first preparation at one of them, the input passes delayed by the latency.
    static constexpr double minSampleRate = 8000.0;
    static constexpr double maxSampleRate = 384000.0;
    static bool isUsableSampleRate (double sampleRate) noexcept;

    juce::AudioProcessorValueTreeState apvts;

private:
    std::atomic<float>* bleedParam = nullptr;
    std::atomic<float>* fuzzParam = nullptr;
    std::atomic<float>* grainParam = nullptr;
    std::atomic<float>* ageParam = nullptr;

public:
    // The chain's state, in chain order. Public so that tests and benchmarks
    // can observe each stage inside the real processor.
    Layers layers;
    FuzzShape2x shaper;
    std::array<DcBlocker, 2> fuzzDc {};
    std::array<std::array<SvfLowpass, 2>, 2> fuzzTone {}; // two sections per channel, 0 feeds 1
    PeakHold fuzzEnv;
    std::array<std::array<float, 49>, 2> fuzzDry {};       // the dry path's 48-sample delay
    int fuzzDryPos = 0;
    float fuzzMix = 0.0f;
    juce::SmoothedValue<float> fuzzAmount;
    // The block controls (scans included) of the last block's amount, a pure
    // function of it: a block at the same amount reuses them, and the tone
    // sections already hold its cutoff. Cleared by every preparation.
    FuzzBlockControls fuzzControls;
    std::uint32_t fuzzControlsAmountBits = 0;
    bool fuzzControlsValid = false;
    GrainMangler grainMangler;
    TapeAge tapeAge;
    StereoSpace space;
    juce::SmoothedValue<float> spaceMix; // the space's wet amount

    // The last latencySamples input samples of channels 0 and 1, fed by every
    // block, live or bypassed: a bypassed block plays them, so that the host's
    // delay compensation stays right and switching bypass on continues the signal.
    // Fixed in size, so that it works before any preparation.
    struct BypassDelay
    {
        std::array<std::array<float, latencySamples>, 2> ring {};
        int position = 0;

        void prepare();
        // Stores the block's samples; with `playDelayed`, each is replaced by
        // the one stored latencySamples samples before it.
        void process (float* const* channels, int numChannels, int numSamples, bool playDelayed) noexcept;
    };
    BypassDelay bypassDelay;

    // Whether the last preparation was at a usable rate, so that the stages
    // hold lines sized for it.
    bool chainPrepared = false;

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
