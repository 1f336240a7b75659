#pragma once

// What the benchmarks share: a processor prepared and settled the way a host
// runs it, repeatable test signals, and the chain's passes one by one.

#include "Parameters.h"
#include "PluginProcessor.h"
#include "dsp/ChainKernels.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bench
{
    enum class Layout
    {
        stereo,
        mono
    };

    struct Knobs
    {
        float bleed, fuzz, grain, age; // percent

        static constexpr Knobs defaults()
        {
            using namespace murkmoor;
            return { knobDefault (knob::bleed), knobDefault (knob::fuzz), knobDefault (knob::grain), knobDefault (knob::age) };
        }
        static constexpr Knobs full() { return { 100.0f, 100.0f, 100.0f, 100.0f }; }
        static constexpr Knobs zero() { return { 0.0f, 0.0f, 0.0f, 0.0f }; }
    };

    // The knob settings the benchmarks run, by index: 0 "default", 1 "full", 2 "zero".
    const char* knobSetName (int k);
    Knobs knobSet (int k);

    // The middle value (the upper one of an even count); 0 for none.
    double median (std::vector<double> values);

    // White noise with a peak of 0.8, the same on every run; the two channels differ.
    std::vector<float> noise (int numSamples, std::uint32_t seed);

    // Sets the knobs through the parameters, as a host does.
    void setKnobs (MurkmoorAudioProcessor& processor, Knobs knobs);

    // A processor with the layout, prepared at the rate, its knobs set, and
    // run on noise for half a second so that every ramp has settled and the
    // delay lines are full; then on `silenceSeconds` of silence.
    void prepareSettled (MurkmoorAudioProcessor& processor, Layout layout, double sampleRate, Knobs knobs,
                         double silenceSeconds = 0.0);

    // How long a processor timed on silence has heard silence before: long
    // enough for the echoes of the noise (grain repeats reach 0.8 s back) to
    // have passed, so that the timing runs on the decaying tails, through the
    // range where they would turn denormal.
    inline constexpr double silencePreRollSeconds = 2.0;

    // The runner calls a benchmark several times while it finds the number
    // of iterations, and again for every repetition (interleaved with the
    // others when asked): a settled processor is kept under its benchmark's
    // name, so that preparation and settling happen once per benchmark.
    MurkmoorAudioProcessor& settledProcessor (const std::string& key, Layout layout, double sampleRate, Knobs knobs,
                                              double silenceSeconds = 0.0);

    // Stereo noise that a benchmark copies into its block before every call.
    struct NoiseSource
    {
        explicit NoiseSource (int length = 1 << 16);
        // Fills channels 0 .. numChannels − 1 of `buffer` with the next block.
        void fill (juce::AudioBuffer<float>& buffer, int numChannels, int numSamples);

        std::vector<float> left, right;
        int position = 0;
    };

    // One stage's input as the chain gives it: the output of the stages
    // before it, at the same knobs, on the benchmarks' noise.
    struct StageInput
    {
        std::vector<float> left, right;
        int position = 0;

        // Channels 0 .. numChannels − 1 of `buffer`, from sample 0, with the next numSamples.
        void fill (juce::AudioBuffer<float>& buffer, int numChannels, int numSamples);
    };

    // The chain's passes in chain order, as the stage benchmarks name them.
    enum Stage
    {
        layersStage,
        fuzzStage,
        grainStage,
        tapeStage,
        spaceStage,
        limiterStage,
        numStages
    };
    inline constexpr const char* stageNames[numStages] = { "layers", "fuzz", "grain", "tape_age", "space_mix", "limiter" };

    // 128 blocks of 512 of stage `stage`'s input, from a processor settled at the knobs.
    StageInput captureStageInput (int stage, Layout layout, double rate, Knobs knobs);

    // The block frame's passes, one at a time, each with the per-block
    // controls that belong to it (from the frame's own mapping of the knobs,
    // at 120 beats per minute), so that a stage can be timed alone. Each runs
    // the code the processor runs (chosen at load time, MURKMOOR_CHAIN_CODE
    // forces it), or the code given.
    namespace passes
    {
        void layers (MurkmoorAudioProcessor& p, juce::AudioBuffer<float>& buffer, int numChannels, int numSamples, float bleed,
                     const chaincode::Kernels& code = chaincode::chosen());
        void fuzz (MurkmoorAudioProcessor& p, juce::AudioBuffer<float>& buffer, int numChannels, int numSamples, float fuzz,
                   const chaincode::Kernels& code = chaincode::chosen());
        void grain (MurkmoorAudioProcessor& p, juce::AudioBuffer<float>& buffer, int numChannels, int numSamples, float grain,
                    const chaincode::Kernels& code = chaincode::chosen());
        void tapeAge (MurkmoorAudioProcessor& p, juce::AudioBuffer<float>& buffer, int numChannels, int numSamples, float age,
                      const chaincode::Kernels& code = chaincode::chosen());
        void spaceAndMix (MurkmoorAudioProcessor& p, juce::AudioBuffer<float>& buffer, int numChannels, int numSamples, float bleed,
                          float age, const chaincode::Kernels& code = chaincode::chosen());
        void limiter (MurkmoorAudioProcessor& p, juce::AudioBuffer<float>& buffer, int numChannels, int numSamples);

        // The pass of `stage` at the knobs (percent).
        void run (int stage, MurkmoorAudioProcessor& p, juce::AudioBuffer<float>& buffer, int numChannels, int numSamples, Knobs knobs,
                  const chaincode::Kernels& code = chaincode::chosen());
    }
}
