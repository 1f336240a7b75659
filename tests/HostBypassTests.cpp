// The wrapper's "Bypass" parameter on the built MURKMOOR.vst3: while it is on,
// the wrapper calls processBlockBypassed, which must keep the 52 samples of
// latency the plug-in reports, or a host's delay compensation would shift the
// bypassed track early.

#include "HostedPlugin.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace
{
    const juce::File bundle { MURKMOOR_BUNDLE_PATH };
    constexpr int latency = 52;
    constexpr int blockSize = 512;

    struct Hosted
    {
        std::unique_ptr<juce::AudioPluginInstance> plugin;
        int inputs = 0, outputs = 0;

        Hosted (const juce::AudioChannelSet& in, const juce::AudioChannelSet& out, double rate = 48000.0)
            : inputs (in.size()), outputs (out.size())
        {
            auto result = murkmoor::host::loadPlugin (bundle, rate, blockSize);
            EXPECT_EQ (result.error, juce::String());
            plugin = std::move (result.instance);
            if (plugin == nullptr)
                return;
            EXPECT_TRUE (murkmoor::host::setMainLayout (*plugin, in, out));
            plugin->prepareToPlay (rate, blockSize);
        }

        ~Hosted()
        {
            if (plugin != nullptr)
                plugin->releaseResources();
        }

        // Knobs in percent, in parameter order.
        void setKnobs (std::initializer_list<float> percent)
        {
            int k = 0;
            for (float v : percent)
                plugin->getParameters()[k++]->setValueNotifyingHost (v / 100.0f);
        }

        void setBypass (bool on) { plugin->getBypassParameter()->setValueNotifyingHost (on ? 1.0f : 0.0f); }

        // Processes `input` (one vector per input channel) in blocks of
        // blockSize, calling `beforeBlock` with each block's index first.
        std::vector<std::vector<float>> process (const std::vector<std::vector<float>>& input,
                                                 const std::function<void (int block)>& beforeBlock = {})
        {
            const int total = (int) input[0].size();
            const int channels = juce::jmax (inputs, outputs);
            std::vector<std::vector<float>> out ((size_t) outputs, std::vector<float> ((size_t) total));
            juce::AudioBuffer<float> buffer (channels, blockSize);
            juce::MidiBuffer midi;

            for (int start = 0, block = 0; start < total; start += blockSize, ++block)
            {
                if (beforeBlock)
                    beforeBlock (block);
                const int n = juce::jmin (blockSize, total - start);
                juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), channels, n);
                for (int c = 0; c < channels; ++c)
                    for (int i = 0; i < n; ++i)
                        view.setSample (c, i, c < inputs ? input[(size_t) c][(size_t) (start + i)] : 0.0f);
                plugin->processBlock (view, midi);
                for (int c = 0; c < outputs; ++c)
                    for (int i = 0; i < n; ++i)
                        out[(size_t) c][(size_t) (start + i)] = view.getSample (c, i);
            }
            return out;
        }
    };

    std::uint32_t sampleBits (float x) { return std::bit_cast<std::uint32_t> (x); }
}

TEST (HostedBypass, PlaysTheInputDelayedByTheLatencyInEveryLayout)
{
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    const std::pair<juce::AudioChannelSet, juce::AudioChannelSet> layouts[] = { { mono, mono }, { mono, stereo }, { stereo, stereo } };

    for (const auto& [in, out] : layouts)
    {
        const std::string name = in.getDescription().toStdString() + " -> " + out.getDescription().toStdString();
        Hosted h (in, out);
        ASSERT_NE (h.plugin, nullptr) << name;
        ASSERT_NE (h.plugin->getBypassParameter(), nullptr) << name;
        h.setKnobs ({ 100.0f, 100.0f, 100.0f, 100.0f }); // nothing of the chain may show
        h.setBypass (true);

        // Beyond full scale and denormal samples too: no limiter, nothing flushed.
        juce::Random random (21);
        std::vector<std::vector<float>> input ((size_t) h.inputs, std::vector<float> (8 * blockSize + 100));
        for (auto& channel : input)
            for (size_t i = 0; i < channel.size(); ++i)
                channel[i] = i % 61 == 7 ? 2.5f : i % 61 == 19 ? 1.0e-40f
                                                               : random.nextFloat() * 1.6f - 0.8f;

        const auto output = h.process (input);
        ASSERT_EQ ((int) output.size(), out.size()) << name;
        for (int c = 0; c < out.size(); ++c)
        {
            const auto& source = input[(size_t) juce::jmin (c, h.inputs - 1)]; // mono input feeds both outputs
            for (size_t i = 0; i < source.size(); ++i)
            {
                const float expected = i < (size_t) latency ? 0.0f : source[i - (size_t) latency];
                ASSERT_EQ (sampleBits (output[(size_t) c][i]), sampleBits (expected)) << name << ", channel " << c << ", sample " << i;
            }
        }
    }
}

TEST (HostedBypass, AnImpulseTrainKeepsItsTimingAcrossBypassOnAndOff)
{
    // With every knob at 0 the chain itself is a delay of exactly 52 samples,
    // so the whole stream must be the input 52 samples late, bypassed or not.
    // The chain resumes from the state it had when bypass began (there is no
    // crossfade), so the impulses sit away from the block edges where bypass switches.
    Hosted h (juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo());
    ASSERT_NE (h.plugin, nullptr);
    h.setKnobs ({ 0.0f, 0.0f, 0.0f, 0.0f });
    h.process ({ std::vector<float> (20000), std::vector<float> (20000) }); // the ramps are done

    const int numBlocks = 40;
    std::vector<std::vector<float>> input (2, std::vector<float> ((size_t) (numBlocks * blockSize)));
    for (int b = 0; b < numBlocks; ++b)
        for (int offset : { 100, 230, 400 })
        {
            input[0][(size_t) (b * blockSize + offset)] = 0.01f * (float) (b + 1) + 0.001f * (float) offset; // each one told apart
            input[1][(size_t) (b * blockSize + offset)] = -0.5f + 0.01f * (float) b;
        }

    const bool bypassed[numBlocks] = { 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 1, 0, 0, 1, 0,
                                       1, 1, 0, 0, 0, 1, 0, 1, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0 };
    const auto output = h.process (input, [&] (int block) { h.setBypass (bypassed[block]); });

    for (int c = 0; c < 2; ++c)
        for (size_t i = 0; i < input[0].size(); ++i)
        {
            const float expected = i < (size_t) latency ? 0.0f : input[(size_t) c][i - (size_t) latency];
            ASSERT_EQ (sampleBits (output[(size_t) c][i]), sampleBits (expected))
                << "channel " << c << ", sample " << i << " in block " << i / blockSize
                << (bypassed[i / blockSize] ? " (bypassed)" : " (live)");
        }
}

TEST (HostedBypass, SwitchingOnContinuesTheLiveOutputsTiming)
{
    // At the default knobs the live output is the processed signal, 52 samples
    // late; the first bypassed samples are the live input of the 52 samples
    // before the switch, so nothing is skipped or repeated.
    Hosted h (juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo());
    ASSERT_NE (h.plugin, nullptr);

    juce::Random random (8);
    std::vector<std::vector<float>> input (1, std::vector<float> (12 * blockSize));
    for (auto& x : input[0])
        x = random.nextFloat() - 0.5f;

    const auto output = h.process (input, [&] (int block) { h.setBypass (block % 4 >= 2); });
    for (int c = 0; c < 2; ++c)
        for (size_t i = 0; i < input[0].size(); ++i)
        {
            if ((i / blockSize) % 4 < 2)
                continue; // live
            ASSERT_EQ (sampleBits (output[(size_t) c][i]), sampleBits (input[0][i - (size_t) latency])) << "channel " << c << ", sample " << i;
        }
}
