// The floor: per stereo frame, only the work that no implementation of the
// chain's arithmetic can skip. That is the C library's sinf and tanhf, called
// as often as the chain calls them at 48 kHz, block 512, all knobs at 100 on
// the benchmarks' noise (per-block scans included, spread over the block), on
// the arguments the chain passed in that run, plus the fuzz stage's four
// ordered 48-tap dot products (interpolator and decimator, two channels).
// Nothing serialises the calls: their results go to independent accumulators,
// and the dot products of different frames run side by side.

#include "BenchSupport.h"
#include "Benchmarks.h"
#include "MathCallCounter.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace bench
{
    namespace
    {
        // The profile run covers 400 * 512 = 204800 frames, about 4.3 seconds at 48 kHz. The
        // per-frame call counts are averages over that run.
        constexpr double profileRate = 48000.0;
        constexpr int profileBlock = 512;
        constexpr int profileBlocks = 400;
        // Upper limit of 65536 arguments per function, which also bounds the text the child sends
        // through the pipe.
        constexpr int keptArguments = 1 << 16;

        // Entry points of the preloaded counting library. The decltypes only borrow the declared
        // types, so the executable needs no link to the library. The pointers may be called only
        // after find() has returned true.
        struct Counter
        {
            decltype (&murkmoorMathCounterStart) start = nullptr;
            decltype (&murkmoorMathCounterStop) stop = nullptr;
            decltype (&murkmoorMathCounterSinfArguments) sinfArguments = nullptr;
            decltype (&murkmoorMathCounterTanhfArguments) tanhfArguments = nullptr;

            bool find()
            {
                // RTLD_DEFAULT searches the objects loaded into the process, preloaded ones
                // included. A missing symbol gives null, and one missing symbol is enough for
                // find() to fail.
                start = reinterpret_cast<decltype (start)> (dlsym (RTLD_DEFAULT, "murkmoorMathCounterStart"));
                stop = reinterpret_cast<decltype (stop)> (dlsym (RTLD_DEFAULT, "murkmoorMathCounterStop"));
                sinfArguments = reinterpret_cast<decltype (sinfArguments)> (dlsym (RTLD_DEFAULT, "murkmoorMathCounterSinfArguments"));
                tanhfArguments = reinterpret_cast<decltype (tanhfArguments)> (dlsym (RTLD_DEFAULT, "murkmoorMathCounterTanhfArguments"));
                return start != nullptr && stop != nullptr && sinfArguments != nullptr && tanhfArguments != nullptr;
            }
        };

        // Every `step`-th of the `count` kept values, in call order.
        std::vector<float> spread (const float* values, int count, int wanted)
        {
            // Thins the values out evenly instead of taking the first ones, so the result spans
            // the whole recording. With count 1048576 and wanted 65536 the step is 16; with 10 and
            // 4 it is 2.5 and picks indices 0, 2, 5 and 7. If count is no larger than wanted,
            // every value is kept.
            std::vector<float> kept;
            if (count <= 0)
                return kept;
            const double step = count > wanted ? (double) count / wanted : 1.0;
            for (double i = 0.0; (int) i < count && (int) kept.size() < wanted; i += step)
                kept.push_back (values[(int) i]);
            return kept;
        }
    }

    // Counts calls in this process and writes the result to standard output as labelled lines,
    // which measureFloorProfile parses. Labels and field order must therefore change in both
    // places together. Returns false before printing anything if the counter library is not
    // loaded.
    bool printFloorProfile()
    {
        Counter counter;
        if (! counter.find())
            return false;

        const int frames = profileBlock * profileBlocks;
        const Knobs knobs = Knobs::full();

        // The whole block frame, as the host calls it.
        MurkmoorAudioProcessor p;
        // Settling comes before counter.start, so the calls made while the processor settles do
        // not enter the totals.
        prepareSettled (p, Layout::stereo, profileRate, knobs);
        juce::AudioBuffer<float> buffer (2, profileBlock);
        juce::MidiBuffer midi;
        NoiseSource source;
        counter.start (1 << 20); // the arguments of the first million calls of each function
        for (int b = 0; b < profileBlocks; ++b)
        {
            source.fill (buffer, 2, profileBlock);
            p.processBlock (buffer, midi);
        }
        const auto total = counter.stop();

        // The arguments are copied into vectors before the stage loop starts the counter again, so
        // nothing below depends on the counter's own arrays staying as they are.
        int numSin = 0, numTanh = 0;
        const float* sinArgs = counter.sinfArguments (&numSin);
        const float* tanhArgs = counter.tanhfArguments (&numTanh);
        const auto keptSin = spread (sinArgs, numSin, keptArguments);
        const auto keptTanh = spread (tanhArgs, numTanh, keptArguments);

        std::printf ("frames %d\n", frames);
        std::printf ("total %.6f %.6f\n", (double) total.sinfCalls / frames, (double) total.tanhfCalls / frames);

        // The same settings pass by pass, on a processor of its own.
        MurkmoorAudioProcessor q;
        prepareSettled (q, Layout::stereo, profileRate, knobs);
        // The order must match the cases of the switch below, since s indexes both the names and
        // the counts.
        const char* names[] = { "layers", "fuzz", "grain", "tape_age", "space_mix", "limiter" };
        MurkmoorMathCounts perStage[6] {};
        NoiseSource stageSource;
        // The passes are called directly here, so flushing of denormals is set for the whole loop
        // instead of being left to a caller.
        juce::ScopedNoDenormals noDenormals;
        for (int b = 0; b < profileBlocks; ++b)
        {
            stageSource.fill (buffer, 2, profileBlock);
            for (int s = 0; s < 6; ++s)
            {
                // Zero asks for no arguments, only counts. The sums below rely on each start
                // beginning again from zero; a counter that ran on would add earlier passes
                // repeatedly.
                counter.start (0);
                switch (s)
                {
                    // The passes share one buffer and run in sequence, so each one sees the signal
                    // its predecessors left. Reordering them would change the arguments and
                    // possibly the number of calls.
                    case 0: passes::layers (q, buffer, 2, profileBlock, knobs.bleed); break;
                    case 1: passes::fuzz (q, buffer, 2, profileBlock, knobs.fuzz); break;
                    case 2: passes::grain (q, buffer, 2, profileBlock, knobs.grain); break;
                    case 3: passes::tapeAge (q, buffer, 2, profileBlock, knobs.age); break;
                    case 4: passes::spaceAndMix (q, buffer, 2, profileBlock, knobs.bleed, knobs.age); break;
                    default: passes::limiter (q, buffer, 2, profileBlock); break;
                }
                const auto c = counter.stop();
                perStage[s].sinfCalls += c.sinfCalls;
                perStage[s].tanhfCalls += c.tanhfCalls;
            }
        }
        for (int s = 0; s < 6; ++s)
            std::printf ("stage %s %.6f %.6f\n", names[s], (double) perStage[s].sinfCalls / frames, (double) perStage[s].tanhfCalls / frames);

        auto printArguments = [] (const char* label, const std::vector<float>& values) {
            // The number of values comes first, then the values in hexadecimal floating point,
            // which carries each float exactly: 3.0 is printed as 0x1.8p+1 and strtof reads back
            // the same value. The whole list stays on one line because the reader works line by
            // line.
            std::printf ("%s %zu", label, values.size());
            for (float v : values)
                std::printf (" %a", (double) v);
            std::printf ("\n");
        };
        printArguments ("sinf_arguments", keptSin);
        printArguments ("tanhf_arguments", keptTanh);
        return true;
    }

    // Starts the program a second time with the counter preloaded and fills the profile from what
    // it prints. A separate process is needed because LD_PRELOAD takes effect only when a program
    // is loaded. Stages and arguments are appended, so the profile should arrive empty, and it is
    // usable only if the result is true.
    bool measureFloorProfile (const char* programPath, FloorProfile& profile)
    {
        int out[2];
        if (pipe (out) != 0)
            return false;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        // In the child, standard output becomes the write end of the pipe, and the read end, which
        // only the parent uses, is closed.
        posix_spawn_file_actions_adddup2 (&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose (&actions, out[0]);

        // The child runs the library's sinf and tanhf everywhere instead of the
        // vectorised copies, so that the counter sees every call the arithmetic makes.
        std::vector<std::string> environment { std::string ("LD_PRELOAD=") + MURKMOOR_MATH_COUNTER_PATH,
                                               "MURKMOOR_EXACT_MATH=library" };
        // Inherited settings of the two variables are left out, as duplicates would make it
        // unclear which one counts. The lengths 11 and 20 include the equals sign, so a longer
        // name that merely begins the same way is still passed on.
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp (*e, "LD_PRELOAD=", 11) != 0 && std::strncmp (*e, "MURKMOOR_EXACT_MATH=", 20) != 0)
                environment.emplace_back (*e);
        // These pointers lead into the strings of environment, so that vector must not change
        // until the spawn is done. The list has to end with a null pointer.
        std::vector<char*> envp;
        for (auto& e : environment)
            envp.push_back (e.data());
        envp.push_back (nullptr);

        // argv takes pointers to writable characters, hence the std::string copies.
        std::string program = programPath, flag = "--count_math_calls";
        char* argv[] = { program.data(), flag.data(), nullptr };
        pid_t child = 0;
        // Returns an error number instead of setting errno; zero means the child was created.
        // programPath is taken as a path, with no search through PATH.
        const int spawned = posix_spawn (&child, programPath, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy (&actions);
        // The parent has to give up its write end before reading. While it held one open, read
        // would never report the end of the data and the loop below would not finish.
        close (out[1]);
        if (spawned != 0)
        {
            close (out[0]);
            return false;
        }

        std::string text;
        char chunk[65536];
        // Reads to the end before waiting for the child. The argument lists are far larger than a
        // pipe usually holds, so waiting first would leave the child blocked in a write and the
        // parent blocked in waitpid.
        for (ssize_t n; (n = read (out[0], chunk, sizeof chunk)) > 0;)
            text.append (chunk, (size_t) n);
        close (out[0]);
        int status = 0;
        waitpid (child, &status, 0);
        // A child killed by a signal counts as a failure just like one with a nonzero exit code,
        // and its output is then not parsed.
        if (! WIFEXITED (status) || WEXITSTATUS (status) != 0)
            return false;

        std::istringstream lines (text);
        std::string line;
        while (std::getline (lines, line))
        {
            // The first word of a line selects its meaning. Lines with other labels fall through,
            // so additional output from the child does no harm.
            std::istringstream fields (line);
            std::string label;
            fields >> label;
            if (label == "frames")
                fields >> profile.frames;
            else if (label == "total")
                fields >> profile.sinfPerFrame >> profile.tanhfPerFrame;
            else if (label == "stage")
            {
                FloorProfile::Stage s;
                fields >> s.name >> s.sinfPerFrame >> s.tanhfPerFrame;
                profile.stages.push_back (s);
            }
            else if (label == "sinf_arguments" || label == "tanhf_arguments")
            {
                auto& values = label == "sinf_arguments" ? profile.sinfArguments : profile.tanhfArguments;
                size_t count = 0;
                // The count is read only to step past it; the values are taken until the line
                // ends. They go through strtof because stream extraction is not dependable for the
                // hexadecimal form.
                fields >> count;
                std::string v;
                while (fields >> v)
                    values.push_back (std::strtof (v.c_str(), nullptr));
            }
        }
        // Sine arguments are required because they are indexed without a check and also stand in
        // when no tanhf arguments were recorded. An empty tanhf list is therefore acceptable.
        return profile.frames > 0 && ! profile.sinfArguments.empty();
    }

    namespace
    {
        struct DotProducts
        {
            // Output n reads inputs n to n + 47, so the last one, 511, ends at index 558 of the
            // 560 values in a history.
            static constexpr int taps = 48;
            static constexpr int block = profileBlock;
            // Four histories (interpolator and decimator of two channels), each long enough for a block.
            float history[4][block + taps] {};
            float result[4][block] {};

            DotProducts()
            {
                // One run of 4 * 560 = 2240 values is cut into four consecutive histories; the
                // second begins at index 560.
                const auto values = noise (4 * (block + taps), 7);
                for (int k = 0; k < 4; ++k)
                    for (int i = 0; i < block + taps; ++i)
                        history[k][i] = values[(size_t) (k * (block + taps) + i)];
            }

            // Each output is the ordered sum over j = 0 .. 47, as the fuzz shaper forms it.
            void run() noexcept
            {
                const auto& c = FuzzShape2x::oddTaps;
                for (int k = 0; k < 4; ++k)
                {
                    const float* x = history[k];
                    float* y = result[k];
#if defined(__SSE2__)
                    // Sixteen outputs at a time in four accumulators, whose additions overlap.
                    for (int n = 0; n < block; n += 16)
                    {
                        // The vectors run across outputs, not across taps: each lane belongs to
                        // one output and adds its 48 products in order of j. Splitting a single
                        // sum over lanes would change the order of additions and so the rounding.
                        // The block must be a multiple of 16; the last group, at n = 496, loads up
                        // to index 558 and stays inside the history.
                        __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps(), a3 = _mm_setzero_ps();
                        for (int j = 0; j < taps; ++j)
                        {
                            const __m128 tap = _mm_set1_ps (c[(size_t) j]);
                            const float* from = x + n + j;
                            a0 = _mm_add_ps (a0, _mm_mul_ps (tap, _mm_loadu_ps (from)));
                            a1 = _mm_add_ps (a1, _mm_mul_ps (tap, _mm_loadu_ps (from + 4)));
                            a2 = _mm_add_ps (a2, _mm_mul_ps (tap, _mm_loadu_ps (from + 8)));
                            a3 = _mm_add_ps (a3, _mm_mul_ps (tap, _mm_loadu_ps (from + 12)));
                        }
                        _mm_storeu_ps (y + n, a0);
                        _mm_storeu_ps (y + n + 4, a1);
                        _mm_storeu_ps (y + n + 8, a2);
                        _mm_storeu_ps (y + n + 12, a3);
                    }
#else
                    // The same ordered sum, one output at a time, for targets without SSE2.
                    for (int n = 0; n < block; ++n)
                    {
                        float acc = 0.0f;
                        for (int j = 0; j < taps; ++j)
                            acc += c[(size_t) j] * x[n + j];
                        y[n] = acc;
                    }
#endif
                }
            }
        };

        void floorBenchmark (benchmark::State& state, const FloorProfile& profile)
        {
            // Built before the timed loop, so filling the histories is not part of the figure.
            FloorBlock floor (profile);
            juce::ScopedNoDenormals noDenormals;
            for (auto _ : state)
                floor.run();

            const int frames = FloorBlock::frames;
            using benchmark::Counter;
            // Counter means benchmark::Counter here, because the using-declaration hides the
            // struct of that name above. The flags multiply by the iterations, divide by the time
            // and invert, which leaves seconds per frame. If an iteration takes 51.2 microseconds,
            // its 512 frames cost 100 ns each.
            state.counters["frame_time"] = Counter ((double) frames, Counter::kIsIterationInvariantRate | Counter::kInvert);
            // Processing time divided by the duration of the audio. A block of 512 frames lasts
            // 10.67 ms at 48 kHz, so 51.2 microseconds of work is a share of 0.0048.
            state.counters["cpu_share"] = Counter ((double) frames / profileRate, Counter::kIsIterationInvariantRate | Counter::kInvert);
            state.counters["frames"] = (double) frames;
            state.counters["rate"] = profileRate;
            state.counters["sinf_per_frame"] = profile.sinfPerFrame;
            state.counters["tanhf_per_frame"] = profile.tanhfPerFrame;
        }

        // The parts of the floor alone, to show where it goes.
        void floorPartBenchmark (benchmark::State& state, const FloorProfile& profile, int part)
        {
            // Part 0 times the sinf calls, part 1 the tanhf calls and part 2 the dot products,
            // with the same counters as the whole floor so that the figures can be set side by
            // side.
            const int frames = profileBlock;
            const bool sine = part == 0;
            // Calls per block, rounded to the nearest whole number: 2.5 calls per frame become
            // 1280 for 512 frames.
            const auto calls = (int) std::lround ((sine ? profile.sinfPerFrame : profile.tanhfPerFrame) * frames);
            const auto& args = sine || profile.tanhfArguments.empty() ? profile.sinfArguments : profile.tanhfArguments;
            // Kept outside the timed loop so that successive iterations walk on through the
            // recorded arguments instead of repeating the first ones.
            size_t next = 0;
            // Static, so the histories are filled once and shared by later runs of this function.
            static DotProducts dots;

            juce::ScopedNoDenormals noDenormals;
            for (auto _ : state)
            {
                float acc[8] {};
                if (part == 2)
                    dots.run();
                else
                    for (int i = 0; i < calls; ++i)
                    {
                        // The results rotate over eight sums, so an addition depends on the one
                        // eight calls earlier and not on the one just before.
                        acc[i & 7] += sine ? ::sinf (args[next]) : ::tanhf (args[next]);
                        if (++next == args.size())
                            next = 0;
                    }
                benchmark::DoNotOptimize (acc);
                benchmark::DoNotOptimize (dots.result);
                benchmark::ClobberMemory();
            }
            using benchmark::Counter;
            state.counters["frame_time"] = Counter ((double) frames, Counter::kIsIterationInvariantRate | Counter::kInvert);
            state.counters["cpu_share"] = Counter ((double) frames / profileRate, Counter::kIsIterationInvariantRate | Counter::kInvert);
            state.counters["frames"] = (double) frames;
            state.counters["rate"] = profileRate;
        }
    }

    // Defined in this source file, which keeps DotProducts and its intrinsics out of the class
    // declaration.
    struct FloorBlock::Work
    {
        DotProducts dots;
    };

    // Turns the averages per frame into whole numbers of calls per block. The dot products always
    // cover DotProducts::block frames, so FloorBlock::frames must be the same size for the parts
    // to describe one block.
    FloorBlock::FloorBlock (const FloorProfile& p)
        : profile (p),
          sinCalls ((int) std::lround (p.sinfPerFrame * frames)),
          tanhCalls ((int) std::lround (p.tanhfPerFrame * frames)),
          work (std::make_unique<Work>())
    {
    }

    // Defaulted here, after Work is complete, because the unique_ptr needs the full type to delete
    // it.
    FloorBlock::~FloorBlock() = default;

    // Does one block's worth of work. sinNext and tanhNext carry on from the previous call and
    // wrap at the end of their lists, so repeated blocks go through the recorded arguments in
    // turn. The sine list must not be empty when there are calls to make, as the index is used
    // before it is checked.
    void FloorBlock::run() noexcept
    {
        const auto& sinArgs = profile.sinfArguments;
        const auto& tanhArgs = profile.tanhfArguments.empty() ? profile.sinfArguments : profile.tanhfArguments;
        float acc[8] {};
        for (int i = 0; i < sinCalls; ++i)
        {
            acc[i & 7] += ::sinf (sinArgs[sinNext]);
            if (++sinNext == sinArgs.size())
                sinNext = 0;
        }
        for (int i = 0; i < tanhCalls; ++i)
        {
            acc[i & 7] += ::tanhf (tanhArgs[tanhNext]);
            if (++tanhNext == tanhArgs.size())
                tanhNext = 0;
        }
        work->dots.run();
        // The sums and the dot products lead nowhere else, so they are marked as used here;
        // otherwise the compiler could remove the work being measured.
        benchmark::DoNotOptimize (acc);
        benchmark::DoNotOptimize (work->dots.result);
        benchmark::ClobberMemory();
    }

    // The lambdas hold the profile by reference and run only when the benchmarks are executed, so
    // the caller must keep it alive until then.
    void registerFloorBenchmark (const FloorProfile& profile)
    {
        benchmark::RegisterBenchmark ("floor/48000/512", [&profile] (benchmark::State& s) { floorBenchmark (s, profile); });
        benchmark::RegisterBenchmark ("floor/48000/512/sinf_only", [&profile] (benchmark::State& s) { floorPartBenchmark (s, profile, 0); });
        benchmark::RegisterBenchmark ("floor/48000/512/tanhf_only", [&profile] (benchmark::State& s) { floorPartBenchmark (s, profile, 1); });
        benchmark::RegisterBenchmark ("floor/48000/512/dot_products_only", [&profile] (benchmark::State& s) { floorPartBenchmark (s, profile, 2); });
    }
}
