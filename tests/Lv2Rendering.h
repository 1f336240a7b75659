/*
 * Renders one stereo input through either build of the plug-in and finds where two results first
 * part. A Render describes the run: renderLv2 and renderVst3 each load a fresh instance, give it
 * the starting knobs, the tempo and the offline flag, then step through the input block by block,
 * applying each Move just before the block it names. Both return Channels of the input's length
 * for firstDifference to compare bit by bit. When an instance can't be created, they record a test
 * failure and return empty Channels, so two failed renders compare as equal although the test has
 * failed.
 */
#pragma once

// The same input through the built MURKMOOR.lv2 (on lilv) and MURKMOOR.vst3
// (on JUCE's VST3 hosting), in blocks of one length, with the knobs, their
// moves and the tempo given the same way to both, so that the two renders
// can be compared sample for sample.

#include "HostedPlugin.h"
#include "Lv2Plugin.h"
#include "TestPlayHead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace lv2_rendering
{
    const std::string pluginUri = MURKMOOR_LV2_URI;
    const std::string lv2Bundle = MURKMOOR_LV2_BUNDLE_PATH;
    const juce::File vst3Bundle { MURKMOOR_BUNDLE_PATH };

    // BLEED, FUZZ, GRAIN, AGE, in percent (the LV2 parameters' plain values).
    using Knobs = std::array<float, 4>;
    inline constexpr Knobs defaultKnobs { 50.0f, 40.0f, 20.0f, 30.0f };
    // In the order of Knobs, so that one index k means the same knob in both arrays and in the
    // first four VST3 parameters.
    inline const std::array<std::string, 4> knobUris { pluginUri + ":BLEED", pluginUri + ":FUZZ",
                                                       pluginUri + ":GRAIN", pluginUri + ":AGE" };

    using Channels = std::vector<std::vector<float>>;

    // A change made before block `block`: the knobs, or the host's bypass.
    struct Move
    {
        // Counts blocks from 0, not samples. With blocks of 512, block 3 begins at sample 1536. A
        // number past the last block is never reached, so its change is not applied.
        int block = 0;
        std::optional<Knobs> knobs;
        std::optional<bool> bypassed;
    };

    // blockLength is both the maximum each plug-in is prepared for and the length of every block
    // but the last, which takes what is left: 24000 frames in blocks of 512 end with one of 448.
    struct Render
    {
        double sampleRate = 48000.0;
        int blockLength = 512;
        std::optional<Knobs> knobs; // left at the defaults without
        std::optional<double> bpm;  // no tempo without
        std::vector<Move> moves;
        bool offline = false; // LV2's freeWheeling port, VST3's non-realtime processing
    };

    // Stereo noise with a sine under it, and a few loud and tiny samples.
    inline Channels testInput (int numFrames, int seed)
    {
        // Seeded by the caller, so the same length and seed give the same input again. The random
        // numbers are drawn channel after channel, and the loud and tiny samples draw none. The
        // rest peaks near 0.7, from a sine of 0.5 and noise within 0.2 of zero. The 1.0e-39 is a
        // denormal float, and the second channel's sine runs 0.4 radians ahead.
        juce::Random random (seed);
        Channels input (2, std::vector<float> ((size_t) numFrames));
        for (size_t c = 0; c < 2; ++c)
            for (int i = 0; i < numFrames; ++i)
                input[c][(size_t) i] = i % 997 == 13 ? 1.8f
                    : i % 991 == 5                   ? 1.0e-39f
                                                     : 0.5f * std::sin (0.01f * (float) (i + 40 * (int) c)) + 0.4f * (random.nextFloat() - 0.5f);
        return input;
    }

    inline void setKnobs (murkmoor::lv2::Instance& plugin, const Knobs& knobs)
    {
        for (size_t k = 0; k < 4; ++k)
            plugin.setParameter (knobUris[k], knobs[k]);
    }

    // Returns null after recording the reason as a test failure, so callers have to check the
    // pointer before using it.
    inline std::unique_ptr<murkmoor::lv2::Instance> createLv2 (murkmoor::lv2::World& world, double sampleRate, int maxBlockLength)
    {
        std::string error;
        auto plugin = murkmoor::lv2::Instance::create (world, pluginUri, sampleRate, maxBlockLength, error);
        if (plugin == nullptr)
            ADD_FAILURE() << error;
        return plugin;
    }

    // Runs `input` through `plugin` in blocks of `blockLength`, applying `moves` first.
    inline Channels runLv2 (murkmoor::lv2::Instance& plugin, const Channels& input, int blockLength,
                            const std::vector<Move>& moves = {})
    {
        const int total = (int) input[0].size();
        Channels output (2, std::vector<float> ((size_t) total));
        for (int start = 0, block = 0; start < total; start += blockLength, ++block)
        {
            // The list is searched at every block, so moves may stand in any order. Of two moves
            // for the same block, the later in the list wins.
            for (const auto& m : moves)
                if (m.block == block)
                {
                    if (m.knobs)
                        setKnobs (plugin, *m.knobs);
                    // LV2 asks for "enabled" where Move says "bypassed", hence the negation; the
                    // VST3 path passes the flag on as it is.
                    if (m.bypassed)
                        plugin.setEnabled (! *m.bypassed);
                }
            const float* in[] = { input[0].data() + start, input[1].data() + start };
            float* out[] = { output[0].data() + start, output[1].data() + start };
            plugin.run (in, out, std::min (blockLength, total - start));
        }
        return output;
    }

    inline Channels renderLv2 (murkmoor::lv2::World& world, const Channels& input, const Render& r, float* latency = nullptr)
    {
        auto plugin = createLv2 (world, r.sampleRate, r.blockLength);
        if (plugin == nullptr)
            return {};
        if (r.knobs)
            setKnobs (*plugin, *r.knobs);
        plugin->setTempo (r.bpm);
        plugin->setFreeWheeling (r.offline);
        auto output = runLv2 (*plugin, input, r.blockLength, r.moves);
        // Read after the run because LV2 plug-ins report latency through an output port, which is
        // written while they process.
        if (latency != nullptr)
            *latency = plugin->reportedLatency();
        return output;
    }

    inline Channels renderVst3 (const Channels& input, const Render& r, int* latency = nullptr)
    {
        auto result = murkmoor::host::loadPlugin (vst3Bundle, r.sampleRate, r.blockLength);
        if (result.instance == nullptr)
        {
            ADD_FAILURE() << result.error;
            return {};
        }
        auto& plugin = *result.instance;
        testing_support::TestPlayHead playHead;
        playHead.mode = r.bpm ? testing_support::TestPlayHead::Mode::tempo : testing_support::TestPlayHead::Mode::noPosition;
        // The 120 only fills the field when no tempo is given; the mode set above is then
        // noPosition.
        playHead.bpm = r.bpm.value_or (120.0);
        plugin.setPlayHead (&playHead);
        // Set before prepareToPlay, so that the plug-in is prepared for the processing mode it
        // will run in.
        plugin.setNonRealtime (r.offline);
        plugin.prepareToPlay (r.sampleRate, r.blockLength);

        const auto setKnobsOf = [&] (const Knobs& knobs) {
            // VST3 parameters take normalised values from 0 to 1, so 12.3 percent goes in as
            // 0.123, where the LV2 side is given 12.3 itself.
            for (int k = 0; k < 4; ++k)
                plugin.getParameters()[k]->setValueNotifyingHost (knobs[(size_t) k] / 100.0f);
        };
        if (r.knobs)
            setKnobsOf (*r.knobs);

        const int total = (int) input[0].size();
        Channels output (2, std::vector<float> ((size_t) total));
        juce::AudioBuffer<float> buffer (2, r.blockLength);
        juce::MidiBuffer midi;
        for (int start = 0, block = 0; start < total; start += r.blockLength, ++block)
        {
            for (const auto& m : r.moves)
                if (m.block == block)
                {
                    if (m.knobs)
                        setKnobsOf (*m.knobs);
                    if (m.bypassed)
                        plugin.getBypassParameter()->setValueNotifyingHost (*m.bypassed ? 1.0f : 0.0f);
                }
            const int n = std::min (r.blockLength, total - start);
            // Refers to buffer's memory without copying and is only n samples long, so the plug-in
            // sees the true length of a short last block.
            juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, n);
            for (int c = 0; c < 2; ++c)
                std::copy_n (input[(size_t) c].data() + start, n, view.getWritePointer (c));
            plugin.processBlock (view, midi);
            for (int c = 0; c < 2; ++c)
                std::copy_n (view.getReadPointer (c), n, output[(size_t) c].data() + start);
        }
        if (latency != nullptr)
            *latency = plugin.getLatencySamples();
        plugin.releaseResources();
        // playHead is a local declared after the instance and is destroyed first, so the plug-in
        // must let go of the pointer here.
        plugin.setPlayHead (nullptr);
        return output;
    }

    // The first sample whose bits differ, as "channel c, sample i", or empty.
    inline std::string firstDifference (const Channels& a, const Channels& b)
    {
        if (a.size() != b.size())
            return "channel counts " + std::to_string (a.size()) + " and " + std::to_string (b.size());
        for (size_t c = 0; c < a.size(); ++c)
        {
            if (a[c].size() != b[c].size())
                return "lengths differ in channel " + std::to_string (c);
            // Bits are compared rather than values: +0 and -0 count as different, while two NaNs
            // with the same bits count as equal. Channel 0 is searched to its end before channel
            // 1. Nine significant digits are enough to tell any two different floats apart in the
            // message.
            for (size_t i = 0; i < a[c].size(); ++i)
                if (std::memcmp (&a[c][i], &b[c][i], sizeof (float)) != 0)
                {
                    std::ostringstream s;
                    s << "channel " << c << ", sample " << i << ": " << std::setprecision (9) << a[c][i] << " against " << b[c][i];
                    return s.str();
                }
        }
        return {};
    }
}
