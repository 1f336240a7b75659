// The built MURKMOOR.lv2 as LV2 hosts see it: lilv's own tools list and
// describe it, and a host on lilv renders through it, sets its knobs with
// patch:Set, bypasses it through its enabled port and saves and restores its
// state. Its output is compared bit for bit with the VST3 bundle's.

#include "Lv2Rendering.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

using namespace lv2_rendering;

namespace
{
    // Runs a command and returns what it printed; the bundle's folder is the only LV2 path.
    std::string runTool (const std::string& command)
    {
        // LV2_PATH lists folders that contain bundles, not the bundles themselves, so the parent
        // directory goes in.
        const auto folder = juce::File (lv2Bundle).getParentDirectory().getFullPathName().toStdString();
        // The assignment in front of the command holds for that one shell command, so this
        // process's own environment stays as it was. Since stderr is merged into the output, a
        // warning from the tool becomes one more line for the callers to parse.
        const std::string line = "LV2_PATH='" + folder + "' " + command + " 2>&1";
        std::string output;
        if (FILE* pipe = popen (line.c_str(), "r"))
        {
            char chunk[4096];
            // A count of 0 at end of file ends the loop. The chunk has no terminating zero, so it
            // is appended by length.
            while (size_t n = fread (chunk, 1, sizeof (chunk), pipe))
                output.append (chunk, n);
            // pclose waits for the command and returns its status, so it comes after the pipe has
            // been read to the end. EXPECT is used because gtest's ASSERT macros need a function
            // returning void; the text gathered so far is still returned.
            EXPECT_EQ (pclose (pipe), 0) << line << "\n"
                                         << output;
        }
        return output;
    }

    std::string trim (const std::string& s)
    {
        const auto b = s.find_first_not_of (" \t");
        const auto e = s.find_last_not_of (" \t\r");
        // For an empty or blank line b is npos, and substr would throw if it were given that as a
        // start, so this case is answered first.
        return b == std::string::npos ? std::string() : s.substr (b, e - b + 1);
    }

    // lv2info's "Port N:" sections: each field name with its values (a
    // continuation line without a name adds a value to the field above).
    using Fields = std::map<std::string, std::set<std::string>>;

    // Values are held in sets, so the comparisons below do not depend on the order in which the
    // tool prints them. Ports are keyed by the number in their heading.
    struct Lv2Info
    {
        std::map<std::string, std::set<std::string>> plugin; // the fields before the first port
        std::map<int, Fields> ports;
    };

    // Walks the text once with two pieces of state: the section being filled and the last field
    // name seen. A port heading switches the section, a named line switches the field, and a bare
    // value goes to whatever both point at.
    Lv2Info parseLv2Info (const std::string& text)
    {
        Lv2Info info;
        std::istringstream lines (text);
        std::string line, field;
        // Points into the result being built. It stays valid as ports are added, because inserting
        // into a std::map does not move existing entries.
        Fields* current = &info.plugin;
        while (std::getline (lines, line))
        {
            const auto t = trim (line);
            if (t.empty())
                continue;
            if (t.rfind ("Port ", 0) == 0 && t.back() == ':')
            {
                // For "Port 6:" the rest is "6:", and stoi stops at the colon and gives 6.
                current = &info.ports[std::stoi (t.substr (5))];
                // Without this, a bare value right after the heading would be filed in the new
                // port under the previous section's last field.
                field.clear();
                continue;
            }
            // A URI has a colon of its own, so without this check a continuation line would be
            // split into a field named "http" or "urn".
            const bool continuation = t.rfind ("http://", 0) == 0 || t.rfind ("https://", 0) == 0
                || t.rfind ("file://", 0) == 0 || t.rfind ("urn:", 0) == 0;
            const auto colon = t.find (':');
            if (! continuation && colon != std::string::npos)
            {
                field = t.substr (0, colon);
                // A name with nothing after it is remembered but gets no entry until a value
                // follows, so at() throws for a field that never had one.
                if (const auto value = trim (t.substr (colon + 1)); ! value.empty())
                    (*current)[field].insert (value);
            }
            else if (! field.empty())
            {
                (*current)[field].insert (t);
            }
        }
        return info;
    }

    const std::string lv2Core = "http://lv2plug.in/ns/lv2core#";
    const std::string atomNs = "http://lv2plug.in/ns/ext/atom#";
    const std::string groups = "http://lv2plug.in/ns/ext/port-groups#";
}

TEST (Lv2Bundle, LilvsToolsListAndDescribeIt)
{
    std::istringstream listed (runTool (MURKMOOR_LV2LS));
    std::vector<std::string> uris;
    for (std::string line; std::getline (listed, line);)
        if (! trim (line).empty())
            uris.push_back (trim (line));
    // Compares the whole list, so a second plug-in in the folder fails as well as a missing one.
    EXPECT_EQ (uris, std::vector<std::string> { pluginUri });

    const auto info = parseLv2Info (runTool (std::string (MURKMOOR_LV2INFO) + " '" + pluginUri + "'"));
    EXPECT_EQ (info.plugin.at ("Name"), std::set<std::string> { "MURKMOOR" });
    EXPECT_EQ (info.plugin.at ("Author"), std::set<std::string> { "Orvek" });
    EXPECT_EQ (info.plugin.at ("Has latency"), std::set<std::string> { "yes, reported by port 6" });
    EXPECT_EQ (info.plugin.at ("UIs"), std::set<std::string> { pluginUri + ":UI" });
    // Class lines before the first port all land in one set, so this asks for one member instead
    // of comparing the whole.
    EXPECT_TRUE (info.plugin.at ("Class").count ("http://lv2plug.in/ns/extensions/ui#X11UI"));
    EXPECT_EQ (info.plugin.at ("Required Features"),
               (std::set<std::string> { "http://lv2plug.in/ns/ext/urid#map", "http://lv2plug.in/ns/ext/options#options",
                                        "http://lv2plug.in/ns/ext/buf-size#boundedBlockLength" }));

    struct Row
    {
        int index;
        const char* symbol;
        const char* direction;
        std::string kind, designation;
    };
    const Row rows[] = {
        { 0, "audio_in_1", "InputPort", lv2Core + "AudioPort", groups + "left" },
        { 1, "audio_in_2", "InputPort", lv2Core + "AudioPort", groups + "right" },
        { 2, "audio_out_1", "OutputPort", lv2Core + "AudioPort", groups + "left" },
        { 3, "audio_out_2", "OutputPort", lv2Core + "AudioPort", groups + "right" },
        { 4, "in", "InputPort", atomNs + "AtomPort", lv2Core + "control" },
        { 5, "out", "OutputPort", atomNs + "AtomPort", lv2Core + "control" },
        { 6, "latency", "OutputPort", lv2Core + "ControlPort", lv2Core + "latency" },
        { 7, "freeWheeling", "InputPort", lv2Core + "ControlPort", lv2Core + "freeWheeling" },
        { 8, "enabled", "InputPort", lv2Core + "ControlPort", lv2Core + "enabled" },
    };
    // With nine ports here and at() finding each index from 0 to 8 below, no other port can exist.
    ASSERT_EQ (info.ports.size(), std::size (rows));
    for (const auto& row : rows)
    {
        const auto& port = info.ports.at (row.index);
        EXPECT_EQ (port.at ("Symbol"), std::set<std::string> { row.symbol }) << row.index;
        // An exact set: port 0 must be an InputPort and an AudioPort, and one more type would
        // fail.
        EXPECT_EQ (port.at ("Type"), (std::set<std::string> { lv2Core + row.direction, row.kind })) << row.symbol;
        EXPECT_EQ (port.at ("Designation"), std::set<std::string> { row.designation }) << row.symbol;
    }
    EXPECT_TRUE (info.ports.at (6).at ("Properties").count (lv2Core + "reportsLatency"));
    EXPECT_EQ (info.ports.at (8).at ("Default"), std::set<std::string> { "1.000000" });
}

TEST (Lv2Bundle, ItsParametersAreTheFourKnobs)
{
    // lv2info does not print parameters; lilv reads them from the same Turtle.
    murkmoor::lv2::World world (lv2Bundle);
    EXPECT_EQ (world.pluginUris(), std::vector<std::string> { pluginUri });

    std::map<std::string, murkmoor::lv2::ParameterInfo> found;
    for (const auto& p : world.parameters (pluginUri))
        found[p.uri] = p;
    ASSERT_EQ (found.size(), 4u);

    const char* labels[] = { "Bleed", "Fuzz", "Grain", "Age" };
    for (size_t k = 0; k < 4; ++k)
    {
        // Stops before the operator[] below could insert an empty entry for a missing knob.
        ASSERT_EQ (found.count (knobUris[k]), 1u) << knobUris[k];
        const auto& p = found[knobUris[k]];
        EXPECT_EQ (p.label, labels[k]);
        EXPECT_EQ (p.range, atomNs + "Float");
        EXPECT_EQ (p.minimum, 0.0f) << p.label;
        EXPECT_EQ (p.maximum, 100.0f) << p.label;
        EXPECT_EQ (p.defaultValue, defaultKnobs[k]) << p.label;
    }
}

TEST (Lv2Bundle, RefusesToRunWithoutAMaximumBlockLength)
{
    murkmoor::lv2::World world (lv2Bundle);
    std::string error;
    // The two calls differ only in the last argument, so the refusal can be put down to it alone.
    EXPECT_EQ (murkmoor::lv2::Instance::create (world, pluginUri, 48000.0, 512, error, false), nullptr);
    EXPECT_NE (murkmoor::lv2::Instance::create (world, pluginUri, 48000.0, 512, error, true), nullptr) << error;
}

TEST (Lv2Render, EqualsTheVst3BundleBitForBit)
{
    murkmoor::lv2::World world (lv2Bundle);
    const Knobs thirds { 33.3f, 33.3f, 33.3f, 33.3f }, full { 100.0f, 100.0f, 100.0f, 100.0f };
    const Knobs mixed { 0.0f, 70.0f, 100.0f, 33.3f }, zero {};

    struct Case
    {
        const char* what;
        Render render;
    };
    // Move positions are block numbers. With 0.4 s of input, the 128-sample case has 19200 / 128 =
    // 150 blocks, so its last move at 110 is reached; the 333-sample case ends in a short block of
    // 324.
    const Case cases[] = {
        { "defaults", { 48000.0, 512, std::nullopt, std::nullopt, {} } },
        { "every knob at 0", { 44100.0, 256, zero, std::nullopt, {} } },
        { "every knob at 33.3, one-sample blocks", { 96000.0, 1, thirds, std::nullopt, {} } },
        { "every knob at 100, 4096-sample blocks", { 48000.0, 4096, full, std::nullopt, {} } },
        { "mixed knobs at 96 BPM, odd blocks", { 44100.0, 333, mixed, 96.0, {} } },
        { "knob moves and host bypass", { 48000.0, 128, std::nullopt, 140.0, { { 20, mixed, std::nullopt }, { 45, std::nullopt, true }, { 60, full, false }, { 90, zero, std::nullopt }, { 100, thirds, true }, { 110, std::nullopt, false } } } },
        { "an offline bounce", { 48000.0, 1024, mixed, 120.0, {}, true } },
    };

    for (const auto& c : cases)
    {
        const auto input = testInput ((int) (c.render.sampleRate * 0.4), 17);
        // Both latencies start at -1, so a renderer that never fills them in fails the checks
        // below.
        float lv2Latency = -1.0f;
        int vst3Latency = -1;
        const auto lv2 = renderLv2 (world, input, c.render, &lv2Latency);
        const auto vst3 = renderVst3 (input, c.render, &vst3Latency);
        EXPECT_EQ (firstDifference (lv2, vst3), "") << c.what;
        EXPECT_EQ (lv2Latency, 52.0f) << c.what;
        EXPECT_EQ (vst3Latency, 52) << c.what;
    }
}

TEST (Lv2Render, EveryKnobAtZeroIsTheInputLateByTheReportedLatency)
{
    murkmoor::lv2::World world (lv2Bundle);
    auto plugin = createLv2 (world, 48000.0, 512);
    ASSERT_NE (plugin, nullptr);
    setKnobs (*plugin, {});
    runLv2 (*plugin, Channels (2, std::vector<float> (20000)), 512); // past the knobs' ramps
    const int latency = (int) plugin->reportedLatency();

    Channels input (2, std::vector<float> (4096));
    // One impulse per channel, at different places and with different signs, so swapped channels
    // would show. With a latency of 52 they come out at 1052 and 3052, inside the 4096 samples.
    input[0][1000] = 0.75f;
    input[1][3000] = -0.5f;
    const auto output = runLv2 (*plugin, input, 512);
    for (size_t c = 0; c < 2; ++c)
    {
        // The peak is sought by magnitude because the second channel's impulse is negative.
        const auto peak = std::max_element (output[c].begin(), output[c].end(),
                                            [] (float a, float b) { return std::abs (a) < std::abs (b); });
        EXPECT_EQ (peak - output[c].begin(), (c == 0 ? 1000 : 3000) + latency) << "channel " << c;
        EXPECT_EQ (*peak, c == 0 ? 0.75f : -0.5f) << "channel " << c;
    }
    EXPECT_EQ (latency, 52);
}

TEST (Lv2Bypass, EnabledOffPlaysTheInputLateByTheLatency)
{
    // Bypassed from the start with every knob at 100, and switched on and off
    // every few blocks at the defaults: every bypassed block is the input 52
    // samples late, beyond full scale and denormals included.
    murkmoor::lv2::World world (lv2Bundle);
    const auto input = testInput (40 * 256, 5);

    struct Case
    {
        const char* what;
        std::optional<Knobs> knobs;
        // Blocks per stretch, starting with an enabled one; 0 means bypassed throughout. With 2,
        // blocks 0 and 1 are enabled and 2 and 3 are bypassed.
        int period;
    };
    const Case cases[] = { { "always off, knobs at 100", Knobs { 100.0f, 100.0f, 100.0f, 100.0f }, 0 },
                           { "off every other pair of blocks", std::nullopt, 2 } };
    for (const auto& c : cases)
    {
        // A fresh instance for each case, so no knob settings or delayed samples carry over.
        auto plugin = createLv2 (world, 48000.0, 256);
        ASSERT_NE (plugin, nullptr);
        if (c.knobs)
            setKnobs (*plugin, *c.knobs);
        std::vector<Move> moves;
        // One move for each block, always with a bypass value, so the check below can index moves
        // by block and dereference it.
        for (int b = 0; b < 40; ++b)
            moves.push_back ({ b, std::nullopt, c.period == 0 || (b / c.period) % 2 == 1 });
        const auto output = runLv2 (*plugin, input, 256, moves);

        for (size_t ch = 0; ch < 2; ++ch)
            for (size_t i = 0; i < input[ch].size(); ++i)
            {
                const int block = (int) i / 256;
                if (! *moves[(size_t) block].bypassed)
                    continue;
                // The first 52 samples precede any input. In the second case sample 512 opens a
                // bypassed block and expects input 460, from an enabled one, so the delayed input
                // must be kept up while the effect is on.
                const float expected = i < 52 ? 0.0f : input[ch][i - 52];
                // Compares bits, since == would accept -0 for 0. ASSERT ends the test at the first
                // wrong sample instead of reporting thousands.
                ASSERT_EQ (std::memcmp (&output[ch][i], &expected, sizeof (float)), 0)
                    << c.what << ": channel " << ch << ", sample " << i << " is " << output[ch][i] << ", not " << expected;
            }
    }
}
