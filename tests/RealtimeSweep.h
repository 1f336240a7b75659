#pragma once

// A host's worst week in a few seconds: every bus layout, every sample rate
// from 8 kHz to 384 kHz on one processor (rates going up and down, so that
// preparation both grows and shrinks), blocks from 0 to 16384 samples, the
// knobs moved and the tempo changed before every block, and bypass switched
// on and off in between. Works on any juce::AudioProcessor, the class itself or a
// plug-in loaded through a host; the caller decides how one block is run.

#include "TestPlayHead.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace realtime_sweep
{
    enum class Layout
    {
        mono,
        monoToStereo,
        stereo
    };

    inline const char* name (Layout layout)
    {
        switch (layout)
        {
            case Layout::mono: return "mono";
            case Layout::monoToStereo: return "mono->stereo";
            case Layout::stereo: return "stereo";
        }
        return "?";
    }

    inline int inputChannels (Layout layout) { return layout == Layout::stereo ? 2 : 1; }
    inline int outputChannels (Layout layout) { return layout == Layout::mono ? 1 : 2; }

    inline bool applyLayout (juce::AudioProcessor& processor, Layout layout)
    {
        juce::AudioProcessor::BusesLayout buses;
        buses.inputBuses.add (juce::AudioChannelSet::canonicalChannelSet (inputChannels (layout)));
        buses.outputBuses.add (juce::AudioChannelSet::canonicalChannelSet (outputChannels (layout)));
        return processor.setBusesLayout (buses);
    }

    inline constexpr Layout layouts[] = { Layout::mono, Layout::monoToStereo, Layout::stereo };

    // Every rate a host may run at, in an order that alternates growing and
    // shrinking; the large blocks go to the even places, 384 kHz among them.
    inline constexpr double sampleRates[] = { 44100.0, 8000.0, 384000.0, 11025.0, 192000.0, 22050.0,
                                              176400.0, 32000.0, 96000.0, 48000.0, 88200.0 };

    inline constexpr int maxBlockSize = 16384;

    // The sweep changes its tempo between blocks, including tempos outside
    // 20..300 BPM, a position without tempo, and no position.
    using PlayHead = testing_support::TestPlayHead;

    struct Block
    {
        int numSamples = 0;
        bool bypassed = false;
        PlayHead::Mode tempoMode = PlayHead::Mode::tempo;
        double bpm = 120.0;
        float knobs[4] {}; // normalised 0..1, in parameter order
        enum class Input
        {
            noise,
            loud,
            silence,
            tiny
        } input = Input::noise;
    };

    inline constexpr int blocksPerPreparation = 10;

    // The blocks that follow the n-th preparation of a processor, in a
    // shuffled order: every small size, one of the two large ones in turn (so
    // each meets every layout and about half the rates, the extremes
    // included), and three random lengths. Four in ten are bypassed, two of
    // them in a row, so that bypass switches on and off between blocks of
    // every kind.
    inline std::vector<Block> schedule (juce::Random& random, int preparation)
    {
        std::vector<int> sizes { 0, 1, 2, 3, 31, 512, preparation % 2 == 0 ? maxBlockSize : 4096 };
        for (int i = 0; i < 3; ++i)
            sizes.push_back (4 + random.nextInt (3000));
        for (int i = (int) sizes.size() - 1; i > 0; --i)
            std::swap (sizes[(size_t) i], sizes[(size_t) random.nextInt (i + 1)]);

        static constexpr double tempos[] = { 120.0, 10.0, 400.0, 20.0, 300.0, 87.5, 174.0, 61.0 };

        std::vector<Block> blocks;
        for (size_t i = 0; i < sizes.size(); ++i)
        {
            Block b;
            b.numSamples = sizes[i];
            static constexpr bool bypassPattern[] = { false, false, true, true, false, false, true, false, true, false };
            b.bypassed = bypassPattern[(i + (size_t) preparation) % std::size (bypassPattern)];
            b.tempoMode = i % 7 == 5 ? PlayHead::Mode::noTempo
                : i % 7 == 6         ? PlayHead::Mode::noPosition
                                     : PlayHead::Mode::tempo;
            b.bpm = tempos[i % std::size (tempos)];
            for (auto& k : b.knobs)
            {
                const int pick = random.nextInt (6);
                k = pick == 0 ? 0.0f : pick == 1 ? 1.0f
                                                 : random.nextFloat();
            }
            b.input = static_cast<Block::Input> (random.nextInt (4));
            blocks.push_back (b);
        }
        return blocks;
    }

    inline void fillInput (juce::AudioBuffer<float>& buffer, int numInputs, const Block& block, juce::Random& random)
    {
        buffer.clear();
        for (int c = 0; c < numInputs; ++c)
        {
            auto* x = buffer.getWritePointer (c);
            for (int i = 0; i < block.numSamples; ++i)
            {
                switch (block.input)
                {
                    case Block::Input::noise: x[i] = random.nextFloat() * 1.6f - 0.8f; break;
                    case Block::Input::loud: x[i] = random.nextFloat() * 8.0f - 4.0f; break;
                    case Block::Input::silence: x[i] = 0.0f; break;
                    case Block::Input::tiny: x[i] = (random.nextFloat() - 0.5f) * 1.0e-37f; break;
                }
            }
        }
        // What a host may leave in output-only channels.
        for (int c = numInputs; c < buffer.getNumChannels(); ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 0.25f, block.numSamples);
    }

    struct Where
    {
        Layout layout;
        double sampleRate;
        int blockIndex;
        const Block* block;

        std::string describe() const
        {
            return std::string (name (layout)) + " at " + std::to_string ((int) sampleRate) + " Hz, block "
                + std::to_string (blockIndex) + " of " + std::to_string (block->numSamples) + " samples"
                + (block->bypassed ? " (bypassed)" : "");
        }
    };

    // The whole sweep on processors that `create` makes for a layout (one per
    // layout, prepared at every rate in turn). `prepare` readies one for a rate;
    // `run` processes one block (the knobs and tempo are already set); `check`
    // looks at the block's output. Returns the number of blocks run.
    struct Hooks
    {
        std::function<juce::AudioProcessor*(Layout)> create;
        std::function<void (juce::AudioProcessor&, double sampleRate)> prepare;
        std::function<void (juce::AudioProcessor&, juce::AudioBuffer<float>&, juce::MidiBuffer&, const Where&)> run;
        std::function<void (const juce::AudioBuffer<float>&, const Where&)> check;
    };

    // Hooks that make processors of type P, kept in `owned`, in each layout,
    // and prepare them as a host does (blocks of every length follow, larger
    // than the 512 announced too); `run` and `check` are the caller's.
    template <typename P>
    Hooks processorHooks (std::vector<std::unique_ptr<P>>& owned)
    {
        Hooks hooks;
        hooks.create = [&owned] (Layout layout) -> juce::AudioProcessor* {
            owned.push_back (std::make_unique<P>());
            EXPECT_TRUE (applyLayout (*owned.back(), layout)) << name (layout);
            return owned.back().get();
        };
        hooks.prepare = [] (juce::AudioProcessor& p, double rate) {
            p.setRateAndBufferSizeDetails (rate, 512);
            p.prepareToPlay (rate, 512);
        };
        return hooks;
    }

    inline int runSweep (const Hooks& hooks, juce::int64 seed = 20240611)
    {
        juce::Random random (seed);
        juce::AudioBuffer<float> storage (2, maxBlockSize);
        juce::MidiBuffer midi;
        PlayHead playHead;
        int blocksRun = 0;

        for (auto layout : layouts)
        {
            auto* processor = hooks.create (layout);
            if (processor == nullptr)
                continue;
            processor->setPlayHead (&playHead);
            const auto& parameters = processor->getParameters();
            const int numInputs = inputChannels (layout);
            const int numChannels = std::max (numInputs, outputChannels (layout));

            for (int r = 0; r < (int) std::size (sampleRates); ++r)
            {
                const double rate = sampleRates[r];
                hooks.prepare (*processor, rate);
                const auto blocks = schedule (random, r);

                for (size_t i = 0; i < blocks.size(); ++i)
                {
                    const auto& block = blocks[i];
                    for (int k = 0; k < 4 && k < parameters.size(); ++k)
                        parameters[k]->setValueNotifyingHost (block.knobs[k]);
                    playHead.mode = block.tempoMode;
                    playHead.bpm = block.bpm;

                    juce::AudioBuffer<float> buffer (storage.getArrayOfWritePointers(), numChannels, block.numSamples);
                    fillInput (buffer, numInputs, block, random);
                    midi.clear();

                    const Where where { layout, rate, (int) i, &block };
                    hooks.run (*processor, buffer, midi, where);
                    if (hooks.check)
                        hooks.check (buffer, where);
                    ++blocksRun;
                }
            }
            processor->setPlayHead (nullptr);
        }
        return blocksRun;
    }

    // Index of the first sample that is not finite, or -1.
    inline int firstNonFinite (const juce::AudioBuffer<float>& buffer, int* channel = nullptr)
    {
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                if (! std::isfinite (buffer.getSample (c, i)))
                {
                    if (channel != nullptr)
                        *channel = c;
                    return i;
                }
        return -1;
    }
}
