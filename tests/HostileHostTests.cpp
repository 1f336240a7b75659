// The hostile host's tables on the built MURKMOOR.vst3, through JUCE's VST3
// hosting and the plug-in's wrapper, where the host's values and calls arrive.

#include "HostedPlugin.h"
#include "HostileHost.h"

namespace
{
    const juce::File bundle { MURKMOOR_BUNDLE_PATH };

    std::unique_ptr<juce::AudioProcessor> load()
    {
        auto result = murkmoor::host::loadPlugin (bundle, 48000.0, hostile::blockSize);
        EXPECT_EQ (result.error, juce::String());
        return std::move (result.instance);
    }

    const hostile::Host bundleHost {
        load,
        [] (juce::AudioProcessor& plugin, double rate, int announced) { plugin.prepareToPlay (rate, announced); },
        {}, // the plug-in's editor lives behind the host's window
        // The wrapper copies every block into a buffer sized from the announced
        // maximum, so a host that sends longer blocks than it announced corrupts
        // the wrapper's heap before the plug-in is called; the in-process table
        // announces 0, negative and huge sizes.
        { 512, 300, 1 << 16 },
    };
}

TEST (HostileHost, AKnobKeepsWhatItCanUseOfEveryValue) { hostile::checkKnobValues (bundleHost); }

TEST (HostileHost, EveryPreparationLeavesFiniteSound) { hostile::checkPreparations (bundleHost); }

TEST (HostileHost, SurvivesEveryCallSequence) { hostile::checkCallSequences (bundleHost); }

TEST (HostileHost, ReportsTheLatencyFromInsertionOn)
{
    // Asked of the plug-in directly: JUCE's host itself asks only when it prepares.
    auto result = murkmoor::host::loadPlugin (bundle, 48000.0, hostile::blockSize);
    ASSERT_NE (result.instance, nullptr);
    EXPECT_EQ (murkmoor::host::reportedLatency (*result.instance), hostile::latency) << "before any preparation";
    result.instance->prepareToPlay (44100.0, hostile::blockSize);
    EXPECT_EQ (murkmoor::host::reportedLatency (*result.instance), hostile::latency);
    EXPECT_EQ (result.instance->getLatencySamples(), hostile::latency);
}
