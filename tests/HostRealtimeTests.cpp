// The real-time sweep through the built MURKMOOR.vst3, loaded in this process
// through JUCE's VST3 hosting. Every allocation, free and lock during the
// host's processBlock call is counted, and attributed to the plug-in's own
// block functions when one of them is on the call stack: those are found in
// the bundle's symbol table, and the counter walks the stack of every event.
// The plug-in's own share must be zero; the wrapper's and the test host's
// share is reported as a figure (the wrapper takes the processor's callback
// lock once per call, which is the framework's design).

#include "HostedPlugin.h"
#include "LoadedCode.h"
#include "RealtimeSweep.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using namespace loaded_code;

namespace
{
    const juce::File bundle { MURKMOOR_BUNDLE_PATH };

    void keep (void* p) { asm volatile(""
                                       :
                                       : "r"(p)
                                       : "memory"); }
}

// Two functions of this executable stand in for the plug-in's code: the
// attribution must count the events of the one registered and not the other's.
extern "C" __attribute__ ((noinline)) void murkmoorAttributedProbe (std::mutex& m)
{
    auto* p = new int (1);
    keep (p);
    m.lock();
    m.unlock();
    delete p;
    asm volatile("" ::
                     : "memory"); // no tail call: the probe stays on the stack
}

extern "C" __attribute__ ((noinline)) void murkmoorUnattributedProbe (std::mutex& m)
{
    auto* p = new int (2);
    keep (p);
    m.lock();
    m.unlock();
    delete p;
    asm volatile("" ::
                     : "memory");
}

TEST (HostRealtime, SplitPartsCountAsTheirFunctionOnlyUnderPrefixMatching)
{
    // Symbol names as GCC 14 emits them when it moves a function's unlikely
    // paths into a part of their own.
    const struct
    {
        const char* name;
        const char* wanted;
        Match match;
        bool expected;
    } cases[] {
        { "MurkmoorAudioProcessor::processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) [clone .cold]",
          "MurkmoorAudioProcessor::processBlock(", Match::prefix, true },
        { "MurkmoorAudioProcessor::processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&)",
          "MurkmoorAudioProcessor::processBlock(", Match::prefix, true },
        { "MurkmoorAudioProcessor::processBlockBypassed(juce::AudioBuffer<float>&, juce::MidiBuffer&)",
          "MurkmoorAudioProcessor::processBlock(", Match::prefix, false },
        { "murkmoorAttributedProbe", "murkmoorAttributedProbe", Match::exact, true },
        { "murkmoorAttributedProbe.cold", "murkmoorAttributedProbe", Match::exact, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (matches (c.name, c.wanted, c.match), c.expected) << c.name << " against " << c.wanted;
}

TEST (HostRealtime, AttributionFindsEventsUnderTheRegisteredFunctionsOnly)
{
    const auto self = findLoadedObject ("");
    const auto probes = findFunctions (self, { "murkmoorAttributedProbe" }, Match::exact);
    ASSERT_EQ (probes.size(), 1u) << "this test executable has no symbol table";
    ASSERT_TRUE (setAttributed (probes));

    std::mutex m;
    rtcheck::Counts total, attributed;
    {
        rtcheck::CountingScope scope;
        murkmoorAttributedProbe (m);
        murkmoorUnattributedProbe (m);
        total = scope.counts();
        attributed = scope.attributedCounts();
    }
    rtcheck::setAttributedCode (nullptr, 0);

    EXPECT_EQ (total, (rtcheck::Counts { 2, 2, 2, 0 })) << rtcheck::summary (total);
    EXPECT_EQ (attributed, (rtcheck::Counts { 1, 1, 1, 0 })) << rtcheck::summary (attributed);
}

TEST (HostRealtime, PluginBlockCallsNeitherAllocateNorLockThroughTheWrapper)
{
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> plugins;
    std::vector<NamedRange> functions;
    std::vector<std::string> violations;
    std::map<std::string, Figures> figures; // per layout, and "all"

    realtime_sweep::Hooks hooks;
    hooks.create = [&] (realtime_sweep::Layout layout) -> juce::AudioProcessor* {
        auto result = murkmoor::host::loadPlugin (bundle, 48000.0, realtime_sweep::maxBlockSize);
        EXPECT_EQ (result.error, juce::String());
        if (result.instance == nullptr)
            return nullptr;
        const auto in = juce::AudioChannelSet::canonicalChannelSet (realtime_sweep::inputChannels (layout));
        const auto out = juce::AudioChannelSet::canonicalChannelSet (realtime_sweep::outputChannels (layout));
        EXPECT_TRUE (murkmoor::host::setMainLayout (*result.instance, in, out)) << realtime_sweep::name (layout);
        EXPECT_NE (result.instance->getBypassParameter(), nullptr);
        plugins.push_back (std::move (result.instance));

        // The module is loaded now; find the plug-in's block functions in it.
        EXPECT_TRUE (attributeToLoadedPlugin ("/MURKMOOR.so", functions))
            << "the plug-in's block functions are not in the bundle's symbol table (was it stripped?)";
        return plugins.back().get();
    };
    hooks.prepare = [] (juce::AudioProcessor& p, double rate) {
        p.prepareToPlay (rate, realtime_sweep::maxBlockSize); // the host never exceeds what it announced
    };
    hooks.run = [&] (juce::AudioProcessor& p, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi,
                     const realtime_sweep::Where& where) {
        // The wrapper's own bypass switches between processBlock and processBlockBypassed.
        if (auto* bypass = p.getBypassParameter())
            bypass->setValueNotifyingHost (where.block->bypassed ? 1.0f : 0.0f);

        rtcheck::Counts oursNow;
        {
            rtcheck::CountingScope scope;
            p.processBlock (buffer, midi);
            figures[realtime_sweep::name (where.layout)].add (scope);
            figures["all"].add (scope);
            oursNow = scope.attributedCounts (ours);
        }
        if (! oursNow.isZero() && violations.size() < 20)
            violations.push_back (where.describe() + ": " + rtcheck::summary (oursNow) + ", the last in "
                                  + rtcheck::CountingScope::lastEvent());
    };
    hooks.check = [] (const juce::AudioBuffer<float>& buffer, const realtime_sweep::Where& where) {
        int channel = 0;
        const int i = realtime_sweep::firstNonFinite (buffer, &channel);
        EXPECT_EQ (i, -1) << where.describe() << ", channel " << channel;
    };

    realtime_sweep::runSweep (hooks);
    rtcheck::setAttributedCode (nullptr, 0);

    std::cout << "Host processBlock calls with the knobs and the bypass moved before every block:\n";
    for (const auto& [key, f] : figures)
    {
        std::cout << "  " << key << ": " << f.describePerCall() << "\n";
        ::testing::Test::RecordProperty (key, f.describePerCall());
    }

    const auto& all = figures["all"];
    std::string list;
    for (const auto& v : violations)
        list += "\n  " + v;
    EXPECT_TRUE (all.ours.isZero()) << rtcheck::summary (all.ours) << " inside the plug-in's block functions:" << list;
    // The wrapper's callback lock, taken inside the loaded module, shows that
    // the counter reaches into the plug-in at all.
    EXPECT_GE (all.module.locks, all.calls);
}

TEST (HostRealtime, SteadyPlaybackThroughTheWrapper)
{
    // Nothing moves: what remains per call is the framework's fixed cost.
    auto result = murkmoor::host::loadPlugin (bundle, 48000.0, 512);
    ASSERT_EQ (result.error, juce::String());
    auto& plugin = *result.instance;
    std::vector<NamedRange> functions;
    ASSERT_TRUE (attributeToLoadedPlugin ("/MURKMOOR.so", functions));

    realtime_sweep::PlayHead playHead;
    plugin.setPlayHead (&playHead);
    plugin.prepareToPlay (48000.0, 512);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    juce::Random random (3);

    Figures figures;
    for (int block = 0; block < 200; ++block)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                buffer.setSample (c, i, random.nextFloat() - 0.5f);
        rtcheck::CountingScope scope;
        plugin.processBlock (buffer, midi);
        figures.add (scope);
    }
    rtcheck::setAttributedCode (nullptr, 0);
    plugin.setPlayHead (nullptr);

    std::cout << "Host processBlock calls in steady playback: " << figures.describePerCall() << "\n";
    ::testing::Test::RecordProperty ("steady", figures.describePerCall());
    EXPECT_TRUE (figures.ours.isZero()) << rtcheck::summary (figures.ours);
}
