// murkmoor-render end to end: the built program runs as a child process on
// small files written here, hosting the built MURKMOOR.vst3, and its output
// files are read back.

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace
{
    constexpr int reportedLatency = 52;

    juce::int64 tailSamples (double rate) { return (juce::int64) std::ceil (0.6 * rate - 1.0e-6); }

    struct ToolRun
    {
        int status = -1;
        juce::String out, err;
    };

    // The program, started in `folder` with stdout and stderr going to files in `logs`.
    class Child
    {
    public:
        Child (const juce::StringArray& arguments, const juce::File& folder, const juce::File& logsFolder)
            : logs (logsFolder)
        {
            const auto program = juce::String (MURKMOOR_RENDER_PATH);
            std::vector<std::string> strings { program.toStdString() };
            for (const auto& a : arguments)
                strings.push_back (a.toStdString());
            std::vector<char*> argv;
            for (auto& s : strings)
                argv.push_back (s.data());
            argv.push_back (nullptr);

            const auto outPath = logs.getChildFile ("stdout").getFullPathName().toStdString();
            const auto errPath = logs.getChildFile ("stderr").getFullPathName().toStdString();

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_addchdir_np (&actions, folder.getFullPathName().toRawUTF8());
            posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            started = posix_spawn (&pid, program.toRawUTF8(), &actions, nullptr, argv.data(), environ) == 0;
            posix_spawn_file_actions_destroy (&actions);
        }

        void signal (int number) const { kill (pid, number); }

        ToolRun wait()
        {
            ToolRun run;
            if (! started)
                return run;
            int status = 0;
            waitpid (pid, &status, 0);
            run.status = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
            run.out = logs.getChildFile ("stdout").loadFileAsString();
            run.err = logs.getChildFile ("stderr").loadFileAsString();
            return run;
        }

    private:
        juce::File logs;
        pid_t pid = 0;
        bool started = false;
    };

    struct Audio
    {
        juce::AudioBuffer<float> samples;
        double rate = 0.0;
        int bits = 0;
        bool isFloat = false;
    };

    juce::AudioFormatManager& formats()
    {
        static juce::AudioFormatManager manager;
        if (manager.getNumKnownFormats() == 0)
            manager.registerBasicFormats();
        return manager;
    }

    void writeAudio (const juce::File& file, const juce::AudioBuffer<float>& samples, double rate, int bits)
    {
        auto* format = formats().findFormatForFileExtension (file.getFileExtension());
        ASSERT_NE (format, nullptr) << file.getFileName();
        file.deleteFile();
        auto stream = std::make_unique<juce::FileOutputStream> (file);
        ASSERT_TRUE (stream->openedOk());
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format->createWriterFor (stream.get(), rate, (unsigned int) samples.getNumChannels(), bits, {}, 0));
        ASSERT_NE (writer, nullptr) << file.getFileName();
        stream.release();
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (samples, 0, samples.getNumSamples()));
    }

    std::optional<Audio> readAudio (const juce::File& file)
    {
        std::unique_ptr<juce::AudioFormatReader> reader (formats().createReaderFor (file));
        if (reader == nullptr)
            return std::nullopt;
        Audio audio;
        audio.rate = reader->sampleRate;
        audio.bits = (int) reader->bitsPerSample;
        audio.isFloat = reader->usesFloatingPointData;
        audio.samples.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&audio.samples, 0, (int) reader->lengthInSamples, 0, true, true);
        return audio;
    }

    juce::AudioBuffer<float> noise (int channels, int length, int seed, float level = 0.5f)
    {
        juce::Random random (seed);
        juce::AudioBuffer<float> buffer (channels, length);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < length; ++i)
                buffer.setSample (c, i, level * (random.nextFloat() * 2.0f - 1.0f));
        return buffer;
    }

    // The shift `a` with output[i] == input[i + a] for every sample both hold,
    // if there is one: 0 when the output starts exactly where the input does.
    std::optional<int> findAdvance (const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output, int inputChannel)
    {
        for (int a = -64; a <= 64; ++a)
        {
            bool same = true;
            for (int c = 0; c < output.getNumChannels() && same; ++c)
                for (int i = juce::jmax (0, -a); i < input.getNumSamples() && i + a < input.getNumSamples() && same; ++i)
                    same = juce::exactlyEqual (output.getSample (c, i), input.getSample (juce::jmin (c, inputChannel), i + a));
            if (same)
                return a;
        }
        return std::nullopt;
    }

    bool identical (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
            return false;
        for (int c = 0; c < a.getNumChannels(); ++c)
            if (std::memcmp (a.getReadPointer (c), b.getReadPointer (c), sizeof (float) * (size_t) a.getNumSamples()) != 0)
                return false;
        return true;
    }

    // First sample index at which two renders of equal size differ, or -1.
    int firstDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        int first = -1;
        for (int c = 0; c < a.getNumChannels(); ++c)
            for (int i = 0; i < a.getNumSamples(); ++i)
                if (! juce::exactlyEqual (a.getSample (c, i), b.getSample (c, i)))
                {
                    if (first < 0 || i < first)
                        first = i;
                    break;
                }
        return first;
    }

    const juce::StringArray allKnobsZero { "--bleed", "0", "--fuzz", "0", "--grain", "0", "--age", "0" };

    class RenderTool : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            root = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("murkmoor-render-test", "");
            ASSERT_TRUE (root.createDirectory());
            work = root.getChildFile ("work");
            logs = root.getChildFile ("logs");
            ASSERT_TRUE (work.createDirectory());
            ASSERT_TRUE (logs.createDirectory());
        }

        void TearDown() override { root.deleteRecursively(); }

        ToolRun render (const juce::StringArray& arguments) { return Child (arguments, work, logs).wait(); }

        // Renders `arguments` into `name` in the work folder and reads it back.
        Audio renderToFile (juce::StringArray arguments, const juce::String& name)
        {
            arguments.add (name);
            const auto run = render (arguments);
            EXPECT_EQ (run.status, 0) << run.err;
            auto audio = readAudio (work.getChildFile (name));
            EXPECT_TRUE (audio.has_value()) << name;
            return audio ? std::move (*audio) : Audio {};
        }

        std::set<juce::String> filesInWork() const
        {
            std::set<juce::String> names;
            for (const auto& f : work.findChildFiles (juce::File::findFilesAndDirectories, true, "*", juce::File::FollowSymlinks::no))
                names.insert (f.getRelativePathFrom (work));
            return names;
        }

        juce::File root, work, logs;
    };
}

TEST_F (RenderTool, OutputIsTheInputFollowedByTheTailAtAllKnobsZero)
{
    struct Case
    {
        const char* file;
        int channels, bits;
        double rate;
        juce::StringArray extra;
        int outChannels, outBits;
    };
    const Case cases[] = {
        { "stereo24.wav", 2, 24, 48000.0, {}, 2, 24 },
        { "stereo16.wav", 2, 16, 44100.0, {}, 2, 24 },
        { "stereofloat.wav", 2, 32, 48000.0, { "--float" }, 2, 32 },
        { "mono16.wav", 1, 16, 48000.0, {}, 2, 24 },
        { "mono24.wav", 1, 24, 96000.0, { "--mono", "--float" }, 1, 32 },
        { "stereo16.aiff", 2, 16, 48000.0, {}, 2, 24 },
        { "mono24.aiff", 1, 24, 44100.0, { "--mono" }, 1, 24 },
        { "stereo24.flac", 2, 24, 48000.0, {}, 2, 24 },
        { "mono16.flac", 1, 16, 48000.0, { "--mono" }, 1, 24 },
    };

    int seed = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file);
        const int length = (int) (0.5 * c.rate);
        // Loud noise: above half scale a conversion by 2^31 - 1 instead of 2^23 is a step off.
        // Inputs in a subfolder: the default output lands in the current folder.
        const auto source = work.getChildFile ("sources").getChildFile (c.file);
        source.getParentDirectory().createDirectory();
        writeAudio (source, noise (c.channels, length, seed++, 0.95f), c.rate, c.bits);
        const auto input = readAudio (source);
        ASSERT_TRUE (input.has_value());

        auto arguments = allKnobsZero;
        arguments.addArray (c.extra);
        arguments.add ("sources/" + juce::String (c.file));
        const auto run = render (arguments);
        ASSERT_EQ (run.status, 0) << run.err;
        EXPECT_EQ (run.err, "") << "no progress bar when stderr is not a terminal";

        const auto outputFile = work.getChildFile (source.getFileNameWithoutExtension() + "-murkmoor.wav");
        auto output = readAudio (outputFile);
        ASSERT_TRUE (output.has_value()) << outputFile.getFullPathName();
        EXPECT_EQ (output->rate, c.rate);
        EXPECT_EQ (output->samples.getNumChannels(), c.outChannels);
        EXPECT_EQ (output->bits, c.outBits);
        EXPECT_EQ (output->isFloat, c.outBits == 32);
        ASSERT_EQ (output->samples.getNumSamples(), length + tailSamples (c.rate));

        // The chain's delay is all the output may differ by: after it, only silence.
        juce::AudioBuffer<float> head (output->samples.getArrayOfWritePointers(), output->samples.getNumChannels(), length);
        // At all knobs 0 the chain is a pure delay of its reported latency, which the
        // renderer removes: sample for sample the input, then silence.
        const auto advance = findAdvance (input->samples, head, c.channels - 1);
        ASSERT_TRUE (advance.has_value()) << "the output is not the input at any shift";
        EXPECT_EQ (*advance, 0) << "the output runs " << (*advance > 0 ? "early" : "late") << " by " << std::abs (*advance) << " samples";
        for (int ch = 0; ch < output->samples.getNumChannels(); ++ch)
            EXPECT_EQ (output->samples.getMagnitude (ch, length, (int) tailSamples (c.rate)), 0.0f);

        outputFile.deleteFile();
    }
}

TEST_F (RenderTool, ExplicitOutputNameAndSummaryLine)
{
    writeAudio (work.getChildFile ("in.wav"), noise (2, 12000, 7), 48000.0, 24);
    const auto run = render ({ "--block", "256", "in.wav", "rendered.wav" });
    ASSERT_EQ (run.status, 0) << run.err;

    EXPECT_TRUE (work.getChildFile ("rendered.wav").existsAsFile());
    EXPECT_EQ (filesInWork(), (std::set<juce::String> { "in.wav", "rendered.wav" }));

    const auto lines = juce::StringArray::fromLines (run.out.trimEnd());
    ASSERT_EQ (lines.size(), 1) << run.out;
    for (const char* part : { "in.wav", "rendered.wav", "0.85 s", "48000 Hz", "stereo", "peak ", "RMS ", "dBFS", "block 256", "real time" })
        EXPECT_TRUE (lines[0].contains (part)) << part << " in: " << lines[0];
}

TEST_F (RenderTool, DemoWritesTheAudioAndItsPicture)
{
    const auto run = render ({});
    ASSERT_EQ (run.status, 0) << run.err;
    EXPECT_TRUE (run.out.contains ("murkmoor-demo.wav")) << run.out;
    EXPECT_TRUE (run.out.contains ("murkmoor-demo.png")) << run.out;
    EXPECT_EQ (filesInWork(), (std::set<juce::String> { "murkmoor-demo.png", "murkmoor-demo.wav" }));

    const auto demo = readAudio (work.getChildFile ("murkmoor-demo.wav"));
    ASSERT_TRUE (demo.has_value());
    EXPECT_EQ (demo->rate, 48000.0);
    EXPECT_EQ (demo->samples.getNumChannels(), 2);
    EXPECT_EQ (demo->samples.getNumSamples(), 8 * 48000 + tailSamples (48000.0));
    EXPECT_GT (demo->samples.getRMSLevel (0, 0, 8 * 48000), 0.01f);

    const auto picture = juce::ImageFileFormat::loadFrom (work.getChildFile ("murkmoor-demo.png"));
    ASSERT_TRUE (picture.isValid());
    EXPECT_EQ (picture.getWidth(), 1200);
    EXPECT_GT (picture.getHeight(), 400);
}

TEST_F (RenderTool, PlotOfAFileDecodes)
{
    writeAudio (work.getChildFile ("in.wav"), noise (1, 24000, 3), 44100.0, 16);
    const auto run = render ({ "in.wav", "--plot", "pictures.png" });
    ASSERT_EQ (run.status, 0) << run.err;
    EXPECT_TRUE (juce::ImageFileFormat::loadFrom (work.getChildFile ("pictures.png")).isValid());
    EXPECT_EQ (filesInWork(), (std::set<juce::String> { "in.wav", "in-murkmoor.wav", "pictures.png" }));
}

TEST_F (RenderTool, HelpPrintsUsage)
{
    const auto run = render ({ "--help" });
    EXPECT_EQ (run.status, 0);
    EXPECT_TRUE (run.out.startsWith ("usage: murkmoor-render")) << run.out;
    for (const char* option : { "--bleed", "--fuzz", "--grain", "--age", "--bpm", "--block", "--automate", "--float",
                                "--mono", "--plot", "--plugin", "--quiet" })
        EXPECT_TRUE (run.out.contains (option)) << option;
    EXPECT_TRUE (filesInWork().empty());
}

// Each setting against a render that differs only in it.
struct SettingCase
{
    const char* name;
    juce::StringArray base, changed;
};

void PrintTo (const SettingCase& setting, std::ostream* os) { *os << setting.name; }

class RenderToolSetting : public RenderTool, public ::testing::WithParamInterface<SettingCase>
{
};

TEST_P (RenderToolSetting, ChangesTheResult)
{
    writeAudio (work.getChildFile ("noise.wav"), noise (2, 24000, 11, 0.8f), 48000.0, 24);

    auto base = GetParam().base;
    auto changed = GetParam().changed;
    base.add ("noise.wav");
    changed.add ("noise.wav");
    const auto a = renderToFile (base, "a.wav");
    const auto b = renderToFile (changed, "b.wav");
    ASSERT_EQ (a.samples.getNumSamples(), b.samples.getNumSamples());

    EXPECT_FALSE (identical (a.samples, b.samples)) << GetParam().name << " left the output as it was";
}

INSTANTIATE_TEST_SUITE_P (
    Knobs, RenderToolSetting,
    ::testing::Values (
        SettingCase { "bleed", allKnobsZero, { "--bleed", "0", "--fuzz", "0", "--grain", "0", "--age", "0", "--bleed", "100" } },
        SettingCase { "fuzz", allKnobsZero, { "--bleed", "0", "--fuzz", "0", "--grain", "0", "--age", "0", "--fuzz", "100" } },
        SettingCase { "grain", allKnobsZero, { "--bleed", "0", "--fuzz", "0", "--grain", "0", "--age", "0", "--grain", "100" } },
        SettingCase { "age", allKnobsZero, { "--bleed", "0", "--fuzz", "0", "--grain", "0", "--age", "0", "--age", "100" } },
        SettingCase { "defaults", allKnobsZero, {} },
        SettingCase { "tempo", { "--bleed", "0", "--fuzz", "0", "--age", "0", "--grain", "100", "--bpm", "60" },
                      { "--bleed", "0", "--fuzz", "0", "--age", "0", "--grain", "100", "--bpm", "180" } }),
    [] (const ::testing::TestParamInfo<SettingCase>& param) { return std::string (param.param.name); });

TEST_F (RenderTool, AutomationTakesEffectFromTheFirstBlockAtOrAfterItsTime)
{
    const double rate = 48000.0;
    writeAudio (work.getChildFile ("noise.wav"), noise (2, 24000, 5, 0.8f), rate, 24);
    work.getChildFile ("moves.txt").replaceWithText ("# every knob up at 0.2 s\n"
                                                     "\n"
                                                     "0.2 bleed 100\n"
                                                     "0.2  fuzz\t100   # tabs and spaces\n"
                                                     "0.2 GRAIN 100\n"
                                                     "0.2 age 100\n");

    struct Case { int block; int firstAffectedBlockStart; };
    // 0.2 s is sample 9600: inside a block of 512 (which starts at 9216), on a boundary for 100.
    const Case cases[] = { { 512, 9728 }, { 100, 9600 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.block);
        const juce::StringArray block { "--block", juce::String (c.block) };
        auto plain = allKnobsZero;
        plain.addArray (block);
        plain.add ("noise.wav");
        auto automated = plain;
        automated.addArray ({ "--automate", "moves.txt" });

        const auto a = renderToFile (plain, "plain.wav");
        const auto b = renderToFile (automated, "automated.wav");
        ASSERT_EQ (a.samples.getNumSamples(), b.samples.getNumSamples());

        // Output sample i left the plug-in in the processed block holding i + latency.
        const int first = firstDifference (a.samples, b.samples);
        EXPECT_GE (first, c.firstAffectedBlockStart - reportedLatency) << "a move acted before its block";
        // Every knob at 100 changes the sound at once (the limiter alone switches on).
        EXPECT_LT (first, c.firstAffectedBlockStart + c.block) << "the moves were not applied";
    }
}

TEST_F (RenderTool, AutomationAtTimeZeroMatchesTheOption)
{
    writeAudio (work.getChildFile ("noise.wav"), noise (2, 12000, 9), 48000.0, 24);
    work.getChildFile ("moves.txt").replaceWithText ("0 fuzz 80\n0 age 10\n");

    const auto viaOptions = renderToFile ({ "--fuzz", "80", "--age", "10", "noise.wav" }, "options.wav");
    const auto viaAutomation = renderToFile ({ "--automate", "moves.txt", "noise.wav" }, "automation.wav");
    EXPECT_TRUE (identical (viaOptions.samples, viaAutomation.samples));
}

TEST_F (RenderTool, RefusesBadRequestsWithOneMessageAndNoFiles)
{
    const auto in = work.getChildFile ("in.wav");
    writeAudio (in, noise (2, 4800, 2), 48000.0, 16);
    writeAudio (work.getChildFile ("mono.wav"), noise (1, 4800, 2), 48000.0, 16);
    writeAudio (work.getChildFile ("three.wav"), noise (3, 4800, 2), 48000.0, 16);
    work.getChildFile ("notes.txt").replaceWithText ("not audio\n");
    {
        const char garbage[] = "RIFF\x30\0\0\0WAVEfmt \x02\0\0\0nonsense where the format should be";
        work.getChildFile ("garbage.wav").replaceWithData (garbage, sizeof (garbage));
    }
    work.getChildFile ("folder.wav").createDirectory();
    {
        juce::MemoryBlock whole;
        in.loadFileAsData (whole);
        work.getChildFile ("cut.wav").replaceWithData (whole.getData(), whole.getSize() / 2);
    }
    work.getChildFile ("badknob.txt").replaceWithText ("# moves\n1.0 fuzz 50\n\n2.0 fizz 10\n");
    work.getChildFile ("badvalue.txt").replaceWithText ("0.5 age 120\n");
    work.getChildFile ("badtime.txt").replaceWithText ("soon age 10\n");
    work.getChildFile ("badfields.txt").replaceWithText ("1.0 age\n");
    const auto fakeBundle = work.getChildFile ("Fake.vst3/Contents/x86_64-linux/Fake.so");
    fakeBundle.getParentDirectory().createDirectory();
    fakeBundle.replaceWithText ("not a shared object");

    struct Case
    {
        juce::StringArray arguments;
        int status;
        std::vector<const char*> message;
    };
    const Case cases[] = {
        // usage
        { { "--frobnicate", "in.wav" }, 2, { "unknown option '--frobnicate'" } },
        { { "in.wav", "--fuzz" }, 2, { "--fuzz needs a value" } },
        { { "--bleed", "--fuzz", "10", "in.wav" }, 2, { "--bleed needs a value" } },
        { { "--plot", "", "in.wav" }, 2, { "--plot needs a value" } },
        { { "--fuzz", "101", "in.wav" }, 2, { "--fuzz", "'101'", "0 to 100" } },
        { { "--age=-1", "in.wav" }, 2, { "--age", "'-1'", "0 to 100" } },
        { { "--grain", "lots", "in.wav" }, 2, { "--grain", "'lots'" } },
        { { "--bleed", "nan", "in.wav" }, 2, { "--bleed", "'nan'" } },
        { { "--block", "0", "in.wav" }, 2, { "--block", "'0'" } },
        { { "--block", "12.5", "in.wav" }, 2, { "--block", "'12.5'" } },
        { { "--bpm", "fast", "in.wav" }, 2, { "--bpm", "'fast'" } },
        { { "--float=yes", "in.wav" }, 2, { "--float takes no value" } },
        { { "--plot", "picture.jpg", "in.wav" }, 2, { "--plot", "picture.jpg", ".png" } },
        { { "in.wav", "out.flac" }, 2, { "out.flac", ".wav" } },
        { { "in.wav", "a.wav", "b.wav" }, 2, { "unexpected argument 'b.wav'" } },
        { { "--mono", "in.wav" }, 2, { "--mono", "in.wav", "stereo" } },
        { { "in.wav", "in.wav" }, 2, { "in.wav", "overwrite the input" } },
        { { "--automate", "badknob.txt", "in.wav" }, 2, { "badknob.txt:4:", "'fizz' is not a knob" } },
        { { "--automate", "badvalue.txt", "in.wav" }, 2, { "badvalue.txt:1:", "'120'" } },
        { { "--automate", "badtime.txt", "in.wav" }, 2, { "badtime.txt:1:", "'soon'" } },
        { { "--automate", "badfields.txt", "in.wav" }, 2, { "badfields.txt:1:", "SECONDS KNOB VALUE" } },
        // runtime
        { { "missing.wav" }, 1, { "missing.wav", "no such file" } },
        { { "folder.wav" }, 1, { "folder.wav", "is a folder" } },
        { { "notes.txt" }, 1, { "notes.txt", "not a WAV, AIFF or FLAC file" } },
        { { "garbage.wav" }, 1, { "garbage.wav", "not a valid WAV file" } },
        { { "cut.wav" }, 1, { "cut.wav", "damaged", "truncated" } },
        { { "three.wav" }, 1, { "three.wav", "3 channels" } },
        { { "--automate", "nomoves.txt", "in.wav" }, 1, { "nomoves.txt", "no such automation file" } },
        { { "--plugin", "Nowhere.vst3", "in.wav" }, 1, { "cannot load the plug-in", "Nowhere.vst3" } },
        { { "--plugin", "Fake.vst3", "in.wav" }, 1, { "cannot load the plug-in", "Fake.vst3" } },
        { { "in.wav", "nofolder/out.wav" }, 1, { "nofolder", "does not exist" } },
        { { "in.wav", "--plot", "nofolder/picture.png" }, 1, { "nofolder", "does not exist" } },
    };

    const auto before = filesInWork();
    const auto inBefore = in.loadFileAsString();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.arguments.joinIntoString (" "));
        const auto run = render (c.arguments);
        EXPECT_EQ (run.status, c.status) << run.err;
        EXPECT_EQ (run.out, "");
        const auto lines = juce::StringArray::fromLines (run.err.trimEnd());
        ASSERT_EQ (lines.size(), 1) << run.err;
        EXPECT_TRUE (lines[0].startsWith ("murkmoor-render: ")) << lines[0];
        for (const char* part : c.message)
            EXPECT_TRUE (lines[0].contains (part)) << "'" << part << "' in: " << lines[0];
        EXPECT_EQ (filesInWork(), before) << "no output, picture or temporary file is left";
    }
    EXPECT_EQ (in.loadFileAsString(), inBefore);
}

TEST_F (RenderTool, InterruptedRenderLeavesNoFiles)
{
    // Long enough (a minute of mono, in small blocks) to be stopped halfway.
    juce::AudioBuffer<float> silence (1, 60 * 48000);
    silence.clear();
    writeAudio (work.getChildFile ("long.wav"), silence, 48000.0, 16);
    const auto before = filesInWork();

    Child child ({ "--block", "64", "long.wav", "--plot", "long.png" }, work, logs);

    // The temporary output appears once rendering has begun.
    const auto deadline = juce::Time::getMillisecondCounter() + 20000;
    bool rendering = false;
    while (! rendering && juce::Time::getMillisecondCounter() < deadline)
    {
        for (const auto& name : filesInWork())
            rendering = rendering || name.contains ("_temp");
        if (! rendering)
            juce::Thread::sleep (5);
    }
    child.signal (SIGTERM);
    const auto run = child.wait();

    if (run.status == 0)
        GTEST_SKIP() << "the render finished before the signal arrived";
    ASSERT_TRUE (rendering);
    EXPECT_EQ (run.status, 128 + SIGTERM);
    EXPECT_TRUE (run.err.contains ("interrupted")) << run.err;
    EXPECT_EQ (filesInWork(), before);
}
