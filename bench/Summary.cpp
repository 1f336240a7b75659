// Collects every run the console reporter prints and, at the end, prints the
// figures as tables with the ratios the targets are stated in, all taken
// from this one run (medians when the run has repetitions).

#include "Summary.h"
#include "BenchSupport.h"
#include "Benchmarks.h"
#include "BlockCost.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench
{
    namespace
    {
        // One benchmark's counters by name. For plain runs each value is the mean so far and
        // `samples` the number of runs in it; for a median `samples` is just 1.
        struct Figures
        {
            std::map<std::string, double> counters;
            int samples = 0;
        };

        // Filled by ReportRuns and read through `find` once the benchmarks are done. Both maps are
        // keyed by the benchmark's name without its iteration suffix, so a median and the mean of
        // the same runs share a key.
        std::map<std::string, Figures> medians, means;

        // A run that stopped early has no figures. Google Benchmark 1.7 says so
        // with `error_occurred`; 1.8 replaced it by `skipped` (an error or a skip).
        template <typename R>
        auto stoppedEarly (const R& run, int) -> decltype (static_cast<bool> (run.skipped))
        {
            return static_cast<bool> (run.skipped);
        }

        // The call passes an int 0, so the overload above is the better match wherever `skipped`
        // exists. Where it doesn't, that overload's return type can't be formed and it drops out,
        // leaving this one, which converts the 0 to long.
        template <typename R>
        bool stoppedEarly (const R& run, long)
        {
            return run.error_occurred;
        }

        // A median wins over a mean whenever the run has both. Null means that the benchmark gave
        // no usable result, for instance because a filter left it out.
        const Figures* find (const std::string& name)
        {
            if (auto m = medians.find (name); m != medians.end())
                return &m->second;
            if (auto m = means.find (name); m != means.end())
                return &m->second;
            return nullptr;
        }

        // Returns `missing` both when the benchmark has no figures and when it lacks this counter.
        // The default of -1 suits times, counts and ratios, which can't be negative; for figures
        // that can, callers test another counter first and pass 0.
        double counter (const std::string& name, const char* key, double missing = -1.0)
        {
            const auto* f = find (name);
            if (f == nullptr)
                return missing;
            const auto c = f->counters.find (key);
            return c == f->counters.end() ? missing : c->second;
        }

        // The counter is in seconds: 2.5e-7 becomes 250 ns. The missing mark is passed on as -1
        // instead of being scaled with the rest.
        double nsPerFrame (const std::string& name)
        {
            const double seconds = counter (name, "frame_time");
            return seconds < 0.0 ? -1.0 : seconds * 1e9;
        }

        double cpuShare (const std::string& name) { return counter (name, "cpu_share"); }

        std::string cell (const std::string& name)
        {
            const double ns = nsPerFrame (name);
            // A dash keeps the table's columns in place when the benchmark didn't run.
            if (ns < 0.0)
                return "-";
            char text[64];
            std::snprintf (text, sizeof text, "%.1f ns (%.3f %%)", ns, 100.0 * cpuShare (name));
            return text;
        }

        const char* verdict (bool met) { return met ? "met" : "NOT MET"; }

        // The whole chain's figure for one configuration: the interleaved
        // benchmark's median block when it ran, else the chain/ benchmark's.
        double chainNs (int rate, int block, const std::string& knobs, const std::string& input)
        {
            // One interleaved benchmark covers many configurations at a single block size, so the
            // configuration is in the counter's name: 48000, 512, full and noise read the counter
            // `48000/full/noise` of `interleaved/chain/512`.
            const double interleaved = counter ("interleaved/chain/" + std::to_string (block),
                                                (std::to_string (rate) + "/" + knobs + "/" + input).c_str());
            if (interleaved > 0.0)
                return interleaved;
            return nsPerFrame ("chain/" + std::to_string (rate) + "/" + std::to_string (block) + "/" + knobs + "/" + input);
        }

        std::string chainCell (int rate, int block, const std::string& knobs, const std::string& input)
        {
            const double ns = chainNs (rate, block, knobs, input);
            if (ns <= 0.0)
                return "-";
            char text[64];
            // The share is worked out from the time, since the interleaved figures are plain
            // nanoseconds: 100 ns a frame at 48000 frames a second is 0.0048 of real time, printed
            // as 0.480 %.
            std::snprintf (text, sizeof text, "%.1f ns (%.3f %%)", ns, 100.0 * ns * 1e-9 * rate);
            return text;
        }
    }

    // The library calls this repeatedly as results come in, so the maps are added to here and
    // nothing is printed from them until printSummary.
    void SummaryReporter::ReportRuns (const std::vector<Run>& reports)
    {
        // The base class still prints its usual console lines; without this call the override
        // would silence them.
        ConsoleReporter::ReportRuns (reports);
        for (const auto& run : reports)
        {
            // Leaving these runs out keeps their empty figures from pulling a mean down or
            // standing in for a median.
            if (stoppedEarly (run, 0))
                continue;
            // Without the "/iterations:1" that fixed iteration counts add to the name.
            auto name = run.run_name.str();
            // Cuts from the suffix to the end of the name, so `memory/prepare/48000/iterations:1`
            // is stored as `memory/prepare/48000`, the name the tables ask for.
            if (const auto suffix = name.find ("/iterations:"); suffix != std::string::npos)
                name.erase (suffix);
            if (run.run_type == Run::RT_Aggregate)
            {
                // With repetitions the library also reports other aggregates, such as the mean and
                // the standard deviation, under the same run name; letting them through would
                // overwrite the median.
                if (run.aggregate_name != "median")
                    continue;
                auto& f = medians[name];
                for (const auto& [key, c] : run.counters)
                    f.counters[key] = c.value;
                f.samples = 1;
            }
            else
            {
                auto& f = means[name];
                // A running mean. Values of 10, 20 and 60 give 10, then 15, then 30. A counter
                // seen for the first time starts from the 0 that the map creates.
                for (const auto& [key, c] : run.counters)
                    f.counters[key] = (f.counters[key] * f.samples + c.value) / (f.samples + 1);
                // Raised only after the loop, so that every counter of this run is weighted by the
                // same number of earlier runs.
                ++f.samples;
            }
        }
    }

    // Must run after the benchmarks have been reported. Sections without figures are mostly left
    // out, so a filtered run prints a shorter summary. `profile` may be null, which drops the
    // whole floor section and its target.
    void printSummary (const FloorProfile* profile)
    {
        std::printf ("\n==== MURKMOOR figures (CPU time per stereo frame, and as a share of real time) ====\n");

        const char* stages[] = { "layers", "fuzz", "grain", "tape_age", "space_mix", "limiter", "block_copy" };
        std::printf ("\nStages alone, 48 kHz, block 512 (each includes copying its input into the block):\n");
        std::printf ("| stage | stereo, knobs 100 | stereo, default | mono, knobs 100 | mono, default |\n|---|---|---|---|---|\n");
        for (const char* s : stages)
        {
            const std::string base = std::string ("stage/") + s;
            // The plain copy has no knob settings in its benchmark names, so it fills one cell per
            // layout and leaves the default columns empty.
            if (std::string (s) == "block_copy")
                std::printf ("| %s | %s | | %s | |\n", s, cell (base + "/stereo").c_str(), cell (base + "/mono").c_str());
            else
                std::printf ("| %s | %s | %s | %s | %s |\n", s, cell (base + "/stereo/full").c_str(), cell (base + "/stereo/default").c_str(),
                             cell (base + "/mono/full").c_str(), cell (base + "/mono/default").c_str());
        }

        // These lists build the names looked up for the chain tables, the memory table and the
        // target families. The counts written into the target texts, 16 and 24, depend on their
        // lengths.
        const int rates[] = { 44100, 48000, 96000, 192000 };
        const int blocks[] = { 32, 128, 512, 2048 };
        // The order is relied on below, where `silenceFamily[k]` is labelled with `knobSets[k]`.
        const char* knobSets[] = { "default", "full", "zero" };
        for (const char* knobs : knobSets)
            for (const char* input : { "noise", "silence" })
            {
                // Joined, not printf'd: GCC 14 warns that these %s arguments may be null.
                std::fputs (("\nWhole processBlock, stereo, knobs " + std::string (knobs) + ", on " + input
                             + " (median block of the interleaved runs):\n")
                                .c_str(),
                            stdout);
                std::printf ("| rate | block 32 | block 128 | block 512 | block 2048 |\n|---|---|---|---|---|\n");
                for (int rate : rates)
                {
                    std::printf ("| %d |", rate);
                    for (int block : blocks)
                        std::printf (" %s |", chainCell (rate, block, knobs, input).c_str());
                    std::printf ("\n");
                }
            }

        // The overhead: chain blocks fitted, each pass from its two block sizes.
        double worstOverhead = -1.0;
        std::string worstOverheadKnobs;
        // Fits only when every block size in `sizes` has a figure, since a fit over fewer points
        // would not be comparable with the others. Otherwise both values are -1, and callers test
        // the per-frame one.
        auto fitOf = [] (const std::string& name, const auto& sizes) {
            std::vector<blockCost::Point> points;
            for (int block : sizes)
                if (const double ns = counter (name, std::to_string (block).c_str()); ns > 0.0)
                    points.push_back ({ block, ns });
            return points.size() == sizes.size() ? blockCost::fit (points) : blockCost::Fit { -1.0, -1.0 };
        };
        // Either knob setting is enough to print the heading; a row whose sizes are incomplete is
        // then skipped on its own.
        if (counter ("overhead/chain/48000/default", "512") > 0.0 || counter ("overhead/chain/48000/full", "512") > 0.0)
        {
            std::printf ("\nPer-block overhead, 48 kHz stereo, on noise: ns per stereo frame at each block size (the sizes\n"
                         "taking turns round by round), and the fit per frame + overhead ÷ block:\n| knobs |");
            for (int block : blockCost::chainBlocks)
                std::printf (" block %d |", block);
            std::printf (" per frame | overhead | block 32 − 32 × block 2048 | block 32 ÷ block 512 |\n|---|");
            // One separator per block size and four for the derived columns; the one for the knobs
            // column was printed with the header. A column added to the header needs one more
            // here.
            for (size_t i = 0; i < blockCost::chainBlocks.size() + 4; ++i)
                std::printf ("---|");
            std::printf ("\n");
            for (const char* knobs : { "default", "full" })
            {
                const auto name = std::string ("overhead/chain/48000/") + knobs;
                const auto fit = fitOf (name, blockCost::chainBlocks);
                if (fit.perFrameNs < 0.0)
                    continue;
                std::printf ("| %s |", knobs);
                for (int block : blockCost::chainBlocks)
                    std::printf (" %.1f ns |", counter (name, std::to_string (block).c_str()));
                // These three sizes have to be among `chainBlocks`; a size that wasn't measured
                // would come back as -1 and spoil the two columns worked out from them.
                const double at32 = counter (name, "32"), at512 = counter (name, "512"), at2048 = counter (name, "2048");
                // The third figure is a check on the fit that uses two sizes only. At 115 ns a
                // frame in blocks of 32 and 105 ns in blocks of 2048, a short block costs 32 × 10
                // = 320 ns extra, printed as 0.320 µs. Under the fitted model this comes to 63/64
                // of the overhead.
                std::printf (" %.1f ns | %.3f µs | %.3f µs | %.3f |\n", fit.perFrameNs, fit.overheadNs * 1e-3, 32.0 * (at32 - at2048) * 1e-3,
                             at32 / at512);
                // Kept for the target row at the end. If no row is printed, the value stays at -1
                // and that target is left out.
                if (fit.overheadNs > worstOverhead)
                {
                    worstOverhead = fit.overheadNs;
                    worstOverheadKnobs = knobs;
                }
            }
        }
        // One measured pass is enough for the table to appear; passes without figures show dashes
        // in it.
        bool anyPass = false;
        for (const char* stage : stageNames)
            for (const char* knobs : { "/default", "/full" })
                anyPass = anyPass || counter (std::string ("overhead/stage/") + stage + knobs, "512") > 0.0;
        if (anyPass)
        {
            std::printf ("\nWhere the overhead sits: each pass's cost per block, from its ns per stereo frame at blocks of 8 and 512:\n");
            std::printf ("| pass | default: block 8 | block 512 | per block | full: block 8 | block 512 | per block |\n|---|---|---|---|---|---|---|\n");
            // Index 0 is default and 1 is full, matching `k` below. A pass shown with dashes adds
            // nothing, so the sum covers only the passes that were measured.
            double passSum[2] = { 0.0, 0.0 };
            for (const char* stage : stageNames)
            {
                std::printf ("| %s |", stage);
                for (int k = 0; k < 2; ++k)
                {
                    const auto name = std::string ("overhead/stage/") + stage + "/" + (k == 0 ? "default" : "full");
                    // Two sizes settle the two unknowns of per frame + overhead ÷ block. For
                    // example, 106.3 ns at 8 and 100.0 ns at 512 differ by 6.3 ns, and dividing by
                    // 1/8 − 1/512 gives an overhead of 51.2 ns.
                    const auto fit = fitOf (name, blockCost::stageBlocks);
                    if (fit.perFrameNs < 0.0)
                    {
                        std::printf (" - | - | - |");
                        continue;
                    }
                    passSum[k] += fit.overheadNs;
                    std::printf (" %.1f ns | %.1f ns | %.0f ns |", counter (name, "8"), counter (name, "512"), fit.overheadNs);
                }
                std::printf ("\n");
            }
            std::printf ("| all passes | | | %.0f ns | | | %.0f ns |\n", passSum[0], passSum[1]);
            std::printf ("| processBlock |");
            for (int k = 0; k < 2; ++k)
            {
                const auto name = std::string ("overhead/chain/48000/") + (k == 0 ? "default" : "full");
                // Fitted over the two stage sizes, not over all the chain's sizes as in the table
                // above, so that this row can be compared with the sum of the passes.
                const auto fit = fitOf (name, blockCost::stageBlocks);
                if (fit.perFrameNs < 0.0)
                    std::printf (" - | - | - |");
                else
                    std::printf (" %.1f ns | %.1f ns | %.0f ns |", counter (name, "8"), counter (name, "512"), fit.overheadNs);
            }
            std::printf ("\n(processBlock less all passes: the block frame's own share (the channel rule, the bypass ring, the\n"
                         "non-finite scan, the knobs, the tempo and the controls), and what the passes timed apart here, each on\n"
                         "its captured input with its controls set every block, differ from the chain's; `overhead/passes`\n"
                         "times the passes alone and together in one way.)\n");
        }

        if (const double block = counter ("overhead/probe/8", "block"); block > 0.0)
        {
            std::printf ("\nWhat a block of 8 (%.0f ns) adds to a probe run after it: the probe's cost beside the chain, less the\n"
                         "bare chain's and less its own alone, in ns a block (each control runs its probe's instructions\n"
                         "without its load):\n| probe | alone | added beside the chain |\n|---|---|---|\n",
                         block);
            // These names must match the probe table in the benchmark. The code probes exist only
            // on x86-64, so elsewhere their rows drop out. The `_alone` time decides whether a row
            // appears, because the added cost can itself be negative.
            for (const char* probe : { "straight_code_16k", "straight_code_32k", "looped_code_32k", "jumps_to_new_lines", "jumps_four_a_line",
                                       "data_32k", "data_hot" })
                if (const double alone = counter ("overhead/probe/8", (std::string (probe) + "_alone").c_str()); alone > 0.0)
                    std::printf ("| %s | %.0f ns | %.0f ns |\n", probe, alone, counter ("overhead/probe/8", probe, 0.0));
        }

        // The figure for blocks of 8 decides whether this table is printed at all; the row for 512
        // is then checked separately.
        if (counter ("overhead/overlap/8", "ratio") > 0.0)
        {
            std::printf ("\nTwo processors' passes, one chain after the other or stage by stage side by side: ns a block of one\n"
                         "processor, and stage by stage ÷ chain after chain (median of the rounds):\n| block | chain after chain | stage by "
                         "stage | ratio |\n|---|---|---|---|\n");
            for (const char* block : { "8", "512" })
            {
                const auto name = std::string ("overhead/overlap/") + block;
                // A ratio below 1 means that the interleaved order was faster. It is the median of
                // each round's own ratio, so it need not equal the quotient of the two medians
                // beside it.
                if (counter (name, "ratio") > 0.0)
                    std::printf ("| %s | %.0f ns | %.0f ns | %.3f |\n", block, counter (name, "chain_after_chain"), counter (name, "stage_by_stage"),
                                 counter (name, "ratio"));
            }
        }

        if (counter ("overhead/passes", "LFGTO_frame") > 0.0)
        {
            std::printf ("\nSets of the chain's passes (Layers, fuzz, grain, tape, the output stage), without the block frame: ns a\n"
                         "stereo frame at block 512, and what a block of 8 costs beyond 8 such frames:\n| passes | per frame | "
                         "block of 8 beyond its frames |\n|---|---|---|\n");
            // Summed for comparison with the `LFGTO` row: if the passes cost a short block only
            // what each costs alone, the two come out close.
            double singles = 0.0;
            // The letters must stand in chain order, as the benchmark joins them; `FL` would find
            // nothing.
            for (const char* set : { "L", "F", "G", "T", "O", "LFGTO", "FGTO", "LGTO", "LFTO", "LFGO", "LFGT" })
            {
                const double frame = counter ("overhead/passes", (std::string (set) + "_frame").c_str());
                if (frame <= 0.0)
                    continue;
                // Stored by the benchmark as 8 × (time at 8 − time at 512): 120 and 100 ns a frame
                // give 160 ns. Noise can make it negative, so its presence is judged by the
                // `_frame` counter above.
                const double beyond = counter ("overhead/passes", set, 0.0);
                // Only the sets of a single pass enter the sum; the larger sets would count the
                // same passes again.
                if (std::string (set).size() == 1)
                    singles += beyond;
                std::printf ("| %s | %.1f ns | %.0f ns |\n", set, frame, beyond);
            }
            std::printf ("| the five alone, summed | | %.0f ns |\n", singles);
        }

        // Serves as a label only. The ratio itself comes from the interleaved pair below, whose
        // two sides are measured in turn.
        const std::string chainAtFloor = "chain/48000/512/full/noise";
        // Stays at -1 without a profile or without the interleaved pair, and the floor target is
        // then not printed.
        double floorRatio = -1.0;
        if (profile != nullptr)
        {
            std::printf ("\nFloor: C library calls per stereo frame at 48 kHz, block 512, all knobs 100, on noise (%lld frames counted):\n",
                         profile->frames);
            std::printf ("| pass | sinf | tanhf |\n|---|---|---|\n");
            for (const auto& s : profile->stages)
                std::printf ("| %s | %.3f | %.3f |\n", s.name.c_str(), s.sinfPerFrame, s.tanhfPerFrame);
            std::printf ("| processBlock | %.3f | %.3f |\n", profile->sinfPerFrame, profile->tanhfPerFrame);
            std::printf ("\n| floor part | per stereo frame |\n|---|---|\n");
            std::printf ("| sinf calls | %s |\n| tanhf calls | %s |\n| 4 ordered 48-tap dot products | %s |\n| all of it: the floor | %s |\n",
                         cell ("floor/48000/512/sinf_only").c_str(), cell ("floor/48000/512/tanhf_only").c_str(),
                         cell ("floor/48000/512/dot_products_only").c_str(), cell ("floor/48000/512").c_str());
            const std::string pair = "interleaved/floor/48000/512";
            floorRatio = counter (pair, "ratio");
            if (floorRatio > 0.0)
                std::printf ("\nInterleaved block by block: %s %.1f ns, the floor %.1f ns per stereo frame.\n",
                             chainAtFloor.c_str(), counter (pair, "chain"), counter (pair, "floor"));
        }

        std::printf ("\nMemory:\n| rate | prepareToPlay allocates | stage buffers | ratio | allocations |\n|---|---|---|---|---|\n");
        // The largest ratio over the rates that ran; -1 means that none did.
        double worstMemory = -1.0;
        for (int rate : rates)
        {
            const auto name = "memory/prepare/" + std::to_string (rate);
            const double bytes = counter (name, "bytes_allocated"), buffers = counter (name, "buffer_bytes");
            if (bytes < 0.0)
                continue;
            const double ratio = counter (name, "ratio");
            worstMemory = std::max (worstMemory, ratio);
            std::printf ("| %d | %.0f B | %.0f B | %.4f | %.0f |\n", rate, bytes, buffers, ratio, counter (name, "allocations"));
        }
        const double again = counter ("memory/prepare_again/48000", "bytes_allocated");
        // Zero is a real result here, so the test is for -1, the missing mark; a test for more
        // than 0 would hide a preparation that allocates nothing.
        if (again >= 0.0)
            std::printf ("A second preparation at 48 kHz allocates %.0f B in %.0f allocations.\n", again,
                         counter ("memory/prepare_again/48000", "allocations"));
        const double processAllocations = counter ("memory/process_block", "allocations");
        if (processAllocations >= 0.0)
            std::printf ("processBlock: %.0f allocations in %.0f blocks (2 layouts, 4 rates, 3 knob settings, 6 block sizes).\n",
                         processAllocations, counter ("memory/process_block", "blocks"));

        // Targets, as ratios of this run's figures: the worst of each family,
        // and its median, since ratios of equal work scatter around 1 by the
        // machine's noise.
        struct Family
        {
            // Each ratio comes first in its pair, so the default comparison orders by ratio and
            // falls back on the name only for equal ratios.
            std::vector<std::pair<double, std::string>> ratios;
            void add (double a, double b, const std::string& name)
            {
                // Keeps out missing figures, which are negative, and a zero divisor.
                if (a > 0.0 && b > 0.0)
                    ratios.emplace_back (a / b, name);
            }
            std::pair<double, std::string> worst() const
            {
                // The empty case is handled first because max_element would return the end
                // iterator, which must not be read. Callers take the -1 as a sign to print no row.
                return ratios.empty() ? std::pair<double, std::string> { -1.0, "" } : *std::max_element (ratios.begin(), ratios.end());
            }
            double median() const
            {
                // Sorts a copy, so the family itself keeps the order in which its ratios were
                // added.
                auto sorted = ratios;
                std::sort (sorted.begin(), sorted.end());
                // For an even count this is the upper of the two middle values: with 16 ratios,
                // index 8, the ninth smallest.
                return sorted.empty() ? -1.0 : sorted[sorted.size() / 2].first;
            }
        };
        // From the pair/ benchmarks, whose two sides run block by block.
        Family silenceFamily[3], zeroFamily[2], rateFamily;
        // A pair that didn't run is left out of its family, so worst and median cover only what
        // was measured. The ratio is scaled by `factor` and passed with a divisor of 1.
        auto addPair = [] (Family& family, const std::string& name, double factor) {
            const double ratio = counter (name, "ratio");
            if (ratio > 0.0)
                family.add (ratio * factor, 1.0, name);
        };
        for (int rate : rates)
            for (int block : blocks)
            {
                // Rate and block in the order the pair names use: 48000 and 512 lead to
                // `pair/silence_vs_noise/48000/512/full`.
                const auto tail = std::to_string (rate) + "/" + std::to_string (block);
                for (int k = 0; k < 3; ++k)
                    addPair (silenceFamily[k], "pair/silence_vs_noise/" + tail + "/" + knobSets[k], 1.0);
                for (int i = 0; i < 2; ++i)
                    addPair (zeroFamily[i], "pair/zero_vs_full/" + tail + (i == 0 ? "/noise" : "/silence"), 1.0);
            }
        for (int block : blocks)
            for (const char* knobs : knobSets)
                for (const char* input : { "noise", "silence" })
                    // Per second of audio: four times the frames at 192 kHz.
                    addPair (rateFamily, "pair/192000_vs_48000/" + std::to_string (block) + "/" + knobs + "/" + input, 4.0);

        std::printf ("\nTargets (ratios within this run; worst of each family, and its median):\n| target | worst | median | |\n|---|---|---|---|\n");
        // Each target row appears only if its figures exist, so a missing row means not measured,
        // not failed.
        if (floorRatio > 0.0)
            std::printf ("| %s ÷ floor ≤ 1.6 | %.3f | | %s |\n", chainAtFloor.c_str(), floorRatio, verdict (floorRatio <= 1.6));
        for (int k = 0; k < 3; ++k)
        {
            const auto w = silenceFamily[k].worst();
            if (w.first > 0.0)
                std::printf ("| silence ÷ noise ≤ 1.05, knobs %s, 16 rates and blocks (worst %s) | %.3f | %.3f | %s |\n", knobSets[k],
                             w.second.c_str(), w.first, silenceFamily[k].median(), verdict (w.first <= 1.05));
        }
        for (int i = 0; i < 2; ++i)
        {
            const auto w = zeroFamily[i].worst();
            // The comparison is strict, unlike in the other ratio targets: a worst ratio of
            // exactly 1 is reported as not met.
            if (w.first > 0.0)
                std::printf ("| knobs 0 ÷ knobs 100 < 1 on %s, 16 rates and blocks (worst %s) | %.3f | %.3f | %s |\n", i == 0 ? "noise" : "silence",
                             w.second.c_str(), w.first, zeroFamily[i].median(), verdict (w.first < 1.0));
        }
        // The ratios already carry the factor of 4, so the limit of 4.2 leaves 5 % per frame: a
        // pair measured at 1.03 counts as 4.12 and passes.
        if (const auto w = rateFamily.worst(); w.first > 0.0)
            std::printf ("| 192 kHz ÷ 48 kHz per second of audio ≤ 4.2, 24 blocks, knobs and inputs (worst %s) | %.3f | %.3f | %s |\n",
                         w.second.c_str(), w.first, rateFamily.median(), verdict (w.first <= 4.2));
        // The overhead is held in nanoseconds, so the limit of 0.3 µs is tested as 300 and only
        // the printed value is scaled.
        if (worstOverhead > -1.0)
            std::printf ("| per-block overhead ≤ 0.3 µs, 48 kHz stereo, fitted over blocks of 8 to 2048 (worst: knobs %s) | %.3f µs | | %s |\n",
                         worstOverheadKnobs.c_str(), worstOverhead * 1e-3, verdict (worstOverhead <= 300.0));
        if (worstMemory > 0.0)
            std::printf ("| prepareToPlay bytes ÷ stage buffers ≤ 1.1, worst rate | %.4f | | %s |\n", worstMemory, verdict (worstMemory <= 1.1));
        // Comparing a double exactly with 0 works here because the counter comes from a whole
        // number, and a mean of such counts is 0 only if every run counted none.
        if (processAllocations >= 0.0)
            std::printf ("| processBlock allocations = 0 | %.0f | | %s |\n", processAllocations, verdict (processAllocations == 0.0));
    }
}
