// The real-time sweep through the built MURKMOOR.lv2, run by the lilv host in
// this process: every rate from 8 kHz to 384 kHz, blocks from 0 to 16384
// frames, the knobs sent as patch:Set and the tempo as time:Position before
// every block, and the enabled port switched off and on in between. Every
// allocation, free and lock inside the host's run() call is counted and
// attributed to the plug-in's block functions when one of them is on the call
// stack (found in libMURKMOOR.so's symbol table). The plug-in's own share must
// be zero; the LV2 wrapper's and the host's are reported as figures.

#include "LoadedCode.h"
#include "Lv2Plugin.h"
#include "RealtimeSweep.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>

using namespace loaded_code;

namespace
{
    const std::string pluginUri = MURKMOOR_LV2_URI;
    const std::string lv2Bundle = MURKMOOR_LV2_BUNDLE_PATH;
    const std::string knobUris[] = { pluginUri + ":BLEED", pluginUri + ":FUZZ", pluginUri + ":GRAIN", pluginUri + ":AGE" };

    // Attributes to the plug-in's block functions and to its whole module (the
    // LV2 wrapper and JUCE's copy inside it); false if either is missing.
    bool attributeToLoadedPlugin()
    {
        std::vector<loaded_code::NamedRange> functions;
        return loaded_code::attributeToLoadedPlugin ("/libMURKMOOR.so", functions);
    }
}

TEST (Lv2Realtime, RunCallsNeitherAllocateNorLockInThePluginsCode)
{
    murkmoor::lv2::World world (lv2Bundle);
    juce::Random random (20240611);
    juce::AudioBuffer<float> input (2, realtime_sweep::maxBlockSize), output (2, realtime_sweep::maxBlockSize);
    Figures figures;
    std::vector<std::string> violations;
    bool attributed = false;

    for (int r = 0; r < (int) std::size (realtime_sweep::sampleRates); ++r)
    {
        const double rate = realtime_sweep::sampleRates[r];
        std::string error;
        auto plugin = murkmoor::lv2::Instance::create (world, pluginUri, rate, realtime_sweep::maxBlockSize, error);
        ASSERT_NE (plugin, nullptr) << error;
        if (! attributed)
        {
            ASSERT_TRUE (attributed = attributeToLoadedPlugin())
                << "the plug-in's block functions are not in libMURKMOOR.so's symbol table (was it stripped?)";
        }

        const auto blocks = realtime_sweep::schedule (random, r);
        for (size_t i = 0; i < blocks.size(); ++i)
        {
            const auto& block = blocks[i];
            for (size_t k = 0; k < 4; ++k)
                plugin->setParameter (knobUris[k], block.knobs[k] * 100.0f);
            plugin->setTempo (block.tempoMode == realtime_sweep::PlayHead::Mode::tempo ? std::optional<double> (block.bpm)
                                                                                       : std::nullopt);
            plugin->setEnabled (! block.bypassed);
            juce::AudioBuffer<float> in (input.getArrayOfWritePointers(), 2, block.numSamples);
            realtime_sweep::fillInput (in, 2, block, random);

            rtcheck::Counts oursNow;
            {
                rtcheck::CountingScope scope;
                plugin->run (input.getArrayOfReadPointers(), output.getArrayOfWritePointers(), block.numSamples);
                figures.add (scope);
                oursNow = scope.attributedCounts (ours);
            }
            const realtime_sweep::Where where { realtime_sweep::Layout::stereo, rate, (int) i, &block };
            if (! oursNow.isZero() && violations.size() < 20)
                violations.push_back (where.describe() + ": " + rtcheck::summary (oursNow) + ", the last in "
                                      + rtcheck::CountingScope::lastEvent());
            juce::AudioBuffer<float> out (output.getArrayOfWritePointers(), 2, block.numSamples);
            int channel = 0;
            EXPECT_EQ (realtime_sweep::firstNonFinite (out, &channel), -1) << where.describe() << ", channel " << channel;
        }
    }
    rtcheck::setAttributedCode (nullptr, 0);

    std::cout << "LV2 run() calls with the knobs, the tempo and the enabled port moved before every block: "
              << figures.describePerCall() << "\n";
    ::testing::Test::RecordProperty ("sweep", figures.describePerCall());

    std::string list;
    for (const auto& v : violations)
        list += "\n  " + v;
    EXPECT_TRUE (figures.ours.isZero()) << rtcheck::summary (figures.ours) << " inside the plug-in's block functions:" << list;
    // The wrapper's callback lock, taken inside the loaded module, shows that
    // the counter reaches into the plug-in at all.
    EXPECT_GE (figures.module.locks, figures.calls);
}

TEST (Lv2Realtime, SteadyPlayback)
{
    // Nothing moves: what remains per call is the wrapper's fixed cost.
    murkmoor::lv2::World world (lv2Bundle);
    std::string error;
    auto plugin = murkmoor::lv2::Instance::create (world, pluginUri, 48000.0, 512, error);
    ASSERT_NE (plugin, nullptr) << error;
    ASSERT_TRUE (attributeToLoadedPlugin());

    juce::AudioBuffer<float> input (2, 512), output (2, 512);
    juce::Random random (3);
    Figures figures;
    for (int block = 0; block < 200; ++block)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                input.setSample (c, i, random.nextFloat() - 0.5f);
        rtcheck::CountingScope scope;
        plugin->run (input.getArrayOfReadPointers(), output.getArrayOfWritePointers(), 512);
        figures.add (scope);
    }
    rtcheck::setAttributedCode (nullptr, 0);

    std::cout << "LV2 run() calls in steady playback: " << figures.describePerCall() << "\n";
    ::testing::Test::RecordProperty ("steady", figures.describePerCall());
    EXPECT_TRUE (figures.ours.isZero()) << rtcheck::summary (figures.ours);
    // At one block length the wrapper's buffer is never resized, so nothing
    // in the process allocates (it does when a block is longer than the one before).
    EXPECT_EQ (figures.total.allocations, 0) << rtcheck::summary (figures.total);
}
