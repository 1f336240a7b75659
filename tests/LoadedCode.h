#pragma once

// Where a loaded plug-in's machine code lies: its module's executable
// segments, found among the objects loaded in this process, and its own
// functions, found by name in the module file's full symbol table (the
// plug-in keeps its symbols hidden, so the dynamic table does not list them).
// The real-time tests attribute allocations and locks to these ranges.

#include "AllocationCounter.h"

#include <cxxabi.h>
#include <elf.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace loaded_code
{
    struct LoadedObject
    {
        std::string path;
        std::uintptr_t base = 0;
        std::vector<rtcheck::CodeRange> code; // its executable segments
    };

    // The loaded object whose path ends with `suffix`; the empty suffix means
    // the executable itself.
    inline LoadedObject findLoadedObject (const std::string& suffix)
    {
        struct Search
        {
            const std::string* suffix;
            LoadedObject found;
        } search { &suffix, {} };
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
    enum class Match
    {
        prefix,
        exact
    };

    inline bool matches (const std::string& name, const std::string& wanted, Match match)
    {
        return match == Match::exact ? name == wanted : name.rfind (wanted, 0) == 0;
    }

    // Functions of a loaded object whose demangled names match one of
    // `names`, read from the file's full symbol table (not just the
    // exported ones: the plug-in keeps its own symbols hidden).
    inline std::vector<NamedRange> findFunctions (const LoadedObject& object, const std::vector<std::string>& names,
                                                  Match match = Match::prefix)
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

    // Attribution groups: the plug-in's block functions, and its whole module
    // (the format wrapper, JUCE's copy in the plug-in, and those functions).
    constexpr int ours = 0, pluginModule = 1;

    inline bool setAttributed (const std::vector<NamedRange>& functions, const std::vector<rtcheck::CodeRange>& module = {})
    {
        std::vector<rtcheck::CodeRange> ranges;
        for (const auto& f : functions)
            ranges.push_back ({ f.range.begin, f.range.end, ours });
        for (const auto& r : module)
            ranges.push_back ({ r.begin, r.end, pluginModule });
        return rtcheck::setAttributedCode (ranges.data(), (int) ranges.size());
    }

    // Finds the plug-in's block functions in its loaded module (the file
    // name ends with `moduleSuffix`) and attributes to them; false if the
    // module or the functions cannot be found.
    inline bool attributeToLoadedPlugin (const std::string& moduleSuffix, std::vector<NamedRange>& functions)
    {
        const auto module = findLoadedObject (moduleSuffix);
        functions = findFunctions (module, { "MurkmoorAudioProcessor::processBlock(", "MurkmoorAudioProcessor::processBlockBypassed(", "juce::AudioProcessor::processBlockBypassed(juce::AudioBuffer<float>&" });
        bool foundProcessBlock = false, foundBypassed = false;
        for (const auto& f : functions)
        {
            foundProcessBlock |= f.name.rfind ("MurkmoorAudioProcessor::processBlock(", 0) == 0;
            foundBypassed |= f.name.find ("::processBlockBypassed(juce::AudioBuffer<float>&") != std::string::npos;
        }
        return foundProcessBlock && foundBypassed && ! module.code.empty() && setAttributed (functions, module.code);
    }

    // Counts of many calls, split into the host's share, the wrapper's and ours.
    struct Figures
    {
        rtcheck::Counts total, module, ours;
        int calls = 0;

        void add (const rtcheck::CountingScope& scope)
        {
            total += scope.counts();
            module += scope.attributedCounts (pluginModule);
            ours += scope.attributedCounts (loaded_code::ours);
            ++calls;
        }

        std::string describePerCall() const
        {
            const auto perCall = [&] (long long n) {
                char text[32];
                std::snprintf (text, sizeof text, "%.2f", (double) n / (calls > 0 ? calls : 1));
                return std::string (text);
            };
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
}
