/*
 * Builds the repeatable conditions the benchmarks run under: fixed noise, processors settled at
 * given knobs, and the chain split into passes that can be called singly. A processor goes through
 * prepareSettled once, and settledProcessor then keeps it under its key, so its internal state
 * carries on from one call to the next. captureStageInput joins the two halves: it settles a
 * processor of its own, sends noise through passes::run stage by stage, and records what reaches
 * the wanted stage. The passes work in place on the caller's buffer, which therefore needs fresh
 * input before every block.
 */
#include "BenchSupport.h"
#include "StageProbes.h"

#include <algorithm>
#include <map>
#include <memory>

namespace bench
{
    // Any index other than 0 and 1 gives "zero", here and in knobSet. The two must agree, since
    // these names become part of the keys under which settled processors are kept.
    const char* knobSetName (int k) { return k == 0 ? "default" : k == 1 ? "full"
                                                                         : "zero"; }
    Knobs knobSet (int k) { return k == 0 ? Knobs::defaults() : k == 1 ? Knobs::full()
                                                                       : Knobs::zero(); }

    // Takes its own copy because nth_element reorders the values. It puts only the middle one in
    // its sorted place, which is cheaper than a full sort: of 4 values it returns index 2, the
    // third smallest.
    double median (std::vector<double> values)
    {
        if (values.empty())
            return 0.0;
        const auto middle = values.begin() + (std::ptrdiff_t) (values.size() / 2);
        std::nth_element (values.begin(), middle, values.end());
        return *middle;
    }

    std::vector<float> noise (int numSamples, std::uint32_t seed)
    {
        std::vector<float> x ((size_t) numSamples);
        // The + 1 starts seed 0 at state 1. Xorshift never leaves a state of zero, and every
        // sample would then be −0.8.
        std::uint32_t state = seed * 2654435761u + 1u;
        for (auto& sample : x)
        {
            // xorshift32: the same numbers on every machine and library.
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            // The top 24 bits fit a float exactly. Scaled they lie in 0 .. 1 (1 excluded), then in
            // −1 .. 1, then within 0.8: a shifted state of 0x800000 gives 0.5, and so a sample of
            // 0.
            sample = ((float) (state >> 8) * 0x1p-24f * 2.0f - 1.0f) * 0.8f;
        }
        return x;
    }

    void setKnobs (MurkmoorAudioProcessor& processor, Knobs knobs)
    {
        using namespace murkmoor;
        const std::pair<const char*, float> values[] = { { knobId (knob::bleed), knobs.bleed },
                                                         { knobId (knob::fuzz), knobs.fuzz },
                                                         { knobId (knob::grain), knobs.grain },
                                                         { knobId (knob::age), knobs.age } };
        for (auto [id, percent] : values)
        {
            // The knobs are in percent, but setValueNotifyingHost takes the normalised range 0 ..
            // 1, hence the conversion through the parameter's own range.
            auto* parameter = processor.apvts.getParameter (id);
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (percent));
        }
    }

    void prepareSettled (MurkmoorAudioProcessor& processor, Layout layout, double sampleRate, Knobs knobs, double silenceSeconds)
    {
        juce::AudioProcessor::BusesLayout buses;
        const auto set = layout == Layout::stereo ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::mono();
        buses.inputBuses.add (set);
        buses.outputBuses.add (set);
        // The layout comes before prepareToPlay, so that the processor is prepared for the channel
        // count it will be given.
        processor.setBusesLayout (buses);

        processor.setRateAndBufferSizeDetails (sampleRate, 512);
        processor.prepareToPlay (sampleRate, 512);
        setKnobs (processor, knobs);

        const int channels = layout == Layout::stereo ? 2 : 1;
        juce::AudioBuffer<float> buffer (channels, 512);
        juce::MidiBuffer midi;
        NoiseSource source;
        // Whole blocks only, so the length rounds up: at 48 kHz, 24000 samples take 47 blocks,
        // which is 24064 samples.
        for (int done = 0; done < (int) (0.5 * sampleRate); done += 512)
        {
            source.fill (buffer, channels, 512);
            processor.processBlock (buffer, midi);
        }
        // Does not run at all for the default of 0 seconds. At 48 kHz, 2 seconds take 188 blocks.
        for (int done = 0; done < (int) (silenceSeconds * sampleRate); done += 512)
        {
            // Cleared before every block, because processBlock leaves its output in the same
            // buffer and would otherwise be fed its own tail.
            for (int c = 0; c < channels; ++c)
                juce::FloatVectorOperations::clear (buffer.getWritePointer (c), 512);
            processor.processBlock (buffer, midi);
        }
    }

    MurkmoorAudioProcessor& settledProcessor (const std::string& key, Layout layout, double sampleRate, Knobs knobs,
                                              double silenceSeconds)
    {
        static std::map<std::string, std::unique_ptr<MurkmoorAudioProcessor>> cache;
        // A new key inserts a null pointer, which marks the processor as still to be built. The
        // other arguments count only on that first call, so the key must spell out everything that
        // sets one processor apart from another. The reference returned stays valid as further
        // keys are added.
        auto& processor = cache[key];
        if (processor == nullptr)
        {
            processor = std::make_unique<MurkmoorAudioProcessor>();
            prepareSettled (*processor, layout, sampleRate, knobs, silenceSeconds);
        }
        return *processor;
    }

    NoiseSource::NoiseSource (int length)
        : left (noise (length, 1)), right (noise (length, 2))
    {
    }

    void NoiseSource::fill (juce::AudioBuffer<float>& buffer, int numChannels, int numSamples)
    {
        const int length = (int) left.size();
        // Starts over when the rest is too short for a whole block, and drops that rest. The
        // default 65536 samples hold exactly 128 blocks of 512. numSamples must not exceed the
        // length.
        if (position + numSamples > length)
            position = 0;
        if (numChannels >= 1)
            buffer.copyFrom (0, 0, left.data() + position, numSamples);
        if (numChannels >= 2)
            buffer.copyFrom (1, 0, right.data() + position, numSamples);
        position += numSamples;
    }

    void StageInput::fill (juce::AudioBuffer<float>& buffer, int numChannels, int numSamples)
    {
        // Wraps as NoiseSource does. `right` is empty after a mono capture, so two channels may be
        // asked for only when the capture was stereo.
        if (position + numSamples > (int) left.size())
            position = 0;
        buffer.copyFrom (0, 0, left.data() + position, numSamples);
        if (numChannels >= 2)
            buffer.copyFrom (1, 0, right.data() + position, numSamples);
        position += numSamples;
    }

    StageInput captureStageInput (int stage, Layout layout, double rate, Knobs knobs)
    {
        // A processor of its own, so that capturing does not advance the state of one that is
        // being timed.
        MurkmoorAudioProcessor p;
        prepareSettled (p, layout, rate, knobs);
        const int channels = layout == Layout::stereo ? 2 : 1;
        const int block = 512, blocks = 128;
        juce::AudioBuffer<float> buffer (channels, block);
        NoiseSource source;
        StageInput input;
        juce::ScopedNoDenormals noDenormals;
        for (int b = 0; b < blocks; ++b)
        {
            source.fill (buffer, channels, block);
            for (int s = 0; s < numStages; ++s)
            {
                // Copied before the stage's own pass runs: for grainStage the buffer has been
                // through layers and fuzz, for layersStage it is still the plain noise.
                if (s == stage)
                {
                    input.left.insert (input.left.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + block);
                    if (channels == 2)
                        input.right.insert (input.right.end(), buffer.getReadPointer (1), buffer.getReadPointer (1) + block);
                }
                passes::run (s, p, buffer, channels, block, knobs);
            }
        }
        return input;
    }

    namespace passes
    {
        namespace
        {
            // What the block frame would set for a block at these knobs (percent).
            ChainControls controlsFor (const MurkmoorAudioProcessor& p, float bleed, float fuzz, float grain, float age)
            {
                // At 120 beats per minute a beat lasts half a second, so half the sample rate is
                // the samples per beat: 24000 at 48 kHz.
                return ChainControls::forKnobs (ChainControls::Knobs::fromPercent (bleed, fuzz, grain, age), 0.5 * p.getSampleRate());
            }
        }

        // Like the passes below, it gives the mapping zero for the knobs it does not use and reads
        // only its own controls from the result.
        void layers (MurkmoorAudioProcessor& p, juce::AudioBuffer<float>& buffer, int numChannels, int numSamples, float bleed, const chaincode::Kernels& code)
        {
            auto& stage = ProcessorProbe (p).layers;
            stage.setAmount (controlsFor (p, bleed, 0.0f, 0.0f, 0.0f).layersAmount);
            code.layers (stage, buffer.getArrayOfWritePointers(), numChannels, numSamples);
        }

        void fuzz (MurkmoorAudioProcessor& p, juce::AudioBuffer<float>& buffer, int numChannels, int numSamples, float fuzz, const chaincode::Kernels& code)
        {
            auto& stage = ProcessorProbe (p).fuzzStage;
            stage.setAmount (controlsFor (p, 0.0f, fuzz, 0.0f, 0.0f).fuzzAmount);
            code.fuzz (stage, buffer.getArrayOfWritePointers(), numChannels, numSamples);
        }

        void grain (MurkmoorAudioProcessor& p, juce::AudioBuffer<float>& buffer, int numChannels, int numSamples, float grain, const chaincode::Kernels& code)
        {
            auto& stage = ProcessorProbe (p).grainMangler;
            const auto controls = controlsFor (p, 0.0f, 0.0f, grain, 0.0f);
            stage.setTempo (controls.samplesPerBeat);
            stage.setAmount (controls.grainAmount);
            code.grain (stage, buffer.getArrayOfWritePointers(), numChannels, numSamples);
        }

        void tapeAge (MurkmoorAudioProcessor& p, juce::AudioBuffer<float>& buffer, int numChannels, int numSamples, float age, const chaincode::Kernels& code)
        {
            auto& stage = ProcessorProbe (p).tapeAge;
            stage.setAge (controlsFor (p, 0.0f, 0.0f, 0.0f, age).tapeAge);
            code.tapeAge (stage, buffer.getArrayOfWritePointers(), numChannels, numSamples);
        }

        // The one pass that depends on two knobs, so both go into a single mapping.
        void spaceAndMix (MurkmoorAudioProcessor& p, juce::AudioBuffer<float>& buffer, int numChannels, int numSamples, float bleed, float age, const chaincode::Kernels& code)
        {
            auto& stage = ProcessorProbe (p).outputStage;
            const auto controls = controlsFor (p, bleed, 0.0f, 0.0f, age);
            stage.setDamping (controls.spaceDamping);
            stage.setMix (controls.spaceMix);
            stage.setLimiting (false); // timed on its own by `limiter`
            code.output (stage, buffer.getArrayOfWritePointers(), numChannels, numSamples);
        }

        // Needs neither the processor nor a choice of code: the limit is a static function that
        // works on the buffer alone. The processor parameter keeps the signature in line with the
        // other passes.
        void limiter (MurkmoorAudioProcessor&, juce::AudioBuffer<float>& buffer, int numChannels, int numSamples)
        {
            OutputStage::limit (buffer.getArrayOfWritePointers(), numChannels, numSamples);
        }

        // Hands each pass only the knobs it takes. An index outside the stages leaves the buffer
        // as it was, and `code` has no effect on the limiter.
        void run (int stage, MurkmoorAudioProcessor& p, juce::AudioBuffer<float>& buffer, int numChannels, int numSamples, Knobs k,
                  const chaincode::Kernels& code)
        {
            switch (stage)
            {
                case layersStage: layers (p, buffer, numChannels, numSamples, k.bleed, code); break;
                case fuzzStage: fuzz (p, buffer, numChannels, numSamples, k.fuzz, code); break;
                case grainStage: grain (p, buffer, numChannels, numSamples, k.grain, code); break;
                case tapeStage: tapeAge (p, buffer, numChannels, numSamples, k.age, code); break;
                case spaceStage: spaceAndMix (p, buffer, numChannels, numSamples, k.bleed, k.age, code); break;
                case limiterStage: limiter (p, buffer, numChannels, numSamples); break;
                default: break;
            }
        }
    }
}
