// murkmoor-render end to end: the built program runs as a child process on
// small files written here, hosting the built MURKMOOR.vst3 (or .lv2), and its output
// files are read back.

#include "Picture.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Launches the renderer once per request and judges it from outside, by its exit status, its two
// output streams and the files it leaves behind. A test writes its inputs into a scratch work
// folder, Child starts the program there with the streams captured in a separate logs folder, and
// wait() collects the result. The helpers then read the audio back and compare samples or raw
// bytes. The logs are overwritten by the next child, so a run has to be waited for before another
// starts. The picture tests at the end call the drawing code directly, without a child.
extern char** environ;

namespace
{
    // In samples. The renderer removes this delay from its output, so output sample i was produced
    // while the plug-in processed sample i + 52. The automation test needs the value to translate
    // between the two.
    constexpr int reportedLatency = 52;

    // The expected length of the tail, 0.6 s rounded up to whole samples. The small amount taken
    // off first absorbs floating-point error: a product a hair above 28800 at 48 kHz would
    // otherwise round up to 28801.
    juce::int64 tailSamples (double rate) { return (juce::int64) std::ceil (0.6 * rate - 1.0e-6); }

    struct ToolRun
    {
        // Stays -1 if the program could not be started. Otherwise it is the exit code, or 128 plus
        // the signal number when a signal ended the process.
        int status = -1;
        juce::String out, err;
    };

    // The program, started in `folder` with stdout and stderr going to files in `logs`.
    class Child
    {
    public:
        // Starts the program and returns without waiting, which lets a test signal it while it
        // runs. A failed start is remembered and shows up as status -1 from wait().
        Child (const juce::StringArray& arguments, const juce::File& folder, const juce::File& logsFolder)
            : logs (logsFolder)
        {
            const auto program = juce::String (MURKMOOR_RENDER_PATH);
            // These strings own the characters that argv points to. The list has to be complete
            // before the first pointer is taken, because growing the vector can move the text of
            // short strings, and it has to live until posix_spawn returns.
            std::vector<std::string> strings { program.toStdString() };
            for (const auto& a : arguments)
                strings.push_back (a.toStdString());
            std::vector<char*> argv;
            for (auto& s : strings)
                argv.push_back (s.data());
            // The argument array has no length of its own; the null pointer marks its end.
            argv.push_back (nullptr);

            const auto outPath = logs.getChildFile ("stdout").getFullPathName().toStdString();
            const auto errPath = logs.getChildFile ("stderr").getFullPathName().toStdString();

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            // Changes the folder in the child alone, so relative paths in the arguments resolve
            // there while the test process stays where it is. The log paths are absolute and do
            // not depend on this step.
            posix_spawn_file_actions_addchdir_np (&actions, folder.getFullPathName().toRawUTF8());
            // Truncating matters because successive runs in one test share the two log files: text
            // from an earlier run must not show up in a later one.
            posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // posix_spawn returns 0 on success and an error number otherwise. The child inherits
            // this process's environment.
            started = posix_spawn (&pid, program.toRawUTF8(), &actions, nullptr, argv.data(), environ) == 0;
            posix_spawn_file_actions_destroy (&actions);
        }

        // Meant for a child that is running: after a successful start and before wait() has
        // collected the process.
        void signal (int number) const { kill (pid, number); }

        // Blocks until the child ends, with no time limit, and collects it, so it is called once
        // per child. The logs are read after that, when nothing more can be written to them.
        ToolRun wait()
        {
            ToolRun run;
            if (! started)
                return run;
            int status = 0;
            waitpid (pid, &status, 0);
            // Folds both ways of ending into one number as a shell does: an exit code as it is,
            // death by SIGTERM (15) as 143. A program that exits with 143 by itself gives the same
            // value.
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
        // Tells 32-bit float from 32-bit integer samples, which have the same number of bits.
        bool isFloat = false;
    };

    // One manager for all helpers. The check for known formats registers the basic ones on the
    // first call and keeps later calls from adding them again.
    juce::AudioFormatManager& formats()
    {
        static juce::AudioFormatManager manager;
        if (manager.getNumKnownFormats() == 0)
            manager.registerBasicFormats();
        return manager;
    }

    // Picks the format from the file's extension. A failing ASSERT leaves this helper but not the
    // test that called it, which carries on with the failure recorded.
    void writeAudio (const juce::File& file, const juce::AudioBuffer<float>& samples, double rate, int bits)
    {
        auto* format = formats().findFormatForFileExtension (file.getFileExtension());
        ASSERT_NE (format, nullptr) << file.getFileName();
        // FileOutputStream continues at the end of an existing file, so an old one has to go
        // first.
        file.deleteFile();
        auto stream = std::make_unique<juce::FileOutputStream> (file);
        ASSERT_TRUE (stream->openedOk());
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format->createWriterFor (stream.get(), rate, (unsigned int) samples.getNumChannels(), bits, {}, 0));
        ASSERT_NE (writer, nullptr) << file.getFileName();
        // The writer owns the stream once it has been created, so the unique_ptr gives it up only
        // after the check above. Had creation failed, the stream would still be ours to delete.
        stream.release();
        // The writer completes the file when it is destroyed at the end of this function, so the
        // file is ready to be read once the helper has returned.
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (samples, 0, samples.getNumSamples()));
    }

    // Loads the whole file into memory as floats. The result is empty when no registered format
    // accepts the file, which callers have to check before using it.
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

    // Uniform noise between -level and +level. The seed fixes every sample, so equal arguments
    // give equal buffers, and the channels differ because they draw from one running generator.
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
        // The range is wider than the latency of 52, so a delay that was not removed is found and
        // reported as a number. Such an output has output[i] == input[i - 52], which gives a =
        // -52: negative means late, positive early.
        for (int a = -64; a <= 64; ++a)
        {
            bool same = true;
            // Compares just the samples that exist on both sides, so for a = -52 it begins at i =
            // 52. The output has to be at least as long as the input. With inputChannel 0, the
            // case of a mono input, both output channels are compared with the same input channel.
            for (int c = 0; c < output.getNumChannels() && same; ++c)
                for (int i = juce::jmax (0, -a); i < input.getNumSamples() && i + a < input.getNumSamples() && same; ++i)
                    same = juce::exactlyEqual (output.getSample (c, i), input.getSample (juce::jmin (c, inputChannel), i + a));
            if (same)
                return a;
        }
        return std::nullopt;
    }

    // Bitwise and therefore stricter than ==: zeros of opposite sign count as different, and a NaN
    // equals a NaN with the same bits. Buffers of different size are never identical, but two
    // empty ones are.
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
                    // Keeps the earliest position over all channels: if the left first differs at
                    // sample 9700 and the right at 9650, the result is 9650.
                    if (first < 0 || i < first)
                        first = i;
                    // Later samples of this channel cannot give a smaller index.
                    break;
                }
        return first;
    }

    // A file that cannot be read gives an empty block instead of an error, so a test that depends
    // on the contents has to check for the file separately.
    juce::MemoryBlock bytesOf (const juce::File& file)
    {
        juce::MemoryBlock data;
        file.loadFileAsData (data);
        return data;
    }

    // size is an upper limit: a smaller value writes the beginning of the data, a larger one is
    // cut to what there is.
    void writeBytes (const juce::File& file, const juce::MemoryBlock& data, size_t size)
    {
        ASSERT_TRUE (file.replaceWithData (data.getData(), juce::jmin (size, data.getSize())));
    }

    // Offset of the first occurrence of a 4-byte chunk id, or -1.
    int findId (const juce::MemoryBlock& data, const char* id)
    {
        const auto* bytes = static_cast<const char*> (data.getData());
        // Looks at every byte position and not just at chunk boundaries, so the first match wins
        // even inside other data. Adding 4 to i instead of subtracting it from the size keeps the
        // unsigned comparison right for data shorter than an id. Callers that turn the result into
        // an offset rely on the id being present.
        for (size_t i = 0; i + 4 <= data.getSize(); ++i)
            if (std::memcmp (bytes + i, id, 4) == 0)
                return (int) i;
        return -1;
    }

    // Where a FLAC stream's frames begin: after "fLaC" and its metadata blocks.
    size_t flacFramesStart (const juce::MemoryBlock& data)
    {
        const auto* bytes = static_cast<const unsigned char*> (data.getData());
        size_t position = 4;
        while (position + 4 <= data.getSize())
        {
            // A metadata block starts with one byte whose top bit marks the last block, then a
            // 24-bit big-endian length that excludes these 4 bytes. A first block of 34 bytes thus
            // moves the position from 4 to 4 + 4 + 34 = 42.
            const bool last = (bytes[position] & 0x80) != 0;
            position += 4 + (size_t) ((bytes[position + 1] << 16) | (bytes[position + 2] << 8) | bytes[position + 3]);
            if (last)
                break;
        }
        return position;
    }

    // Maps relative paths to file contents, subfolders included, so that two snapshots can be
    // compared with ==. Folders have no entry here; filesInWork() lists those as well.
    std::map<juce::String, juce::MemoryBlock> contentsOf (const juce::File& folder)
    {
        std::map<juce::String, juce::MemoryBlock> contents;
        for (const auto& f : folder.findChildFiles (juce::File::findFiles, true, "*", juce::File::FollowSymlinks::no))
            contents[f.getRelativePathFrom (folder)] = bytesOf (f);
        return contents;
    }

    // At these settings the output can be compared with the input sample by sample. Tests also put
    // further options after this list and rely on the last value given for a knob being the one
    // that counts.
    const juce::StringArray allKnobsZero { "--bleed", "0", "--fuzz", "0", "--grain", "0", "--age", "0" };

    // Gives each test an empty work folder, in which the program runs, and removes everything
    // afterwards.
    class RenderTool : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // mkdtemp: tests run in parallel processes, and each needs a folder of its own.
            auto pattern = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("murkmoor-render-test.XXXXXX").getFullPathName().toStdString();
            // mkdtemp replaces the X characters inside the string it is given, so the pattern must
            // be writable and the folder's name can be read from it only afterwards.
            ASSERT_NE (::mkdtemp (pattern.data()), nullptr);
            root = juce::File (juce::String::fromUTF8 (pattern.c_str()));
            work = root.getChildFile ("work");
            // Placed beside the work folder and not inside it, so the captured streams do not
            // appear in the lists of files that tests compare.
            logs = root.getChildFile ("logs");
            ASSERT_TRUE (work.createDirectory());
            ASSERT_TRUE (logs.createDirectory());
        }

        void TearDown() override { root.deleteRecursively(); }

        // Starts the program and waits for it in one go. A test that has to act while the program
        // runs uses Child itself.
        ToolRun render (const juce::StringArray& arguments) { return Child (arguments, work, logs).wait(); }

        // Renders `arguments` into `name` in the work folder and reads it back.
        Audio renderToFile (juce::StringArray arguments, const juce::String& name)
        {
            work.getChildFile (name).deleteFile(); // a named output is not replaced unasked
            // The output name goes last, directly after the caller's list, which therefore has to
            // contain the input file already.
            arguments.add (name);
            const auto run = render (arguments);
            // ASSERT works only in functions returning void, so failures are recorded with EXPECT
            // and an empty Audio is returned. The calling test continues with that.
            EXPECT_EQ (run.status, 0) << run.err;
            auto audio = readAudio (work.getChildFile (name));
            EXPECT_TRUE (audio.has_value()) << name;
            return audio ? std::move (*audio) : Audio {};
        }

        std::set<juce::String> filesInWork() const
        {
            std::set<juce::String> names;
            // Includes folders and names that start with a dot. The interrupt test needs the
            // latter, as it looks for the temporary files.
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
    // The output format does not follow the input's: without options it is 24-bit and stereo, even
    // from 16-bit or mono files. --float makes it 32-bit, --mono keeps a mono input at one
    // channel.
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
        // The reference is what the file holds after rounding to its bit depth, not the generated
        // noise. The program can read nothing finer, so this is what its output has to match
        // exactly.
        const auto input = readAudio (source);
        ASSERT_TRUE (input.has_value());

        auto arguments = allKnobsZero;
        arguments.addArray (c.extra);
        arguments.add ("sources/" + juce::String (c.file));
        const auto run = render (arguments);
        ASSERT_EQ (run.status, 0) << run.err;
        EXPECT_EQ (run.err, "") << "no progress bar when stderr is not a terminal";

        // The default name keeps the input's stem, and its extension becomes .wav even for AIFF
        // and FLAC inputs.
        const auto outputFile = work.getChildFile (source.getFileNameWithoutExtension() + "-murkmoor.wav");
        auto output = readAudio (outputFile);
        ASSERT_TRUE (output.has_value()) << outputFile.getFullPathName();
        EXPECT_EQ (output->rate, c.rate);
        EXPECT_EQ (output->samples.getNumChannels(), c.outChannels);
        EXPECT_EQ (output->bits, c.outBits);
        EXPECT_EQ (output->isFloat, c.outBits == 32);
        if (output->isFloat)
        {
            // The standard float header that readers such as sox take without a warning:
            // a fmt chunk with cbSize, and a fact chunk with the frame count.
            const auto bytes = bytesOf (outputFile);
            const auto* header = static_cast<const unsigned char*> (bytes.getData());
            // An id takes 4 bytes and the chunk's size the next 4, so the size is read at +4 and
            // the contents begin at +8. A plain fmt chunk has 16 bytes and cbSize adds 2, hence
            // 18. For stereofloat.wav the fact chunk has to say 24000 + 28800 = 52800 frames.
            const int fmt = findId (bytes, "fmt "), fact = findId (bytes, "fact");
            ASSERT_GT (fmt, 0);
            EXPECT_GE (juce::ByteOrder::littleEndianInt (header + fmt + 4), 18u);
            ASSERT_GT (fact, 0);
            EXPECT_EQ ((juce::int64) juce::ByteOrder::littleEndianInt (header + fact + 8), length + tailSamples (c.rate));
        }
        // Has to hold before the comparison below, whose buffer borrows the first samples of the
        // output without copying them.
        ASSERT_EQ (output->samples.getNumSamples(), length + tailSamples (c.rate));

        // The chain's delay is all the output may differ by: after it, only silence.
        juce::AudioBuffer<float> head (output->samples.getArrayOfWritePointers(), output->samples.getNumChannels(), length);
        // At all knobs 0 the chain is a pure delay of its reported latency, which the
        // renderer removes: sample for sample the input, then silence.
        const auto advance = findAdvance (input->samples, head, c.channels - 1);
        ASSERT_TRUE (advance.has_value()) << "the output is not the input at any shift";
        EXPECT_EQ (*advance, 0) << "the output runs " << (*advance > 0 ? "early" : "late") << " by " << std::abs (*advance) << " samples";
        // Exactly zero, not merely quiet: the tail is still rendered when the chain has nothing
        // left to ring out.
        for (int ch = 0; ch < output->samples.getNumChannels(); ++ch)
            EXPECT_EQ (output->samples.getMagnitude (ch, length, (int) tailSamples (c.rate)), 0.0f);

        // Several cases share a stem, such as stereo24.wav and stereo24.flac, and so write the
        // same default name. Removing the file keeps one case from reading the result of another.
        outputFile.deleteFile();
    }
}

TEST_F (RenderTool, ExplicitOutputNameAndSummaryLine)
{
    writeAudio (work.getChildFile ("in.wav"), noise (2, 12000, 7), 48000.0, 24);
    const auto run = render ({ "--block", "256", "in.wav", "rendered.wav" });
    ASSERT_EQ (run.status, 0) << run.err;

    EXPECT_TRUE (work.getChildFile ("rendered.wav").existsAsFile());
    // Compares the complete listing, so a file under the default name or a leftover temporary file
    // would fail as well.
    EXPECT_EQ (filesInWork(), (std::set<juce::String> { "in.wav", "rendered.wav" }));

    const auto lines = juce::StringArray::fromLines (run.out.trimEnd());
    ASSERT_EQ (lines.size(), 1) << run.out;
    // The duration includes the tail: 12000 samples at 48 kHz are 0.25 s, plus 0.6 s gives 0.85 s.
    // No knob or tempo is passed here, so the values in the line are the defaults.
    for (const char* part : { "in.wav", "rendered.wav", "0.85 s", "48000 Hz", "stereo", "peak ", "RMS ", "dBFS", "0 clipped",
                              "Bleed 50  Fuzz 40  Grain 20  Age 30", "120 BPM", "block 256", "real time", "MURKMOOR.vst3" })
        EXPECT_TRUE (lines[0].contains (part)) << part << " in: " << lines[0];
}

TEST_F (RenderTool, DemoWritesTheAudioAndItsPicture)
{
    // An empty argument list, with no input file at all, is what asks for the demo.
    const auto run = render ({});
    ASSERT_EQ (run.status, 0) << run.err;
    EXPECT_TRUE (run.out.contains ("murkmoor-demo.wav")) << run.out;
    EXPECT_TRUE (run.out.contains ("murkmoor-demo.png")) << run.out;
    EXPECT_EQ (filesInWork(), (std::set<juce::String> { "murkmoor-demo.png", "murkmoor-demo.wav" }));

    const auto demo = readAudio (work.getChildFile ("murkmoor-demo.wav"));
    ASSERT_TRUE (demo.has_value());
    EXPECT_EQ (demo->rate, 48000.0);
    EXPECT_EQ (demo->samples.getNumChannels(), 2);
    // 8 s of material and the tail: 384000 + 28800 = 412800 samples.
    EXPECT_EQ (demo->samples.getNumSamples(), 8 * 48000 + tailSamples (48000.0));
    // Measured over the 8 s before the tail, on the left channel. The limit of 0.01 is -40 dBFS,
    // which a silent or nearly silent demo would miss.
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
    // --plot names the picture alone, so the audio still goes to its default name next to it.
    EXPECT_EQ (filesInWork(), (std::set<juce::String> { "in.wav", "in-murkmoor.wav", "pictures.png" }));
}

TEST_F (RenderTool, HelpPrintsUsage)
{
    const auto run = render ({ "--help" });
    EXPECT_EQ (run.status, 0);
    EXPECT_TRUE (run.out.startsWith ("usage: murkmoor-render")) << run.out;
    for (const char* option : { "--bleed", "--fuzz", "--grain", "--age", "--bpm", "--block", "--automate", "--float",
                                "--mono", "--plot", "--plugin", "--format", "--quiet", "--force", "-o OUTDIR", "-j N", "--version" })
        EXPECT_TRUE (run.out.contains (option)) << option;
    // Every option that takes a number states its range.
    for (const char* range : { "0 to 100", "up to 1000", "1 to 65536", "1 to 1024" })
        EXPECT_TRUE (run.out.contains (range)) << range;
    // Asking for help must not start the demo, although no input file is given.
    EXPECT_TRUE (filesInWork().empty());
}

TEST_F (RenderTool, VersionNamesThePlugInAndItsBundle)
{
    struct Case
    {
        juce::StringArray arguments;
        const char* version;
        const char* bundle;
    };
    // LV2 carries only the last two parts of the version.
    const Case cases[] = { { { "--version" }, "MURKMOOR 1.", "(VST3), bundle /" },
                           { { "--version", "--format", "lv2" }, "MURKMOOR by Orvek (LV2, minor.micro version 0.", "), bundle /" } };
    for (const auto& c : cases)
    {
        const auto run = render (c.arguments);
        ASSERT_EQ (run.status, 0) << run.err;
        const auto lines = juce::StringArray::fromLines (run.out.trimEnd());
        ASSERT_EQ (lines.size(), 2) << run.out;
        EXPECT_TRUE (lines[0].startsWith ("murkmoor-render 1.")) << lines[0];
        EXPECT_TRUE (lines[1].contains (c.version) && lines[1].contains (c.bundle)) << lines[1];
        // The path is whatever follows the last ", bundle ", so the same code serves both wordings
        // of the line. It has to exist as a folder, which a correct-looking text alone would not
        // prove.
        const auto bundle = juce::File (lines[1].fromLastOccurrenceOf (", bundle ", false, false));
        EXPECT_TRUE (bundle.isDirectory()) << lines[1];
        EXPECT_EQ (bundle.getFileName(), c.arguments.contains ("lv2") ? "MURKMOOR.lv2" : "MURKMOOR.vst3");
    }
    EXPECT_TRUE (filesInWork().empty());
}

// Each setting against a render that differs only in it.
struct SettingCase
{
    const char* name;
    // Complete option lists without the input file, which the test appends to both.
    juce::StringArray base, changed;
};

// GoogleTest finds this overload by the argument's type and prints the name in its messages in
// place of the raw bytes of the struct.
void PrintTo (const SettingCase& setting, std::ostream* os) { *os << setting.name; }

class RenderToolSetting : public RenderTool, public ::testing::WithParamInterface<SettingCase>
{
};

TEST_P (RenderToolSetting, ChangesTheResult)
{
    // Both renders read this one file, so a difference between them can come only from the
    // options.
    writeAudio (work.getChildFile ("noise.wav"), noise (2, 24000, 11, 0.8f), 48000.0, 24);

    // Copies, because the parameter is constant and the input name has to be appended.
    auto base = GetParam().base;
    auto changed = GetParam().changed;
    base.add ("noise.wav");
    changed.add ("noise.wav");
    const auto a = renderToFile (base, "a.wav");
    const auto b = renderToFile (changed, "b.wav");
    // No setting may change the length. Without this check a mere difference in size would satisfy
    // the test below.
    ASSERT_EQ (a.samples.getNumSamples(), b.samples.getNumSamples());

    EXPECT_FALSE (identical (a.samples, b.samples)) << GetParam().name << " left the output as it was";
}

// In the knob cases the option at the end overrides the 0 given earlier for the same knob. The
// tempo case keeps Grain at 100 and the other knobs at 0 in both lists, so that 60 against 180 BPM
// is the sole difference. The names must consist of letters and digits, as GoogleTest makes test
// names from them.
INSTANTIATE_TEST_SUITE_P (
    Knobs, RenderToolSetting,
    ::testing::Values (
        SettingCase { "bleed", allKnobsZero, { "--bleed", "0", "--fuzz", "0", "--grain", "0", "--age", "0", "--bleed", "100" } },
        SettingCase { "fuzz", allKnobsZero, { "--bleed", "0", "--fuzz", "0", "--grain", "0", "--age", "0", "--fuzz", "100" } },
        SettingCase { "grain", allKnobsZero, { "--bleed", "0", "--fuzz", "0", "--grain", "0", "--age", "0", "--grain", "100" } },
        SettingCase { "age", allKnobsZero, { "--bleed", "0", "--fuzz", "0", "--grain", "0", "--age", "0", "--age", "100" } },
        SettingCase { "defaults", allKnobsZero, {} },
        SettingCase { "tempo", { "--bleed", "0", "--fuzz", "0", "--age", "0", "--grain", "100", "--bpm", "60" }, { "--bleed", "0", "--fuzz", "0", "--age", "0", "--grain", "100", "--bpm", "180" } }),
    [] (const ::testing::TestParamInfo<SettingCase>& param) { return std::string (param.param.name); });

TEST_F (RenderTool, AutomationTakesEffectFromTheFirstBlockAtOrAfterItsTime)
{
    const double rate = 48000.0;
    writeAudio (work.getChildFile ("noise.wav"), noise (2, 24000, 5, 0.8f), rate, 24);
    // Also exercises the syntax: a comment line, an empty line, tabs and repeated spaces, a
    // comment after a move, and a knob in capitals.
    work.getChildFile ("moves.txt").replaceWithText ("# every knob up at 0.2 s\n"
                                                     "\n"
                                                     "0.2 bleed 100\n"
                                                     "0.2  fuzz\t100   # tabs and spaces\n"
                                                     "0.2 GRAIN 100\n"
                                                     "0.2 age 100\n");

    struct Case
    {
        int block;
        int firstAffectedBlockStart;
    };
    // 0.2 s is sample 9600: inside a block of 512 (which starts at 9216), on a boundary for 100.
    const Case cases[] = { { 512, 9728 }, { 100, 9600 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.block);
        const juce::StringArray block { "--block", juce::String (c.block) };
        auto plain = allKnobsZero;
        plain.addArray (block);
        plain.add ("noise.wav");
        // Copied from the plain list, so the two runs differ in the automation file and nothing
        // else.
        auto automated = plain;
        automated.addArray ({ "--automate", "moves.txt" });

        const auto a = renderToFile (plain, "plain.wav");
        const auto b = renderToFile (automated, "automated.wav");
        ASSERT_EQ (a.samples.getNumSamples(), b.samples.getNumSamples());

        // Output sample i left the plug-in in the processed block holding i + latency.
        const int first = firstDifference (a.samples, b.samples);
        // For blocks of 512 the first difference has to lie from 9728 - 52 = 9676 up to, but not
        // including, 9728 + 512 = 10240. For blocks of 100 the range is 9548 to 9700. If the moves
        // had no effect, first is -1 and already fails here.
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
    // Bit for bit, so the moves have to be in place before the first sample is processed. A knob
    // gliding from its default to the new value at the start would show.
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
        // The fmt chunk claims a size of 2 bytes, too few for a format. The text contains zero
        // bytes, so its length has to come from sizeof; strlen would stop at the first of them.
        const char garbage[] = "RIFF\x30\0\0\0WAVEfmt \x02\0\0\0nonsense where the format should be";
        work.getChildFile ("garbage.wav").replaceWithData (garbage, sizeof (garbage));
    }
    // A folder whose name looks like an audio file, to tell "is a folder" from "no such file".
    work.getChildFile ("folder.wav").createDirectory();
    {
        juce::MemoryBlock whole;
        in.loadFileAsData (whole);
        // The header still announces the full length, but half of the bytes are gone.
        work.getChildFile ("cut.wav").replaceWithData (whole.getData(), whole.getSize() / 2);
    }
    // The bad move is on the fourth line. The comment and the empty line before it have to be
    // counted for the message to give the right number.
    work.getChildFile ("badknob.txt").replaceWithText ("# moves\n1.0 fuzz 50\n\n2.0 fizz 10\n");
    work.getChildFile ("badvalue.txt").replaceWithText ("0.5 age 120\n");
    work.getChildFile ("badtime.txt").replaceWithText ("soon age 10\n");
    work.getChildFile ("badfields.txt").replaceWithText ("1.0 age\n");
    // Has the folder layout of a real bundle, so the program finds something to load and fails at
    // the loading itself. Nowhere.vst3 covers the bundle that is not there.
    const auto fakeBundle = work.getChildFile ("Fake.vst3/Contents/x86_64-linux/Fake.so");
    fakeBundle.getParentDirectory().createDirectory();
    fakeBundle.replaceWithText ("not a shared object");

    struct Case
    {
        juce::StringArray arguments;
        int status;
        // Fragments that all have to appear in the one error line; the wording around them is
        // free.
        std::vector<const char*> message;
    };
    // Status 2 means the request itself is wrong, status 1 that it failed on a file, a folder or
    // the plug-in. Automation falls on both sides: a mistake inside the file is 2, a file that
    // does not exist is 1.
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
        { { "--format", "au", "in.wav" }, 2, { "--format", "'au'", "vst3 or lv2" } },
        { { "--format", "lv2", "--mono", "mono.wav" }, 2, { "--mono", "LV2", "stereo outputs only" } },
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
        { { "--format", "lv2", "--plugin", "Fake.vst3", "in.wav" }, 1, { "cannot load the plug-in", "Fake.vst3", "no LV2 plug-in" } },
        { { "in.wav", "nofolder/out.wav" }, 1, { "nofolder", "does not exist" } },
        { { "in.wav", "--plot", "nofolder/picture.png" }, 1, { "nofolder", "does not exist" } },
    };

    // Taken after all inputs are in place. A single snapshot serves the whole loop because no case
    // may add or remove anything.
    const auto before = filesInWork();
    // The listing would not notice in.wav being overwritten, so its contents are kept for the
    // comparison after the loop.
    const auto inBefore = in.loadFileAsString();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.arguments.joinIntoString (" "));
        const auto run = render (c.arguments);
        EXPECT_EQ (run.status, c.status) << run.err;
        EXPECT_EQ (run.out, "");
        const auto lines = juce::StringArray::fromLines (run.err.trimEnd());
        // A refusal gives one line: no usage text after it and no second message from a later
        // stage.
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

    // SIGHUP is what a closed terminal or SSH session sends.
    for (const int signalNumber : { SIGTERM, SIGINT, SIGHUP })
    {
        SCOPED_TRACE (strsignal (signalNumber));
        // Built directly and not through render(), since the signal has to arrive before anyone
        // waits for the program.
        Child child ({ "--block", "64", "long.wav", "--plot", "long.png" }, work, logs);

        // The temporary output appears once rendering has begun, hidden from "*.wav".
        const auto deadline = juce::Time::getMillisecondCounter() + 20000;
        juce::String temporary;
        // Looks every 5 ms for up to 20 s. If nothing appears, the child is still signalled and
        // waited for below before the test fails, so it is not left running.
        while (temporary.isEmpty() && juce::Time::getMillisecondCounter() < deadline)
        {
            for (const auto& name : filesInWork())
                if (name.endsWith (".tmp"))
                    temporary = name;
            if (temporary.isEmpty())
                juce::Thread::sleep (5);
        }
        child.signal (signalNumber);
        const auto run = child.wait();

        // A run that ended normally says nothing about interruption. GTEST_SKIP leaves the whole
        // test, including the signals not tried yet.
        if (run.status == 0)
            GTEST_SKIP() << "the render finished before the signal arrived";
        ASSERT_TRUE (temporary.isNotEmpty());
        EXPECT_TRUE (temporary.startsWith (".long-murkmoor.wav.") || temporary.startsWith (".long.png.")) << temporary;
        // 143, 130 and 129 for the three signals. wait() gives the same number for a process the
        // signal killed outright, so it takes the message below to show that the program handled
        // the signal itself.
        EXPECT_EQ (run.status, 128 + signalNumber);
        EXPECT_TRUE (run.err.contains ("interrupted")) << run.err;
        EXPECT_EQ (filesInWork(), before);
    }
}

TEST_F (RenderTool, DamagedOrEmptyInputsAreErrorsThatLeaveNoFile)
{
    std::map<juce::String, juce::MemoryBlock> whole;
    for (const char* extension : { "wav", "aiff", "flac" })
    {
        // Kept in root, outside the work folder, so that the good files are not part of the
        // listings compared below.
        const auto file = root.getChildFile (juce::String ("good.") + extension);
        writeAudio (file, noise (2, 24000, 21), 48000.0, 16);
        whole[extension] = bytesOf (file);
    }

    // The first size bytes of a file, or all of it if it is shorter.
    auto cut = [] (const juce::MemoryBlock& data, size_t size) { return juce::MemoryBlock (data.getData(), juce::jmin (size, data.getSize())); };
    // Takes the data by value and inverts every bit in the given range, so each byte there is
    // certain to change while the length stays the same. The part of a range beyond the end is
    // ignored.
    auto smashed = [] (juce::MemoryBlock data, size_t from, size_t count) {
        for (size_t i = from; i < from + count && i < data.getSize(); ++i)
            static_cast<unsigned char*> (data.getData())[i] ^= 0xff;
        return data;
    };
    auto withEmptyData = [] (const juce::MemoryBlock& data) {
        // Keeps what comes before the data chunk and appends a new one that declares 0 bytes. The
        // length 8 is given explicitly because the literal contains zeros: 4 bytes of id and 4 of
        // size.
        auto result = juce::MemoryBlock (data.getData(), (size_t) findId (data, "data"));
        result.append ("data\0\0\0\0", 8);
        return result;
    };
    // A FLAC header that says the stream is empty: STREAMINFO's 36-bit sample count zeroed.
    auto flacWithoutSamples = [] (const juce::MemoryBlock& data) {
        auto result = juce::MemoryBlock (data.getData(), flacFramesStart (data));
        auto* bytes = static_cast<unsigned char*> (result.getData());
        // STREAMINFO's contents begin at byte 8, after "fLaC" and a 4-byte block header. The
        // sample count is the low half of its byte 13 and its bytes 14 to 17, in the file 21 and
        // 22 to 25. The high half of byte 21 belongs to the sample size and has to survive, hence
        // the mask.
        bytes[21] &= 0xf0;
        std::memset (bytes + 22, 0, 4);
        return result;
    };

    const auto& wav = whole["wav"];
    const auto& aiff = whole["aiff"];
    const auto& flac = whole["flac"];
    struct Case
    {
        const char* name;
        juce::MemoryBlock bytes;
        const char* message;
    };
    // The cuts sit at exact chunk borders. Adding 8 to "data" keeps its id and size; adding 16 to
    // "SSND" also keeps the two 4-byte fields that precede the samples. Smashing starts at byte
    // 12, so the opening bytes still say WAV or AIFF and the error can name the format. The FLAC
    // is smashed in the middle, among its audio frames, with its header intact.
    const Case cases[] = {
        { "truncated.wav", cut (wav, wav.getSize() / 2), "truncated" },
        { "headeronly.wav", cut (wav, (size_t) findId (wav, "data") + 8), "no audio data" },
        { "nodatachunk.wav", cut (wav, (size_t) findId (wav, "data")), "no audio data" },
        { "zeroframes.wav", withEmptyData (wav), "no audio data" },
        { "corrupted.wav", smashed (wav, 12, 28), "not a valid WAV" },
        { "truncated.aiff", cut (aiff, aiff.getSize() / 2), "truncated" },
        { "headeronly.aiff", cut (aiff, (size_t) findId (aiff, "SSND") + 16), "no audio data" },
        { "nodatachunk.aiff", cut (aiff, (size_t) findId (aiff, "SSND")), "no audio data" },
        { "corrupted.aiff", smashed (aiff, 12, 28), "not a valid AIFF" },
        { "truncated.flac", cut (flac, flac.getSize() / 2), "truncated" },
        { "quarter.flac", cut (flac, flac.getSize() / 4), "truncated" },
        { "headeronly.flac", cut (flac, flacFramesStart (flac)), "no audio data" },
        { "nosamples.flac", flacWithoutSamples (flac), "no audio data" },
        { "corrupted.flac", smashed (flac, flac.getSize() / 2, 64), "damaged" },
    };

    for (const auto& c : cases)
        writeBytes (work.getChildFile (c.name), c.bytes, c.bytes.getSize());
    // All damaged files are written before this snapshot, so it holds for every case that follows.
    const auto before = filesInWork();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto run = render ({ c.name });
        EXPECT_EQ (run.status, 1);
        EXPECT_EQ (run.out, "");
        // The message has to name the file as well as the problem.
        EXPECT_TRUE (run.err.contains (c.name) && run.err.contains (c.message)) << "'" << c.message << "' in: " << run.err;
        EXPECT_EQ (filesInWork(), before) << "no output and no temporary file";
    }
}

TEST_F (RenderTool, UnsupportedWavEncodingsAreNamed)
{
    // Written to root, so that encoded.wav is the sole file in the work folder.
    writeAudio (root.getChildFile ("pcm.wav"), noise (2, 4800, 4), 48000.0, 16);
    const auto pcm = bytesOf (root.getChildFile ("pcm.wav"));

    struct Case
    {
        int tag, bits;
        const char* encoding;
    };
    const Case cases[] = { { 3, 64, "64-bit float" }, { 7, 8, "-law" }, { 6, 8, "A-law" }, { 0x11, 4, "IMA ADPCM" }, { 2, 4, "ADPCM" } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.encoding);
        // The same file with another format tag and sample size in its fmt chunk.
        auto bytes = pcm;
        // Skips the id and the size, so the indices below count from the start of the chunk's
        // contents: the format tag is at 0 and 1, low byte first, and the bits per sample at 14.
        auto* fmt = static_cast<unsigned char*> (bytes.getData()) + findId (bytes, "fmt ") + 8;
        fmt[0] = (unsigned char) c.tag;
        fmt[1] = (unsigned char) (c.tag >> 8);
        // Writing the low byte is enough, as the high byte is already 0 in a 16-bit file and no
        // value here exceeds 255.
        fmt[14] = (unsigned char) c.bits;
        writeBytes (work.getChildFile ("encoded.wav"), bytes, bytes.getSize());

        const auto run = render ({ "encoded.wav" });
        EXPECT_EQ (run.status, 1);
        EXPECT_TRUE (run.err.contains (c.encoding) && run.err.contains ("convert it")) << run.err;
        EXPECT_EQ (filesInWork(), (std::set<juce::String> { "encoded.wav" }));
    }
}

TEST_F (RenderTool, NamedOutputsAreReplacedOnlyWithForceAndNeverAnInput)
{
    writeAudio (work.getChildFile ("in.wav"), noise (2, 4800, 8), 48000.0, 16);
    ASSERT_TRUE (work.getChildFile ("sub").createDirectory());
    writeAudio (work.getChildFile ("sub/in.wav"), noise (2, 4800, 9), 48000.0, 16);
    // Plain text under these names is enough, since the files are only ever written over, and it
    // cannot be mistaken for a render.
    work.getChildFile ("taken.wav").replaceWithText ("someone's file");
    work.getChildFile ("taken.png").replaceWithText ("someone's picture");
    work.getChildFile ("in-murkmoor.wav").replaceWithText ("an earlier render");
    // The links, together with the hard link below, reach in.wav under other names. Comparing
    // paths as text would miss them; the program has to recognise the file itself.
    ASSERT_TRUE (work.getChildFile ("in.wav").createSymbolicLink (work.getChildFile ("link.wav"), false));
    ASSERT_TRUE (work.getChildFile ("in.wav").createSymbolicLink (work.getChildFile ("link.png"), false));
    ASSERT_EQ (::link (work.getChildFile ("in.wav").getFullPathName().toRawUTF8(),
                       work.getChildFile ("hard.wav").getFullPathName().toRawUTF8()),
               0);

    // 251 + 4 = 255 bytes, the usual limit for one name on Linux file systems.
    const auto longName = juce::String::repeatedString ("x", 251) + ".wav";
    struct Case
    {
        juce::StringArray arguments;
        int status;
        // The status decides which of the two pointers is used: a refusal sets message, a success
        // sets replacedFile, and the other is null.
        const char* message;      // refusals
        const char* replacedFile; // successes: the file written over
    };
    // The cases share one folder and run in this order, so files written by a success are there
    // for those after it. With -o all the names are inputs, which is why in-murkmoor.wav is
    // refused: the first render would write over the second input. The default name is replaced
    // without --force, and -o creates missing folders.
    const Case cases[] = {
        { { "in.wav", "taken.wav" }, 2, "--force", nullptr },
        { { "in.wav", "--plot", "taken.png" }, 2, "--force", nullptr },
        { { "in.wav", "./in.wav" }, 2, "overwrite the input", nullptr },
        { { "--force", "in.wav", "sub/../in.wav" }, 2, "overwrite the input", nullptr },
        { { "--force", "in.wav", "link.wav" }, 2, "overwrite the input", nullptr },
        { { "--force", "in.wav", "hard.wav" }, 2, "overwrite the input", nullptr },
        { { "--force", "in.wav", "--plot", "link.png" }, 2, "overwrite the input", nullptr },
        { { "-o", ".", "in.wav", "in-murkmoor.wav" }, 2, "overwrite the input", nullptr },
        { { "-o", "out", "in.wav", "sub/in.wav" }, 2, "both write out/in-murkmoor.wav", nullptr },
        { { "--force", "in.wav", "taken.wav" }, 0, nullptr, "taken.wav" },
        { { "--force", "in.wav", "out.wav", "--plot", "taken.png" }, 0, nullptr, "taken.png" },
        { { "in.wav" }, 0, nullptr, "in-murkmoor.wav" },
        { { "-o", "new/folder", "in.wav" }, 0, nullptr, "new/folder/in-murkmoor.wav" },
        // The longest name the file system takes: the temporary name must not add to it.
        { { "in.wav", longName }, 0, nullptr, longName.toRawUTF8() },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.arguments.joinIntoString (" "));
        // Taken anew for each case, because the successful ones change the folder.
        const auto before = contentsOf (work);
        const auto run = render (c.arguments);
        EXPECT_EQ (run.status, c.status) << run.err;
        const auto after = contentsOf (work);

        if (c.status != 0)
        {
            EXPECT_TRUE (run.err.contains (c.message)) << run.err;
            EXPECT_TRUE (after == before) << "a refused render changed no file";
            continue;
        }
        // Every file that existed before has to keep its bytes, apart from the one being replaced.
        // at() throws if a file has vanished, which also fails the test. Files that are new are
        // not looked at here.
        for (const auto& [name, bytes] : before)
        {
            EXPECT_TRUE (name == c.replacedFile || after.at (name) == bytes) << name << " changed";
        }
        ASSERT_TRUE (after.count (c.replacedFile) == 1);
        // Either the file is new or its contents have changed, so a run that reports success
        // without writing does not pass.
        EXPECT_TRUE (before.count (c.replacedFile) == 0 || after.at (c.replacedFile) != before.at (c.replacedFile));
    }
}

TEST_F (RenderTool, BatchRendersEveryGoodFileAsASingleRenderWouldAndReportsTheFailure)
{
    writeAudio (work.getChildFile ("a.wav"), noise (2, 30000, 31, 0.7f), 48000.0, 24);
    ASSERT_TRUE (work.getChildFile ("stems").createDirectory());
    writeAudio (work.getChildFile ("stems/b.flac"), noise (1, 20000, 32, 0.7f), 44100.0, 16);
    writeAudio (work.getChildFile ("stems/c.aiff"), noise (2, 25000, 33, 0.7f), 48000.0, 16);
    // The damaged file stands third of four in the list below, so the test also shows that a
    // failure does not keep the file after it from being rendered.
    writeBytes (work.getChildFile ("stems/d.wav"), bytesOf (work.getChildFile ("a.wav")), 20); // not even a whole header
    // Fractional values and a block size that divides none of the input lengths evenly except the
    // first, shared by the batch and the single renders so that their outputs are comparable.
    const juce::StringArray settings { "--fuzz", "70", "--grain", "45.5", "--bpm", "97.3", "--block", "300" };

    auto arguments = settings;
    arguments.addArray ({ "-j", "2", "-o", "out", "a.wav", "stems/b.flac", "stems/d.wav", "stems/c.aiff" });
    const auto run = render (arguments);
    // Three successes do not hide one failure: the status is that of a failed run.
    EXPECT_EQ (run.status, 1) << "one file failed";

    const auto lines = juce::StringArray::fromLines (run.out.trimEnd());
    // One line for each of the three renders, then the total. With two jobs the first three may
    // come in any order, so only the last is checked by position.
    ASSERT_EQ (lines.size(), 4) << run.out;
    EXPECT_TRUE (lines[3].startsWith ("3 of 4 files rendered into out")) << lines[3];
    EXPECT_TRUE (lines[3].contains ("stems/d.wav")) << lines[3];
    EXPECT_TRUE (run.err.contains ("d.wav")) << run.err;

    // The listing contains the folders too, and nothing for d.wav, finished or temporary.
    EXPECT_EQ (filesInWork(), (std::set<juce::String> { "a.wav", "stems", "stems/b.flac", "stems/c.aiff", "stems/d.wav", "out", "out/a-murkmoor.wav", "out/b-murkmoor.wav", "out/c-murkmoor.wav" }));

    for (const char* input : { "a.wav", "stems/b.flac", "stems/c.aiff" })
    {
        SCOPED_TRACE (input);
        auto single = settings;
        single.add (input);
        const auto alone = renderToFile (single, "single.wav");
        // The batch puts its files side by side in the output folder and drops the input's own
        // folder, so stems/b.flac becomes out/b-murkmoor.wav.
        const auto inBatch = readAudio (work.getChildFile ("out").getChildFile (juce::File (work.getChildFile (input)).getFileNameWithoutExtension() + "-murkmoor.wav"));
        ASSERT_TRUE (inBatch.has_value());
        EXPECT_TRUE (identical (alone.samples, inBatch->samples)) << "the batch's output differs from a single render";
        EXPECT_TRUE (run.out.contains (juce::String (input) + " -> out/")) << run.out;
    }
}

TEST_F (RenderTool, Lv2BundleRendersTheSameFilesAsTheVst3BundleBitForBit)
{
    writeAudio (work.getChildFile ("stereo.wav"), noise (2, 30000, 41, 0.8f), 44100.0, 24);
    writeAudio (work.getChildFile ("mono.flac"), noise (1, 20000, 42, 0.8f), 48000.0, 16);
    // Moves inside blocks, between them, and past the first one's latency.
    work.getChildFile ("moves.txt").replaceWithText ("0.05 fuzz 90\n0.2 grain 77.7\n0.31 bleed 5\n0.4 age 100\n0.55 grain 33.35\n");

    struct Case
    {
        const char* what;
        // The word FORMAT is replaced by vst3 or lv2 before the run, which sends the two renders
        // to separate folders under the same file names.
        juce::StringArray arguments; // the output files go into the folder of the format
        std::vector<const char*> outputs;
    };
    const Case cases[] = {
        { "defaults", { "stereo.wav", "FORMAT/out.wav" }, { "out.wav" } },
        { "knobs, automation and tempo at an odd block size",
          { "--bleed", "33.3", "--age", "0", "--automate", "moves.txt", "--bpm", "97.3", "--block", "333", "stereo.wav", "FORMAT/out.wav" },
          { "out.wav" } },
        { "a mono input, one-sample blocks, float output",
          { "--grain", "100", "--block", "1", "--float", "--automate", "moves.txt", "mono.flac", "FORMAT/out.wav" },
          { "out.wav" } },
        { "a batch", { "--fuzz", "100", "--block", "4096", "-j", "2", "-o", "FORMAT", "stereo.wav", "mono.flac" }, { "stereo-murkmoor.wav", "mono-murkmoor.wav" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        std::map<juce::String, ToolRun> runs;
        for (const juce::String format : { "vst3", "lv2" })
        {
            // Emptied so that a file from the previous case cannot stand in for one this run
            // failed to write. The folder is then created again, since an output named by path
            // needs its folder to exist.
            work.getChildFile (format).deleteRecursively();
            ASSERT_TRUE (work.getChildFile (format).createDirectory());
            juce::StringArray arguments { "--format", format };
            for (const auto& a : c.arguments)
                arguments.add (a.replace ("FORMAT", format));
            runs[format] = render (arguments);
            ASSERT_EQ (runs[format].status, 0) << format << ": " << runs[format].err;
            EXPECT_TRUE (runs[format].out.contains ("; " + format.toUpperCase() + " bundle /")) << runs[format].out;
        }

        for (const char* name : c.outputs)
        {
            const auto vst3 = work.getChildFile ("vst3").getChildFile (name), lv2 = work.getChildFile ("lv2").getChildFile (name);
            ASSERT_TRUE (vst3.existsAsFile() && lv2.existsAsFile()) << name;
            // Two files without audio would also be equal; this makes sure there is something to
            // compare.
            EXPECT_GT (vst3.getSize(), 20000) << name;
            // Compares headers as well as samples, so nothing that depends on the plug-in format
            // may be stored in the file.
            EXPECT_TRUE (bytesOf (vst3) == bytesOf (lv2)) << name << " differs between the formats";
        }
        // Apart from the bundle and the speed, the summaries agree: the same peak, RMS and clip count.
        const auto summary = [&] (const juce::String& format) {
            juce::StringArray lines;
            // Cuts each line before ", block", which drops the block size, the speed and the
            // bundle, and then puts FORMAT back in place of the folder name in the output path.
            // What remains has to be the same text for both.
            for (const auto& line : juce::StringArray::fromLines (runs[format].out.trimEnd()))
                lines.add (line.upToFirstOccurrenceOf (", block", false, false).replace (format, "FORMAT"));
            lines.sort (false); // a batch reports its files as they finish
            return lines.joinIntoString ("\n");
        };
        EXPECT_EQ (summary ("lv2"), summary ("vst3"));
    }
}

TEST_F (RenderTool, SummaryCountsTheSamplesClippedAtFullScale)
{
    // A sine at +6 dBFS in a float file: about a third of its samples lie beyond full scale.
    const int length = 4800;
    juce::AudioBuffer<float> loud (2, length);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < length; ++i)
            loud.setSample (c, i, 2.0f * std::sin (0.05f * (float) i + (float) c));
    writeAudio (work.getChildFile ("loud.wav"), loud, 48000.0, 32);

    juce::int64 beyond = 0;
    // Scaled to 24 bits, a sample counts when it rounds to 8388608 or more. A sample of 1.0 gives
    // 8388608 and counts; the largest float below 1.0 gives exactly 8388607.5 and does not.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < length; ++i)
            beyond += std::abs ((double) loud.getSample (c, i)) * 8388608.0 > 8388607.5 ? 1 : 0;
    // With a count of 0 both cases would expect the same result and the test would show nothing.
    ASSERT_GT (beyond, 0);

    struct Case
    {
        juce::StringArray extra;
        juce::int64 clipped;
        const char* peak;
    };
    // 24-bit: pinned at -8388608 / 8388608, full scale exactly.
    const Case cases[] = { { {}, beyond, "peak 0.0 dBFS" }, { { "--float" }, 0, "peak 6.0 dBFS" } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.extra.joinIntoString (" "));
        // With the knobs at 0 the program writes the input's samples, so the count made on the
        // input holds for the output. The tail is silent and adds nothing.
        auto arguments = allKnobsZero;
        arguments.addArray (c.extra);
        // Both cases write out.wav, so the second one needs --force.
        arguments.addArray ({ "--force", "loud.wav", "out.wav" });
        const auto run = render (arguments);
        ASSERT_EQ (run.status, 0) << run.err;
        EXPECT_TRUE (run.out.contains (", " + juce::String (c.clipped) + " clipped")) << run.out;
        EXPECT_TRUE (run.out.contains (c.peak)) << run.out;
        // The warning that points to --float has to appear exactly when samples were clipped, so
        // this one line checks its presence in the first case and its absence in the second.
        EXPECT_EQ (run.err.contains ("clipped") && run.err.contains ("--float"), c.clipped > 0) << run.err;
    }
}

TEST_F (RenderTool, AutomationMovesThatCannotActAreWarnedAbout)
{
    writeAudio (work.getChildFile ("in.wav"), noise (2, 24000, 12), 48000.0, 16); // 0.5 s, 1.1 s with the tail
    // The second line goes back from 0.4 to 0.2 s, and the third lies at 5 s, long after the
    // output has ended. The first is in order and must not be mentioned.
    work.getChildFile ("moves.txt").replaceWithText ("0.4 fuzz 80\n0.2 age 10\n5 bleed 0\n");

    const auto run = render ({ "--automate", "moves.txt", "in.wav" });
    // These are warnings: the render still succeeds.
    ASSERT_EQ (run.status, 0) << run.err;
    const auto warnings = juce::StringArray::fromLines (run.err.trimEnd());
    ASSERT_EQ (warnings.size(), 2) << run.err;
    EXPECT_TRUE (warnings[0].contains ("moves.txt:2:") && warnings[0].contains ("time order")) << warnings[0];
    EXPECT_TRUE (warnings[1].contains ("moves.txt:3:") && warnings[1].contains ("after the end")) << warnings[1];
}

namespace
{
    // The seconds a time label stands for: "1.25 s" or "2:30".
    double secondsIn (const juce::String& label)
    {
        // "2:30" gives 2 * 60 + 30 = 150. There is no field for hours: whatever stands before the
        // first colon counts as minutes, even beyond 59.
        if (label.containsChar (':'))
            return label.upToFirstOccurrenceOf (":", false, false).getDoubleValue() * 60.0
                + label.fromFirstOccurrenceOf (":", false, false).getDoubleValue();
        return label.upToFirstOccurrenceOf (" s", false, false).getDoubleValue();
    }
}

TEST (RenderPicture, TimeLabelsSayTheTimesOfTheirTicksAtEveryLength)
{
    using murkmoor::render::timeTicks;

    // 2.6 s: a tick every 0.25 s, which one decimal would show as 0.2, 0.5, 0.8 ...
    juce::StringArray labels;
    for (const auto& tick : timeTicks (2.6))
        labels.add (tick.label);
    EXPECT_EQ (labels.joinIntoString (" | "), "0.00 s | 0.25 s | 0.50 s | 0.75 s | 1.00 s | 1.25 s | 1.50 s | 1.75 s | "
                                              "2.00 s | 2.25 s | 2.50 s");

    // From 20 ms to more than 11 hours, so that both forms of label and many tick spacings come
    // up.
    for (double seconds : { 0.02, 0.3, 0.61, 1.2, 2.6, 3.2, 7.7, 29.0, 61.0, 200.0, 359.0, 1000.0, 4000.0, 40000.0 })
    {
        SCOPED_TRACE (seconds);
        const auto ticks = timeTicks (seconds);
        ASSERT_FALSE (ticks.empty());
        // Bounds the number of ticks at every length, so that the labels do not crowd the axis.
        EXPECT_LE (ticks.size(), 13u);
        // No tick may lie beyond the end of the audio; the small allowance is for rounding in the
        // tick times.
        EXPECT_LE (ticks.back().seconds, seconds + 1.0e-9);
        // Reads each label back as a time. A label with too few decimals, such as 0.3 for the tick
        // at 0.25 s, would be off by 0.05 and fail.
        for (const auto& tick : ticks)
            EXPECT_NEAR (secondsIn (tick.label), tick.seconds, 1.0e-9) << tick.label.toStdString();
    }
}

TEST (RenderPicture, LabelsTheTimeAxisLevelsColoursAndAutomationWhereTheyBelong)
{
    using namespace murkmoor::render;
    constexpr double rate = 48000.0;
    const auto length = (juce::int64) (2.6 * rate);

    SignalPicture input (plotColumns, length, rate), output (plotColumns, length, rate);
    const auto audio = noise (2, (int) length, 40);
    // Both pictures get the same noise in one piece and are finished before anything is drawn from
    // them.
    input.add (audio, 0, (int) length, 2);
    output.add (audio, 0, (int) length, 2);
    input.finish();
    output.finish();

    // One automation lane, Fuzz, with two points given as a sample position and a value: 10 at the
    // start and 90 halfway through.
    PictureText text { "title", "input", "output", { { "Fuzz", { { 0, 10.0f }, { length / 2, 90.0f } } } } };
    const auto drawing = drawPicture (input, output, text);

    // Each time label sits centred on its tick, once per panel.
    int timeLabels = 0, lowestAxis = 0;
    for (const auto& label : drawing.labels)
    {
        // At this length all tick labels end in " s", and this picks them out from the levels,
        // titles and other texts.
        if (! label.text.endsWith (" s"))
            continue;
        ++timeLabels;
        const double t = secondsIn (label.text);
        // A tick's position is its share of the duration times the plot's width, counted from the
        // left edge: 1.25 s lies 1.25 / 2.6, about 48 percent, of the way across.
        EXPECT_EQ (label.area.getCentreX(), plotLeft + (int) std::lround (t / 2.6 * plotColumns)) << label.text;
        // Keeps the bottom of the lowest time axis, which the position of the automation lane is
        // compared with below.
        lowestAxis = juce::jmax (lowestAxis, label.area.getBottom());
    }
    // 11 ticks from 0.00 to 2.50 s on two panels make 22 labels.
    EXPECT_EQ (timeLabels, 2 * (int) timeTicks (2.6).size());

    auto count = [&] (const char* wanted) {
        return std::count_if (drawing.labels.begin(), drawing.labels.end(), [&] (const PlacedLabel& l) { return l.text == wanted; });
    };
    EXPECT_EQ (count ("dBFS"), 2) << "a level scale on each waveform";
    // The level appears twice on each waveform, and there are two waveforms.
    EXPECT_EQ (count ("-6"), 4) << "-6 dBFS above and below the centre";
    EXPECT_EQ (count ("dB"), 2) << "a colour scale beside each spectrogram";
    // Has to stop the test on failure, because the search below uses its result without checking
    // that it found a label.
    ASSERT_EQ (count ("Fuzz"), 1);
    const auto fuzz = std::find_if (drawing.labels.begin(), drawing.labels.end(), [] (const PlacedLabel& l) { return l.text == "Fuzz"; });
    // y grows downwards, so a larger value is further down. The next check makes sure the label
    // still lies inside the image.
    EXPECT_GE (fuzz->area.getY(), lowestAxis) << "the automation lane lies under the output";
    EXPECT_LE (fuzz->area.getBottom(), drawing.image.getHeight());
}
