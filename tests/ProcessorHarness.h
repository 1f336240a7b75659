#pragma once

// Drives a MurkmoorAudioProcessor the way a host does: a bus layout, a
// preparation, then blocks of audio with the knobs set between blocks.

#include "Parameters.h"
#include "PluginProcessor.h"
#include "StageHarness.h"
#include "TestPlayHead.h"

#include <cmath>
#include <functional>
#include <optional>
#include <vector>

namespace testing_support
{
    // No accepted layout lacks an input, but the frame must still cope with
    // one: a processor that admits any layout shows what the frame does.
    struct ProcessorWithoutInput : MurkmoorAudioProcessor
    {
        bool isBusesLayoutSupported (const BusesLayout&) const override { return true; }

        explicit ProcessorWithoutInput (double sampleRate = 48000.0, int maximumBlockSize = 512)
        {
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add (juce::AudioChannelSet::disabled());
            layout.outputBuses.add (juce::AudioChannelSet::stereo());
            const bool ok = setBusesLayout (layout);
            jassert (ok && getTotalNumInputChannels() == 0 && getTotalNumOutputChannels() == 2);
            juce::ignoreUnused (ok);
            setRateAndBufferSizeDetails (sampleRate, maximumBlockSize);
            prepareToPlay (sampleRate, maximumBlockSize);
        }
    };

    struct ProcessorHarness
    {
        enum class Layout
        {
            stereo,
            monoToStereo,
            mono
        };

        explicit ProcessorHarness (Layout layout = Layout::stereo)
        {
            setLayout (layout);
        }

        void setLayout (Layout layout)
        {
            const auto mono = juce::AudioChannelSet::mono();
            const auto stereo = juce::AudioChannelSet::stereo();
            juce::AudioProcessor::BusesLayout l;
            l.inputBuses.add (layout == Layout::stereo ? stereo : mono);
            l.outputBuses.add (layout == Layout::mono ? mono : stereo);
            const bool ok = processor.setBusesLayout (l);
            jassert (ok);
            juce::ignoreUnused (ok);
        }

        void prepare (double sampleRate, int blockSize = 512)
        {
            processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
            processor.prepareToPlay (sampleRate, blockSize);
        }

        // Knobs in percent, as the host sets them: through the parameter, snapped to its range.
        void setKnob (const char* id, float percent)
        {
            auto* p = processor.apvts.getParameter (id);
            p->setValueNotifyingHost (p->convertTo0to1 (percent));
        }

        void setKnob (murkmoor::knob::Index knob, float percent) { setKnob (murkmoor::knobId (knob), percent); }

        // A knob's value in percent, as the block frame reads it.
        float knobPercent (murkmoor::knob::Index knob) const
        {
            return processor.apvts.getRawParameterValue (murkmoor::knobId (knob))->load();
        }

        void setKnobs (float bleed, float fuzz, float grain, float age)
        {
            using namespace murkmoor;
            setKnob (knobId (knob::bleed), bleed);
            setKnob (knobId (knob::fuzz), fuzz);
            setKnob (knobId (knob::grain), grain);
            setKnob (knobId (knob::age), age);
        }

        int bufferChannels() const
        {
            return juce::jmax (processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels());
        }

        // Processes one block in place; `block` has the input channels, the
        // result has the buffer's channels (inputs, then any extra outputs).
        Signal processBlock (const Signal& block)
        {
            const int numSamples = block.empty() ? 0 : (int) block[0].size();
            juce::AudioBuffer<float> buffer (bufferChannels(), numSamples);
            buffer.clear();
            for (int c = 0; c < juce::jmin ((int) block.size(), processor.getTotalNumInputChannels()); ++c)
                buffer.copyFrom (c, 0, block[(size_t) c].data(), numSamples);
            juce::MidiBuffer midi;
            processor.processBlock (buffer, midi);
            Signal out ((size_t) buffer.getNumChannels(), std::vector<float> ((size_t) numSamples));
            for (int c = 0; c < buffer.getNumChannels(); ++c)
                std::copy (buffer.getReadPointer (c), buffer.getReadPointer (c) + numSamples, out[(size_t) c].begin());
            return out;
        }

        // Processes a whole signal in blocks of `blockSize` (or of the sizes
        // `nextBlockSize` returns), calling `beforeBlock` with the start index
        // of each block first.
        Signal process (const Signal& input, int blockSize,
                        const std::function<void (int start)>& beforeBlock = {})
        {
            const int total = input.empty() ? 0 : (int) input[0].size();
            Signal out ((size_t) bufferChannels(), std::vector<float> ((size_t) total));
            for (int start = 0; start < total; start += blockSize)
            {
                const int n = juce::jmin (blockSize, total - start);
                if (beforeBlock)
                    beforeBlock (start);
                Signal block (input.size());
                for (size_t c = 0; c < input.size(); ++c)
                    block[c].assign (input[c].begin() + start, input[c].begin() + start + n);
                const auto result = processBlock (block);
                for (size_t c = 0; c < result.size(); ++c)
                    std::copy (result[c].begin(), result[c].end(), out[c].begin() + start);
            }
            return out;
        }

        MurkmoorAudioProcessor processor;
    };

    // Energy of `x[start .. start + length)` under a Hann window in the DFT bins
    // from `lo` to `hi` Hz (bins are rate / length apart). Comparing bands of one
    // segment shows where a signal's energy lies, even when it is spread by
    // modulation or random phase restarts.
    inline double bandEnergy (const std::vector<float>& x, int start, int length, double rate, double lo, double hi)
    {
        const double twoPi = 2.0 * juce::MathConstants<double>::pi;
        std::vector<double> windowed ((size_t) length);
        for (int n = 0; n < length; ++n)
            windowed[(size_t) n] = (0.5 - 0.5 * std::cos (twoPi * n / length)) * x[(size_t) (start + n)];

        const double binWidth = rate / length;
        double energy = 0.0;
        for (int k = juce::jmax (0, (int) std::ceil (lo / binWidth)); k <= (int) std::floor (hi / binWidth); ++k)
        {
            // Goertzel recursion for bin k.
            const double coeff = 2.0 * std::cos (twoPi * k / length);
            double s1 = 0.0, s2 = 0.0;
            for (int n = 0; n < length; ++n)
            {
                const double s0 = windowed[(size_t) n] + coeff * s1 - s2;
                s2 = s1;
                s1 = s0;
            }
            energy += s1 * s1 + s2 * s2 - coeff * s1 * s2;
        }
        return energy;
    }
}
