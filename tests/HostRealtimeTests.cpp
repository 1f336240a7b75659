// The real-time sweep through the built MURKMOOR.vst3, loaded in this process
// through JUCE's VST3 hosting. Every allocation, free and lock during the
// host's processBlock call is counted, and attributed to the plug-in's own
// block functions when one of them is on the call stack: those are found in
// the bundle's symbol table, and the counter walks the stack of every event.
// The plug-in's own share must be zero; the wrapper's and the test host's
// share is reported as a figure (the wrapper takes the processor's callback
// lock once per call, which is the framework's design).

#include "AllocationCounter.h"
#include "HostedPlugin.h"
#include "RealtimeSweep.h"

#include <gtest/gtest.h>

#include <cxxabi.h>
#include <elf.h>
#include <link.h>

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

namespace
{
    const juce::File bundle { MURKMOOR_BUNDLE_PATH };

    struct LoadedObject
    {
        std::string path;
        std::uintptr_t base = 0;
        std::vector<rtcheck::CodeRange> code; // its executable segments
    };

    // The loaded object whose path ends with `suffix`; the empty suffix means
    // the executable itself.
    LoadedObject findLoadedObject (const std::string& suffix)
    {
        struct Search { const std::string* suffix; LoadedObject found; } search { &suffix, {} };
        dl_iterate_phdr (
            [] (dl_phdr_info* info, size_t, void* arg) -> int {
                auto& s = *static_cast<Search*> (arg);
                const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
                const bool match = s.suffix->empty() ? name.empty()
                                                     : name.size() >= s.suffix->size()
                                                           && name.compare (name.size() - s.suffix->size(), s.suffix->size(), *s.suffix) == 0;
                if (! match)
                    return 0;
                s.found.path = s.suffix->empty() ? std::string ("/proc/self/exe") : name;
                s.found.base = (std::uintptr_t) info->dlpi_addr;
                for (int i = 0; i < info->dlpi_phnum; ++i)
                {
                    const auto& segment = info->dlpi_phdr[i];
                    if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0)
                        s.found.code.push_back ({ s.found.base + segment.p_vaddr, s.found.base + segment.p_vaddr + segment.p_memsz });
                }
                return 1;
            },
            &search);
        return search.found;
    }

    struct NamedRange
    {
        std::string name;
        rtcheck::CodeRange range;
    };

    // How a symbol's demangled name is matched: `prefix` also takes the parts
    // a compiler splits off a function (GCC's "[clone .cold]" and the like),
    // `exact` takes the one symbol of that name.
    enum class Match { prefix, exact };

    bool matches (const std::string& name, const std::string& wanted, Match match)
    {
        return match == Match::exact ? name == wanted : name.rfind (wanted, 0) == 0;
    }

    // Functions of a loaded object whose demangled names match one of
    // `names`, read from the file's full symbol table (not just the
    // exported ones: the plug-in keeps its own symbols hidden).
    std::vector<NamedRange> findFunctions (const LoadedObject& object, const std::vector<std::string>& names, Match match = Match::prefix)
    {
        std::vector<NamedRange> found;
        std::ifstream file (object.path, std::ios::binary);
        const std::vector<char> image ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
        if (image.size() < sizeof (Elf64_Ehdr))
            return found;

        const auto* header = reinterpret_cast<const Elf64_Ehdr*> (image.data());
        if (std::memcmp (header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64
            || header->e_shoff + (size_t) header->e_shnum * sizeof (Elf64_Shdr) > image.size())
            return found;

        const auto* sections = reinterpret_cast<const Elf64_Shdr*> (image.data() + header->e_shoff);
        for (int s = 0; s < header->e_shnum; ++s)
        {
            if (sections[s].sh_type != SHT_SYMTAB || sections[s].sh_link >= header->e_shnum)
                continue;
            const auto& strings = sections[sections[s].sh_link];
            const auto* symbols = reinterpret_cast<const Elf64_Sym*> (image.data() + sections[s].sh_offset);
            const size_t count = sections[s].sh_size / sizeof (Elf64_Sym);

            for (size_t i = 0; i < count; ++i)
            {
                const auto& sym = symbols[i];
                if (ELF64_ST_TYPE (sym.st_info) != STT_FUNC || sym.st_size == 0 || sym.st_name >= strings.sh_size)
                    continue;
                const char* mangled = image.data() + strings.sh_offset + sym.st_name;
                int status = 0;
                std::unique_ptr<char, decltype (&std::free)> demangled (abi::__cxa_demangle (mangled, nullptr, nullptr, &status), &std::free);
                const std::string name = status == 0 && demangled != nullptr ? demangled.get() : mangled;
                for (const auto& wanted : names)
                    if (matches (name, wanted, match))
                        found.push_back ({ name, { object.base + sym.st_value, object.base + sym.st_value + sym.st_size } });
            }
        }
        return found;
    }

    const std::vector<std::string> pluginBlockFunctions {
        "MurkmoorAudioProcessor::processBlock(",
        "MurkmoorAudioProcessor::processBlockBypassed(",
        "juce::AudioProcessor::processBlockBypassed(juce::AudioBuffer<float>&",
    };

    // Attribution groups: the plug-in's block functions, and the whole module
    // (the wrapper, JUCE's copy in the plug-in, and those functions).
    constexpr int ours = 0, pluginModule = 1;

    bool setAttributed (const std::vector<NamedRange>& functions, const std::vector<rtcheck::CodeRange>& module = {})
    {
        std::vector<rtcheck::CodeRange> ranges;
        for (const auto& f : functions)
            ranges.push_back ({ f.range.begin, f.range.end, ours });
        for (const auto& r : module)
            ranges.push_back ({ r.begin, r.end, pluginModule });
        return rtcheck::setAttributedCode (ranges.data(), (int) ranges.size());
    }

    // Finds the plug-in's block functions in its loaded module and attributes
    // to them; false if the module or the functions cannot be found.
    bool attributeToLoadedPlugin (std::vector<NamedRange>& functions)
    {
        const auto module = findLoadedObject ("/MURKMOOR.so");
        functions = findFunctions (module, pluginBlockFunctions);
        bool foundProcessBlock = false, foundBypassed = false;
        for (const auto& f : functions)
        {
            foundProcessBlock |= f.name.rfind ("MurkmoorAudioProcessor::processBlock(", 0) == 0;
            foundBypassed |= f.name.find ("::processBlockBypassed(juce::AudioBuffer<float>&") != std::string::npos;
        }
        return foundProcessBlock && foundBypassed && ! module.code.empty() && setAttributed (functions, module.code);
    }

    struct Figures
    {
        rtcheck::Counts total, module, ours;
        int calls = 0;

        void add (const rtcheck::CountingScope& scope)
        {
            total += scope.counts();
            module += scope.attributedCounts (pluginModule);
            ours += scope.attributedCounts (::ours);
            ++calls;
        }

        std::string describePerCall() const
        {
            const auto perCall = [&] (long long n) { return juce::String ((double) n / juce::jmax (1, calls), 2).toStdString(); };
            using Counts = rtcheck::Counts;
            const auto row = [&] (const char* what, long long Counts::*field) {
                return std::string (what) + " " + perCall (total.*field - module.*field) + " host, "
                     + perCall (module.*field - ours.*field) + " wrapper, " + perCall (ours.*field) + " ours";
            };
            return std::to_string (calls) + " calls; per call: " + row ("allocations", &Counts::allocations) + "; "
                 + row ("frees", &Counts::deallocations) + "; " + row ("locks", &Counts::locks) + "; "
                 + row ("futex calls", &Counts::futexCalls);
        }
    };

    std::string describe (const rtcheck::Counts& c)
    {
        std::ostringstream s;
        s << c.allocations << " allocations, " << c.deallocations << " frees, " << c.locks << " locks, "
          << c.futexCalls << " futex calls";
        return s.str();
    }

    void keep (void* p) { asm volatile ("" : : "r"(p) : "memory"); }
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
    asm volatile ("" ::: "memory"); // no tail call: the probe stays on the stack
}

extern "C" __attribute__ ((noinline)) void murkmoorUnattributedProbe (std::mutex& m)
{
    auto* p = new int (2);
    keep (p);
    m.lock();
    m.unlock();
    delete p;
    asm volatile ("" ::: "memory");
}

TEST (HostRealtime, SplitPartsCountAsTheirFunctionOnlyUnderPrefixMatching)
{
    // Symbol names as GCC 14 emits them when it moves a function's unlikely
    // paths into a part of their own.
    const struct { const char* name; const char* wanted; Match match; bool expected; } cases[] {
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

    EXPECT_EQ (total, (rtcheck::Counts { 2, 2, 2, 0 })) << describe (total);
    EXPECT_EQ (attributed, (rtcheck::Counts { 1, 1, 1, 0 })) << describe (attributed);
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
        EXPECT_TRUE (attributeToLoadedPlugin (functions))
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
            violations.push_back (where.describe() + ": " + describe (oursNow) + ", the last in "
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
    EXPECT_TRUE (all.ours.isZero()) << describe (all.ours) << " inside the plug-in's block functions:" << list;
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
    ASSERT_TRUE (attributeToLoadedPlugin (functions));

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
    EXPECT_TRUE (figures.ours.isZero()) << describe (figures.ours);
}
