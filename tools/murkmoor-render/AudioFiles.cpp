/*
 * Opens audio as a stream of float blocks and writes rendered audio or a picture so that it
 * appears under its final name only when complete. Input is checked in full before a sample is
 * read: FLAC goes to its own decoder, while other files pass a chunk scan, an encoding check and a
 * length check around JUCE's reader. Output goes to a PendingFile, which reserves a temporary
 * name, deletes it on destruction and keeps it only after commit(). For a WAV the order is write()
 * for each block, then close(), then commit(); a PNG is finished by its constructor. Problems are
 * reported by throwing Failure, and the destructors clean up on the way out.
 */
#include "AudioFiles.h"

#include "FlacDecoder.h"
#include "Options.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace murkmoor::render
{
    namespace
    {
        // Puts the full path ahead of the reason, so callers pass only the part that follows the
        // colon. It never returns, which lets the code after each check rely on the condition it
        // tested.
        [[noreturn]] void fail (const juce::File& file, const juce::String& reason)
        {
            throw Failure { file.getFullPathName() + ": " + reason, runtimeFailure };
        }

        juce::AudioFormatManager& audioFormats()
        {
            static juce::AudioFormatManager formats;
            // The manager outlives the call, so the formats are registered on the first call only;
            // registering them again would add duplicates.
            if (formats.getNumKnownFormats() == 0)
                formats.registerBasicFormats();
            return formats;
        }

        bool hasAudioExtension (const juce::File& file)
        {
            return file.hasFileExtension ("wav;wave;aif;aiff;aifc;flac");
        }

        // What scanChunks() learned before it stopped. The defaults mean "not found": a tag of -1
        // skips the encoding check in openFile(), and chunkFormat false skips the comparison of
        // lengths in checkSampleData().
        struct ChunkScan
        {
            bool chunkFormat = false;             // RIFF/WAVE or FORM/AIFF
            std::optional<juce::int64> dataStart; // where the sample frames begin, if the file has them
            int wavFormatTag = -1, wavBits = 0;   // from a WAV's fmt chunk
        };

        bool is (const char* id, const char* name) { return std::memcmp (id, name, 4) == 0; }

        // Walks the chunk headers of a WAV or AIFF file. RF64 keeps its lengths
        // elsewhere and FLAC is no chunk format: both come back unscanned.
        ChunkScan scanChunks (juce::InputStream& in)
        {
            ChunkScan scan;
            char form[4] {}, type[4] {};
            if (in.read (form, 4) != 4)
                return scan;
            // The form's own length is passed over, since the walk below is bounded by the end of
            // the file and not by that field.
            in.skipNextBytes (4);
            if (in.read (type, 4) != 4)
                return scan;

            const bool riff = is (form, "RIFF") && is (type, "WAVE");
            const bool aiff = is (form, "FORM") && (is (type, "AIFF") || is (type, "AIFC"));
            if (! riff && ! aiff)
                return scan;
            scan.chunkFormat = true;

            while (! in.isExhausted())
            {
                char id[4] {};
                if (in.read (id, 4) != 4)
                    break;
                // RIFF lengths are little-endian and AIFF lengths big-endian. Going through uint32
                // keeps a chunk of 2 GB or more from turning into a negative size and sending the
                // walk backwards.
                const auto size = (juce::int64) (juce::uint32) (riff ? in.readInt() : in.readIntBigEndian());
                const auto body = in.getPosition();

                // The basic fmt body is 16 bytes: a 2-byte tag, 12 bytes of channels, rates and
                // block align, then 2 bytes of bit depth. A shorter one is left unread and the tag
                // stays -1.
                if (riff && is (id, "fmt ") && size >= 16)
                {
                    scan.wavFormatTag = (juce::uint16) in.readShort();
                    in.skipNextBytes (12);
                    scan.wavBits = (juce::uint16) in.readShort();
                    // 0xfffe marks the extensible format, whose real tag sits 24 bytes into the
                    // body: 16 already read plus the 8 skipped here. If the chunk is too short to
                    // hold it, the tag stays 0xfffe and openFile() refuses the file as an unknown
                    // encoding.
                    if (scan.wavFormatTag == 0xfffe && size >= 40)
                    {
                        in.skipNextBytes (8);                              // cbSize, valid bits, channel mask
                        scan.wavFormatTag = (juce::uint16) in.readShort(); // the sub-format GUID starts with the tag
                    }
                }
                if (riff && is (id, "data"))
                {
                    // The walk ends at the samples, so the format is known only if its fmt chunk
                    // came before them, as the WAV format requires.
                    scan.dataStart = body;
                    return scan;
                }
                if (aiff && is (id, "SSND"))
                {
                    // SSND starts with a 4-byte offset and a 4-byte block size, and the offset
                    // tells how many bytes to skip after those. With an offset of 0 the frames
                    // begin at body + 8.
                    scan.dataStart = body + 8 + (juce::int64) (juce::uint32) in.readIntBigEndian(); // after offset and block size
                    return scan;
                }
                // Seeking from `body` makes it irrelevant how much of the chunk was read above.
                // Chunks are padded to an even length that their size leaves out, so a size of 5
                // moves on by 6; without this, every later header would be read one byte off.
                if (! in.setPosition (body + size + (size & 1)))
                    break;
            }
            return scan;
        }

        // WAV encodings this tool does not decode, by name and with a way out.
        std::optional<juce::String> unsupportedWavEncoding (int tag, int bits)
        {
            // Tag 1 is integer PCM and tag 3 is IEEE float. An empty result means the file may go
            // on to JUCE's reader; anything else is the finished reason for fail().
            const bool pcm = tag == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
            const bool floats = tag == 3 && bits == 32;
            if (pcm || floats)
                return std::nullopt;

            const char* name = nullptr;
            switch (tag)
            {
                case 0x0002: name = "Microsoft ADPCM"; break;
                case 0x0006: name = "A-law"; break;
                case 0x0007: name = "\xc2\xb5-law"; break;
                case 0x0011: name = "IMA ADPCM"; break;
                case 0x0031: name = "GSM 6.10"; break;
                case 0x0050: name = "MPEG audio"; break;
                case 0x0055: name = "MP3"; break;
                case 0x00ff: name = "AAC"; break;
                default: break;
            }
            // PCM and float get here only because of their bit depth, so that is what the message
            // names: tag 3 with 64 bits gives "64-bit float". A tag without a name is shown as
            // four hex digits, 0x92 as "0x0092".
            const auto encoding = tag == 1 ? juce::String (bits) + "-bit PCM"
                : tag == 3                 ? juce::String (bits) + "-bit float"
                : name != nullptr          ? juce::String::fromUTF8 (name)
                                           : "encoding 0x" + juce::String::toHexString (tag).paddedLeft ('0', 4);
            const auto remedy = tag == 3 ? "convert it to 32-bit float first (e.g. sox IN.wav -b 32 -e floating-point OUT.wav)"
                                         : "convert it to 24-bit PCM first (e.g. sox IN.wav -b 24 -e signed-integer OUT.wav)";
            return "is a WAV file in " + encoding + ", an encoding murkmoor-render does not read; " + remedy;
        }

        // JUCE's readers take the header's word for the length and pad a short
        // file with silence; a truncated copy, an unfinished recording or a file
        // with no sample data must not render as if it were whole.
        void checkSampleData (const juce::File& file, const juce::AudioFormatReader& reader, const ChunkScan& scan,
                              juce::int64 fileLength)
        {
            // This test applies to every format that reaches here; the ones below need the
            // positions that only a chunk scan provides.
            if (reader.lengthInSamples == 0)
                fail (file, "holds no audio data (0 sample frames)");
            if (! scan.chunkFormat)
                return;
            if (! scan.dataStart)
                fail (file, "holds no audio data: it has no " + juce::String (scan.wavFormatTag >= 0 ? "data" : "SSND") + " chunk (damaged or truncated?)");

            // Bits are rounded up to whole bytes, as samples are stored: 24-bit stereo takes 2 * 3
            // = 6 bytes a frame, and a 12-bit sample takes 2 bytes. The test that follows keeps a
            // zero from reaching the division.
            const auto bytesPerFrame = (juce::int64) reader.numChannels * (juce::int64) ((reader.bitsPerSample + 7) / 8);
            if (bytesPerFrame <= 0)
                return;

            // Counts whole frames from the start of the samples to the end of the file. With
            // 16-bit stereo, data at byte 44 and a file of 1044 bytes, 1000 / 4 = 250 frames are
            // there, so a header promising 300 is refused. The clamp covers a data start that lies
            // beyond the end. Chunks after the samples are counted too, so this is an upper bound.
            const auto framesInFile = juce::jmax ((juce::int64) 0, fileLength - *scan.dataStart) / bytesPerFrame;
            if (framesInFile == 0)
                fail (file, "holds no audio data: its header promises " + juce::String (reader.lengthInSamples) + " samples but the file ends with its header (truncated?)");
            if (reader.lengthInSamples > framesInFile)
                fail (file, "damaged: its header promises " + juce::String (reader.lengthInSamples) + " samples but the file holds " + juce::String (framesInFile) + " (truncated?)");
        }

        // Stores the lowest `bytes` bytes of the value, least significant first, whatever the
        // machine's byte order: 18 in 4 bytes becomes 18, 0, 0, 0.
        void putLittleEndian (unsigned char* at, juce::uint32 value, int bytes)
        {
            for (int i = 0; i < bytes; ++i)
                at[i] = (unsigned char) (value >> (8 * i));
        }

        // JUCE writes a mono or stereo float WAV with a 16-byte fmt chunk and no
        // fact chunk, where every non-PCM format carries cbSize and the frame
        // count (sox warns about it). Its header keeps a JUNK chunk for RF64's
        // sake, so the same 84 bytes are rewritten in place as the standard
        // float header: fmt with cbSize 0, fact, and a shorter JUNK.
        bool useStandardFloatHeader (const juce::File& file)
        {
            // The form header, JUNK with its 52 bytes, fmt with its 16, and the header of data:
            // 104 bytes in all. This puts JUNK at 12, fmt at 72, data at 96 and the data length at
            // 100, the offsets used below.
            constexpr int headerSize = 12 + 8 + 52 + 8 + 16 + 8;
            unsigned char header[headerSize] {};
            const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_CLOEXEC);
            if (fd < 0)
                return false;

            bool ok = ::pread (fd, header, headerSize, 0) == headerSize;
            const auto at = [&] (int offset, const char* id) { return std::memcmp (header + offset, id, 4) == 0; };
            const auto value = [&] (int offset) { return (juce::uint32) juce::ByteOrder::littleEndianInt (header + offset); };

            // Only this exact layout is rewritten. Any other header is left untouched and still
            // counts as success; false is kept for a file that cannot be opened, read, written or
            // closed.
            if (ok && at (0, "RIFF") && at (8, "WAVE") && at (12, "JUNK") && value (16) == 52 && at (72, "fmt ")
                && value (76) == 16 && header[80] == 3 && header[81] == 0 && at (96, "data"))
            {
                // Block align is 12 bytes into the fmt body, at 80 + 12. The fact chunk wants
                // frames and not bytes: 8000 bytes of stereo float at 8 bytes a frame make 1000.
                const auto blockAlign = (juce::uint32) (header[92] | (header[93] << 8));
                const auto frames = blockAlign > 0 ? value (100) / blockAlign : 0;
                unsigned char fmt[16];
                // The old fmt body lies inside the area that the new JUNK chunk fills with zeros,
                // so it is saved first.
                std::memcpy (fmt, header + 80, 16);

                // The new chunks take 26 (fmt), 12 (fact) and 46 (JUNK) bytes, 84 together like
                // the old 60 + 24. The data chunk therefore stays at byte 96, and neither the
                // samples nor the form's length need to change. Altering one size means adjusting
                // the JUNK length to match.
                unsigned char* p = header + 12;
                std::memcpy (p, "fmt ", 4);
                putLittleEndian (p + 4, 18, 4);
                std::memcpy (p + 8, fmt, 16);
                putLittleEndian (p + 24, 0, 2); // cbSize
                p += 26;
                std::memcpy (p, "fact", 4);
                putLittleEndian (p + 4, 4, 4);
                putLittleEndian (p + 8, frames, 4);
                p += 12;
                std::memcpy (p, "JUNK", 4);
                putLittleEndian (p + 4, 38, 4);
                std::memset (p + 8, 0, 38);
                ok = ::pwrite (fd, header, 96, 0) == 96;
            }
            // close() stands first so that the descriptor is released even after a failure, and an
            // error it reports counts as a failed write.
            return ::close (fd) == 0 && ok;
        }

        // Opens a stream of its own, so the caller's read position does not move. An ID3 tag alone
        // proves little, because MP3 files begin with one too; hence the extension is asked for in
        // that case.
        bool startsLikeFlac (const juce::File& file)
        {
            juce::FileInputStream in (file);
            char magic[4] {};
            if (! in.openedOk() || in.read (magic, 4) != 4)
                return false;
            // libFLAC skips an ID3v2 tag ahead of the stream itself.
            return is (magic, "fLaC") || (std::memcmp (magic, "ID3", 3) == 0 && file.hasFileExtension ("flac"));
        }
    }

    InputAudio InputAudio::openFile (const juce::File& file)
    {
        if (! file.exists())
            fail (file, "no such file");
        if (file.isDirectory())
            fail (file, "is a folder, not an audio file");

        auto stream = file.createInputStream();
        if (stream == nullptr || ! stream->openedOk())
            fail (file, "cannot be read: " + (stream != nullptr ? stream->getStatus().getErrorMessage() : juce::String ("cannot open it")));

        // Content decides here, not the extension. A set `flac` pointer is also what makes
        // readNext() use this decoder.
        if (startsLikeFlac (file))
        {
            InputAudio input;
            input.flac = std::make_unique<FlacDecoder> (file);
            input.sampleRate = input.flac->getSampleRate();
            input.numChannels = input.flac->getNumChannels();
            input.length = input.flac->getLength();
            input.description = file.getFullPathName();
            return input;
        }

        // The scan moves the stream, so it is rewound for JUCE's reader to find the header. The
        // length is taken now because the stream is handed over to the reader below.
        const auto scan = scanChunks (*stream);
        const auto fileLength = stream->getTotalLength();
        stream->setPosition (0);

        // Done before a reader is created, so that the user learns the encoding and a remedy and
        // not just that the file is invalid.
        if (scan.wavFormatTag >= 0)
            if (const auto unsupported = unsupportedWavEncoding (scan.wavFormatTag, scan.wavBits))
                fail (file, *unsupported);

        // By content, so that a WAV file with another extension still opens.
        std::unique_ptr<juce::AudioFormatReader> reader (audioFormats().createReaderFor (std::move (stream)));

        // The extension shapes the message: a broken "take.wav" is "not a valid WAV file", while a
        // text file is told which formats are accepted.
        if (reader == nullptr)
            fail (file, hasAudioExtension (file) ? "not a valid " + file.getFileExtension().substring (1).toUpperCase() + " file (damaged, or an encoding that cannot be read)" : juce::String ("not a WAV, AIFF or FLAC file"));

        // The negated comparison also catches NaN, for which `<= 0.0` would be false; isfinite()
        // then rules out infinity.
        if (! (reader->sampleRate > 0.0) || ! std::isfinite (reader->sampleRate) || reader->numChannels == 0
            || reader->lengthInSamples < 0)
            fail (file, "damaged: its header gives no usable sample rate, channel count or length");

        if (reader->numChannels > 2)
            fail (file, "has " + juce::String (reader->numChannels) + " channels; MURKMOOR renders mono or stereo files");

        checkSampleData (file, *reader, scan, fileLength);

        InputAudio input;
        input.sampleRate = reader->sampleRate;
        input.numChannels = (int) reader->numChannels;
        input.length = reader->lengthInSamples;
        input.description = file.getFullPathName();
        // Moved last, since the lines above still read from it.
        input.reader = std::move (reader);
        return input;
    }

    // Defaulted here and not in the header, where FlacDecoder is only declared: destroying its
    // unique_ptr needs the complete type.
    InputAudio::InputAudio() = default;
    InputAudio::InputAudio (InputAudio&&) noexcept = default;
    InputAudio& InputAudio::operator= (InputAudio&&) noexcept = default;
    InputAudio::~InputAudio() = default;

    InputAudio InputAudio::fromBuffer (juce::AudioBuffer<float> audio, double rate, const juce::String& description)
    {
        InputAudio input;
        input.sampleRate = rate;
        // The counts are taken before the buffer is moved into `memory`, after which `audio` can
        // no longer be relied on for them.
        input.numChannels = audio.getNumChannels();
        input.length = audio.getNumSamples();
        input.description = description;
        input.memory = std::move (audio);
        return input;
    }

    // Takes from whichever source is set: the FLAC decoder, JUCE's reader, or else `memory`. The
    // decoder is given no position and goes on from where it stopped, so blocks must be asked for
    // in order.
    void InputAudio::readNext (juce::AudioBuffer<float>& destination, int numSamples)
    {
        jassert (destination.getNumChannels() >= numChannels && destination.getNumSamples() >= numSamples);

        if (flac != nullptr)
        {
            flac->read (destination.getArrayOfWritePointers(), numSamples);
        }
        else if (reader != nullptr)
        {
            if (! reader->read (destination.getArrayOfWritePointers(), numChannels, position, numSamples))
                throw Failure { description + ": read error at sample " + juce::String (position), runtimeFailure };
        }
        else
        {
            // Past the end the buffer supplies silence. With a length of 1000, a position of 900
            // and 256 samples wanted, 100 are copied and 156 cleared; once the position exceeds
            // the length, the limit of 0 keeps the count from going negative.
            const auto available = (int) juce::jlimit ((juce::int64) 0, (juce::int64) numSamples, length - position);
            for (int channel = 0; channel < numChannels; ++channel)
            {
                destination.copyFrom (channel, 0, memory, channel, (int) position, available);
                destination.clear (channel, available, numSamples - available);
            }
        }

        // Advances by the full request, even where part of it was silence, and only when nothing
        // was thrown, so a read error names the start of the block that failed.
        position += numSamples;
    }

    // Creates nothing and does not test permissions; those show up when the file itself is opened.
    void checkWritable (const juce::File& file)
    {
        const auto folder = file.getParentDirectory();
        if (! folder.isDirectory())
            fail (file, "cannot be written: the folder " + folder.getFullPathName() + " does not exist");
        if (file.isDirectory())
            fail (file, "cannot be written: it is a folder");
    }

    std::string temporaryNamePattern (const std::string& targetName)
    {
        constexpr size_t nameLimit = 255; // NAME_MAX of the common file systems
        const std::string suffix = ".XXXXXX.tmp";
        // The limit counts bytes. The leading dot and the 11 bytes of suffix leave 255 - 1 - 11 =
        // 243 for the target's name; a shorter one is kept whole, so "mix.wav" gives
        // ".mix.wav.XXXXXX.tmp".
        auto keep = juce::jmin (targetName.size(), nameLimit - 1 - suffix.size());
        // A byte of the form 10xxxxxx continues a character. If a two-byte character sits at 242
        // and 243, the cut at 243 would halve it, so `keep` drops to 242 and the character goes
        // entirely. A name kept whole skips the loop.
        while (keep > 0 && keep < targetName.size() && (((unsigned char) targetName[keep]) & 0xc0) == 0x80)
            --keep; // never split a UTF-8 character
        std::string pattern (1, '.');
        pattern.append (targetName, 0, keep);
        pattern.append (suffix);
        return pattern;
    }

    PendingFile::PendingFile (const juce::File& targetFile) : target (targetFile)
    {
        const auto folder = target.getParentDirectory().getFullPathName().toStdString();
        const auto pattern = temporaryNamePattern (target.getFileName().toStdString());
        const auto randomPart = pattern.find ("XXXXXX");
        static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        juce::Random random;

        for (int attempt = 0; attempt < 100; ++attempt)
        {
            auto name = pattern;
            // sizeof counts the terminating zero of `letters`, so one is subtracted: nextInt (62)
            // gives 0 to 61, each a real character.
            for (size_t i = 0; i < 6; ++i)
                name[randomPart + i] = letters[random.nextInt ((int) sizeof (letters) - 1)];
            const auto path = folder + "/" + name;

            // O_EXCL: never another run's file; 0666 lets the umask decide, as for any new file.
            const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            // The descriptor only serves to claim the name. The empty file stays behind, and the
            // writers open it again by its path.
            if (fd >= 0)
            {
                ::close (fd);
                temporary = juce::File (juce::String::fromUTF8 (path.c_str()));
                return;
            }
            // A taken name is worth another try with new letters; any other error, such as a
            // missing folder or denied access, would meet the next name as well.
            if (errno != EEXIST)
                fail (target, juce::String ("cannot be written: ") + juce::String (std::strerror (errno)));
        }
        fail (target, "cannot be written: no free temporary name in its folder");
    }

    // Covers each way out without a successful commit(), including an exception in the constructor
    // of an owning OutputWav or OutputPng. The result of unlink is ignored, as a destructor has no
    // good way to report it.
    PendingFile::~PendingFile()
    {
        if (! committed && temporary != juce::File())
            ::unlink (temporary.getFullPathName().toRawUTF8());
    }

    void PendingFile::commit()
    {
        // Both names are in the same folder, so this is a plain rename that replaces an existing
        // target in one step. If it fails, `committed` stays false and the destructor still
        // removes the temporary file.
        if (::rename (temporary.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
            fail (target, "cannot be written: moving " + temporary.getFileName() + " into place failed: " + juce::String (std::strerror (errno)));
        committed = true;
    }

    OutputWav::OutputWav (const juce::File& targetFile, double sampleRate, int channels, bool floats, int maxBlockSize)
        : target (targetFile), pending (targetFile), floatSamples (floats), numChannels (channels)
    {
        // `pending` has already been constructed at this point, so a throw here or further down
        // destroys it and removes its file.
        checkWritable (target);

        auto fileStream = std::make_unique<juce::FileOutputStream> (pending.getTemporaryFile());
        if (! fileStream->openedOk())
            fail (target, "cannot be written: " + fileStream->getStatus().getErrorMessage());

        juce::WavAudioFormat wav;
        // The writer takes over the stream only if it is created. Until then the unique_ptr keeps
        // it, so the failure below does not leak it; release() comes after that test for the same
        // reason.
        writer.reset (wav.createWriterFor (fileStream.get(), sampleRate, (unsigned int) channels, floats ? 32 : 24, {}, 0));
        if (writer == nullptr)
            fail (target, "cannot be written: no WAV writer for " + juce::String (channels) + " channels at " + juce::String (sampleRate) + " Hz");
        stream = fileStream.release(); // the writer owns it now

        // One block of integers per channel, reused by each write(), which therefore must not be
        // given more than maxBlockSize samples. Float output is passed on directly and needs none.
        if (! floatSamples)
            fixedPoint.assign ((size_t) channels, std::vector<int> ((size_t) maxBlockSize));
    }

    void OutputWav::write (const juce::AudioBuffer<float>& source, int startSample, int numSamples)
    {
        if (numSamples <= 0)
            return;

        bool ok = true;

        if (floatSamples)
        {
            // Floats are stored without limiting, so the peak may exceed 1.0 and the clipped count
            // stays 0.
            ok = writer->writeFromAudioSampleBuffer (source, startSample, numSamples);
            for (int channel = 0; channel < numChannels; ++channel)
            {
                const float* in = source.getReadPointer (channel, startSample);
                for (int i = 0; i < numSamples; ++i)
                {
                    peak = juce::jmax (peak, std::abs (in[i]));
                    sumOfSquares += (double) in[i] * (double) in[i];
                }
            }
        }
        else
        {
            // The writer's own conversion scales by 2^31 - 1, which moves a 16- or
            // 24-bit sample by one step; scaling by 2^23 keeps them exact.
            std::vector<const int*> channels;
            for (size_t channel = 0; channel < fixedPoint.size(); ++channel)
            {
                const float* in = source.getReadPointer ((int) channel, startSample);
                int* out = fixedPoint[channel].data();
                for (int i = 0; i < numSamples; ++i)
                {
                    // Full scale is 2^23 steps: 0.5 becomes 4194304 exactly. 1.0 becomes 8388608,
                    // one step too high, so it is written as 8388607 and counted as clipped, while
                    // -1.0 just fits. NaN becomes 0 before the cast to int, which would be
                    // undefined for it, and is not counted.
                    const double scaled = std::nearbyint ((double) in[i] * 8388608.0);
                    const int value = std::isnan (scaled) ? 0 : (int) juce::jlimit (-8388608.0, 8388607.0, scaled);
                    if (scaled > 8388607.0 || scaled < -8388608.0)
                        ++clipped;
                    out[i] = value * 256; // the writer keeps the top 24 of 32 bits

                    // Levels are measured on the rounded and limited value, so an input of 1.0
                    // gives a peak just below 1.0.
                    const double written = value / 8388608.0;
                    peak = juce::jmax (peak, (float) std::abs (written));
                    sumOfSquares += written * written;
                }
                channels.push_back (out);
            }
            channels.push_back (nullptr); // the writer takes a null-terminated list
            ok = writer->write (channels.data(), numSamples);
        }

        // Checked after each block, so that a full disk ends the render early; the stream buffers,
        // though, so some errors appear only at the flush in close().
        if (! ok || stream->getStatus().failed())
            fail (target, "cannot be written: " + (stream->getStatus().failed() ? stream->getStatus().getErrorMessage() : juce::String ("write error")));
    }

    void OutputWav::close()
    {
        // flush() puts the final length into the header, and the stream's own flush then sends out
        // what is buffered. The status must be fetched before reset(), which deletes the stream
        // along with the writer. No write() may follow.
        const bool headerOk = writer->flush();
        stream->flush();
        const auto status = stream->getStatus();
        writer.reset();
        stream = nullptr;

        if (! headerOk || status.failed())
            fail (target, "cannot be written: " + (status.failed() ? status.getErrorMessage() : juce::String ("write error")));
        // Has to come after the writer is gone, because its destructor writes the header again and
        // would undo this change.
        if (floatSamples && ! useStandardFloatHeader (pending.getTemporaryFile()))
            fail (target, "cannot be written: rewriting its header failed");
    }

    // Encodes the whole picture at once, leaving only commit() to the caller. On failure the local
    // stream closes before `pending` deletes the file.
    OutputPng::OutputPng (const juce::File& target, const juce::Image& image) : pending (target)
    {
        checkWritable (target);

        juce::FileOutputStream stream (pending.getTemporaryFile());
        juce::PNGImageFormat png;
        if (! stream.openedOk() || ! png.writeImageToStream (image, stream))
            fail (target, "cannot be written: " + (stream.getStatus().failed() ? stream.getStatus().getErrorMessage() : juce::String ("PNG encoding failed")));
        // The last bytes may still be buffered after encoding succeeds, so the status is asked for
        // again once they are written.
        stream.flush();
        if (stream.getStatus().failed())
            fail (target, "cannot be written: " + stream.getStatus().getErrorMessage());
    }
}
