// murkmoor_host_bench: the cost of MURKMOOR next to a plain hall reverb, both
// hosted from their VST3 bundles, in one process and one interleaved run.
//
//   murkmoor_host_bench --hall PATH [--plugin PATH] [--rounds N] [--seconds S] [--instances K]
//                      [--baseline PATH] [--part all|warm|cold|short]
//
// Warm: one instance each of MURKMOOR at default knobs, MURKMOOR at all knobs
// 100 and the hall reverb, 48 kHz stereo, block 512. Every round runs each
// side for S seconds of white noise, in a fresh random order, so that a slow
// stretch of a shared machine falls on all sides alike; a side's figure is
// its median round, and each ratio is the median of the ratios taken within
// a round.
//
// Cold: K instances of MURKMOOR (default knobs) at 192 kHz and K at 48 kHz,
// fed round-robin, one block of 512 each in turn, so that every block starts
// with the caches full of the other instances' data; the ratio is 192 kHz ÷
// 48 kHz per second of audio, per round, as above. With --baseline, another
// MURKMOOR bundle runs at default knobs in the warm rounds and as the same
// cold pair in the cold rounds, and its figures are also given as this
// build ÷ that one, the ratio of rates too.
//
// Short blocks: MURKMOOR at default knobs and the hall reverb, each at blocks
// of 32 and of 512, in shuffled rounds as above: block 32 ÷ block 512 per
// frame, and what a block of 32 costs beyond 32 frames of a block of 512,
// host and wrapper included; the hall's figure is a yardstick for them.

#include "HostedPlugin.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace
{
    using Clock = std::chrono::steady_clock;
    constexpr int blockSize = 512;
    constexpr int shortBlockSize = 32;

    struct Settings
    {
        juce::File plugin { MURKMOOR_DEFAULT_BUNDLE };
        juce::File hall;
        juce::File baseline; // another build of MURKMOOR, for the cold pair A/B
        int rounds = 9;
        double seconds = 2.0;
        int instances = 32;
        std::string part = "all"; // one part alone, e.g. for a profiler
    };

    [[noreturn]] void fail (const juce::String& message)
    {
        std::cerr << "murkmoor_host_bench: " << message << std::endl;
        std::exit (1);
    }

    Settings parse (int argc, char** argv)
    {
        Settings s;
        for (int i = 1; i < argc; ++i)
        {
            const std::string a = argv[i];
            if (i + 1 >= argc)
                fail ("missing value after " + juce::String (a));
            const std::string v = argv[++i];
            if (a == "--plugin")
                s.plugin = juce::File (v);
            else if (a == "--baseline")
                s.baseline = juce::File (v);
            else if (a == "--hall")
                s.hall = juce::File (v);
            else if (a == "--rounds")
                s.rounds = std::max (1, std::stoi (v));
            else if (a == "--seconds")
                s.seconds = std::max (0.01, std::stod (v));
            else if (a == "--instances")
                s.instances = std::max (1, std::stoi (v));
            else if (a == "--part")
            {
                if (v != "all" && v != "warm" && v != "cold" && v != "short")
                    fail ("--part is all, warm, cold or short, not " + juce::String (v));
                s.part = v;
            }
            else
                fail ("unknown option " + juce::String (a));
        }
        if (s.hall == juce::File())
            fail ("name the hall reverb's bundle with --hall (scripts/bench-host.sh fetches one)");
        return s;
    }

    // One hosted instance, prepared for stereo at `rate` and `block` frames, with its own input.
    struct Side
    {
        std::unique_ptr<juce::AudioPluginInstance> instance;
        int block;
        juce::AudioBuffer<float> buffer;
        juce::MidiBuffer midi;

        Side (const juce::File& bundle, double rate, bool allKnobsFull, int blockFrames = blockSize)
            : block (blockFrames), buffer (2, blockFrames)
        {
            auto loaded = murkmoor::host::loadPlugin (bundle, rate, block);
            if (loaded.instance == nullptr)
                fail (loaded.error);
            instance = std::move (loaded.instance);
            const auto stereo = juce::AudioChannelSet::stereo();
            if (! murkmoor::host::setMainLayout (*instance, stereo, stereo))
                fail (bundle.getFullPathName() + " refuses stereo in and out");
            if (allKnobsFull)
                for (auto* parameter : instance->getParameters())
                    for (const char* knob : { "Bleed", "Fuzz", "Grain", "Age" })
                        if (parameter->getName (64).equalsIgnoreCase (knob))
                            parameter->setValue (1.0f);
            instance->setNonRealtime (false);
            instance->prepareToPlay (rate, block);
        }

        ~Side()
        {
            if (instance != nullptr)
                instance->releaseResources();
        }

        // Seconds spent in processBlock on one block of `noise` (starting at `offset`).
        double processBlock (const std::vector<float>& noise, size_t offset)
        {
            for (int c = 0; c < 2; ++c)
                std::copy_n (noise.data() + offset + (size_t) c * 7919, block, buffer.getWritePointer (c));
            const auto start = Clock::now();
            instance->processBlock (buffer, midi);
            return std::chrono::duration<double> (Clock::now() - start).count();
        }
    };

    double median (std::vector<double> v)
    {
        std::sort (v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
    }

    std::vector<float> whiteNoise (size_t n)
    {
        std::mt19937 rng (17);
        std::uniform_real_distribution<float> d (-0.8f, 0.8f);
        std::vector<float> v (n);
        for (auto& x : v)
            x = d (rng);
        return v;
    }

    struct Group
    {
        const char* name;
        double rate;
        std::vector<std::unique_ptr<Side>> sides;
        std::vector<double> shares; // processing time ÷ audio time per instance, one per round

        int block() const { return sides.front()->block; }
    };

    // Seconds spent in processBlock on `blocks` blocks for each instance of
    // the group, fed round-robin a block each.
    double feed (Group& g, int blocks, const std::vector<float>& noise, size_t& cursor)
    {
        double spent = 0.0;
        for (int b = 0; b < blocks; ++b)
            for (auto& side : g.sides)
            {
                spent += side->processBlock (noise, cursor);
                cursor = (cursor + (size_t) side->block) % (noise.size() - 2 * 8192);
            }
        return spent;
    }

    // Runs the groups in `rounds` shuffled rounds; each round's share of
    // real time per instance goes into the group.
    void interleave (std::vector<Group*> groups, int rounds, double seconds, const std::vector<float>& noise)
    {
        std::mt19937 rng (2026);
        size_t cursor = 0;
        for (auto* g : groups) // settled on half a second of noise first
            feed (*g, (int) (0.5 * g->rate / g->block()), noise, cursor);
        for (int r = 0; r < rounds; ++r)
        {
            std::shuffle (groups.begin(), groups.end(), rng);
            for (auto* g : groups)
            {
                const int blocks = std::max (1, (int) (seconds * g->rate / g->block()));
                const double audio = (double) blocks * g->block() / g->rate;
                const double spent = feed (*g, blocks, noise, cursor);
                g->shares.push_back (spent / audio / (double) g->sides.size());
            }
        }
    }

    double medianRatio (const Group& a, const Group& b)
    {
        std::vector<double> r;
        for (size_t i = 0; i < a.shares.size(); ++i)
            r.push_back (a.shares[i] / b.shares[i]);
        return median (r);
    }

    // The median over rounds of (a ÷ b) ÷ (c ÷ d), each taken within a round:
    // one build's ratio of rates against another's, a slow round cancelling out.
    double medianRatioOfRatios (const Group& a, const Group& b, const Group& c, const Group& d)
    {
        std::vector<double> r;
        for (size_t i = 0; i < a.shares.size(); ++i)
            r.push_back ((a.shares[i] / b.shares[i]) / (c.shares[i] / d.shares[i]));
        return median (r);
    }

    void printShare (const Group& g)
    {
        auto sorted = g.shares;
        std::sort (sorted.begin(), sorted.end());
        std::printf ("  %-34s %7.3f %% of a core (rounds %.3f .. %.3f)\n", g.name, 100.0 * median (g.shares),
                     100.0 * sorted.front(), 100.0 * sorted.back());
    }

    // What a short block costs beyond its frames at the long block's rate per frame, in µs, the median over rounds.
    double extraPerShortBlockUs (const Group& shortBlocks, const Group& longBlocks)
    {
        std::vector<double> r;
        for (size_t i = 0; i < shortBlocks.shares.size(); ++i)
            r.push_back ((shortBlocks.shares[i] - longBlocks.shares[i]) * shortBlocks.block() / shortBlocks.rate * 1e6);
        return median (r);
    }
}

int main (int argc, char** argv)
{
    const auto settings = parse (argc, argv);
    const juce::ScopedJuceInitialiser_GUI juceRuntime; // VST3 hosting runs on a message thread
    const auto noise = whiteNoise (1 << 20);

    const auto runs = [&settings] (const char* part) { return settings.part == "all" || settings.part == part; };

    if (runs ("warm"))
    {
        Group murkDefault { "MURKMOOR, knobs default", 48000.0, {}, {} };
        Group murkFull { "MURKMOOR, knobs 100", 48000.0, {}, {} };
        Group hall { "Dragonfly Hall Reverb", 48000.0, {}, {} };
        murkDefault.sides.push_back (std::make_unique<Side> (settings.plugin, 48000.0, false));
        murkFull.sides.push_back (std::make_unique<Side> (settings.plugin, 48000.0, true));
        hall.sides.push_back (std::make_unique<Side> (settings.hall, 48000.0, false));
        Group baseDefault { "baseline, knobs default", 48000.0, {}, {} };
        std::vector<Group*> groups { &murkDefault, &murkFull, &hall };
        const bool ab = settings.baseline != juce::File();
        if (ab)
        {
            baseDefault.sides.push_back (std::make_unique<Side> (settings.baseline, 48000.0, false));
            groups.push_back (&baseDefault);
        }

        interleave (groups, settings.rounds, settings.seconds, noise);

        std::printf ("Warm, one instance each, 48 kHz stereo, block 512, %d shuffled rounds of %.1f s (median round):\n",
                     settings.rounds, settings.seconds);
        printShare (murkDefault);
        printShare (murkFull);
        printShare (hall);
        std::printf ("  MURKMOOR knobs default / hall     %7.3f x\n", medianRatio (murkDefault, hall));
        std::printf ("  MURKMOOR knobs 100 / hall         %7.3f x\n", medianRatio (murkFull, hall));
        if (ab)
        {
            printShare (baseDefault);
            std::printf ("  baseline knobs default / hall     %7.3f x\n", medianRatio (baseDefault, hall));
            std::printf ("  this build / baseline, default    %7.3f x\n", medianRatio (murkDefault, baseDefault));
        }
    }

    if (runs ("cold"))
    {
        const bool ab = settings.baseline != juce::File();
        Group at192 { "MURKMOOR 192 kHz, knobs default", 192000.0, {}, {} };
        Group at48 { "MURKMOOR 48 kHz, knobs default", 48000.0, {}, {} };
        Group base192 { "baseline 192 kHz, knobs default", 192000.0, {}, {} };
        Group base48 { "baseline 48 kHz, knobs default", 48000.0, {}, {} };
        for (int i = 0; i < settings.instances; ++i)
        {
            at192.sides.push_back (std::make_unique<Side> (settings.plugin, 192000.0, false));
            at48.sides.push_back (std::make_unique<Side> (settings.plugin, 48000.0, false));
            if (ab)
            {
                base192.sides.push_back (std::make_unique<Side> (settings.baseline, 192000.0, false));
                base48.sides.push_back (std::make_unique<Side> (settings.baseline, 48000.0, false));
            }
        }
        std::vector<Group*> groups { &at192, &at48 };
        if (ab)
            groups.insert (groups.end(), { &base192, &base48 });
        // Each instance hears an eighth of the warm run's audio per round: the same total time.
        interleave (groups, settings.rounds, settings.seconds / 8.0, noise);

        std::printf ("Cold caches, %d instances each fed a block of 512 in turn, stereo (median round, per instance):\n",
                     settings.instances);
        printShare (at192);
        printShare (at48);
        std::printf ("  192 kHz / 48 kHz per second of audio %7.3f x\n", medianRatio (at192, at48));
        if (ab)
        {
            printShare (base192);
            printShare (base48);
            std::printf ("  baseline 192 kHz / 48 kHz            %7.3f x\n", medianRatio (base192, base48));
            std::printf ("  this build / baseline, 192 kHz       %7.3f x\n", medianRatio (at192, base192));
            std::printf ("  this build / baseline, 48 kHz        %7.3f x\n", medianRatio (at48, base48));
            std::printf ("  this build / baseline, 192 / 48      %7.3f x\n", medianRatioOfRatios (at192, at48, base192, base48));
        }
    }

    if (runs ("short"))
    {
        Group murkLong { "MURKMOOR, block 512", 48000.0, {}, {} };
        Group murkShort { "MURKMOOR, block 32", 48000.0, {}, {} };
        Group hallLong { "Dragonfly Hall Reverb, block 512", 48000.0, {}, {} };
        Group hallShort { "Dragonfly Hall Reverb, block 32", 48000.0, {}, {} };
        murkLong.sides.push_back (std::make_unique<Side> (settings.plugin, 48000.0, false));
        murkShort.sides.push_back (std::make_unique<Side> (settings.plugin, 48000.0, false, shortBlockSize));
        hallLong.sides.push_back (std::make_unique<Side> (settings.hall, 48000.0, false));
        hallShort.sides.push_back (std::make_unique<Side> (settings.hall, 48000.0, false, shortBlockSize));
        interleave ({ &murkLong, &murkShort, &hallLong, &hallShort }, settings.rounds, settings.seconds / 2.0, noise);

        std::printf ("Short blocks, one instance each, 48 kHz stereo, knobs default (median round):\n");
        for (const auto* g : { &murkLong, &murkShort, &hallLong, &hallShort })
            printShare (*g);
        std::printf ("  MURKMOOR block 32 / block 512 per frame   %7.3f x, %6.3f us a block beyond its frames\n",
                     medianRatio (murkShort, murkLong), extraPerShortBlockUs (murkShort, murkLong));
        std::printf ("  hall block 32 / block 512 per frame       %7.3f x, %6.3f us a block beyond its frames\n",
                     medianRatio (hallShort, hallLong), extraPerShortBlockUs (hallShort, hallLong));
    }
    return 0;
}
