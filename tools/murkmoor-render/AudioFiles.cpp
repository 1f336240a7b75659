#include "AudioFiles.h"

#include "Options.h"

#include <cmath>
#include <cstring>
#include <optional>

namespace murkmoor::render
{
    namespace
    {
        [[noreturn]] void fail (const juce::File& file, const juce::String& reason)
        {
            throw Failure { file.getFullPathName() + ": " + reason, runtimeFailure };
        }

        juce::AudioFormatManager& audioFormats()
        {
            static juce::AudioFormatManager formats;
            if (formats.getNumKnownFormats() == 0)
                formats.registerBasicFormats();
            return formats;
        }

        bool hasAudioExtension (const juce::File& file)
        {
            return file.hasFileExtension ("wav;wave;aif;aiff;aifc;flac");
        }

        // Where the sample frames of a WAV or AIFF file begin, from its chunk
        // headers; nothing for other formats, or when the headers say no more.
        std::optional<juce::int64> sampleDataStart (juce::InputStream& in)
        {
            char form[4] {}, type[4] {};
            if (in.read (form, 4) != 4)
                return std::nullopt;
            in.skipNextBytes (4);
            if (in.read (type, 4) != 4)
                return std::nullopt;

            const auto is = [] (const char* id, const char* name) { return std::memcmp (id, name, 4) == 0; };
            const bool riff = is (form, "RIFF") && is (type, "WAVE");
            const bool aiff = is (form, "FORM") && (is (type, "AIFF") || is (type, "AIFC"));
            if (! riff && ! aiff)
                return std::nullopt; // RF64 keeps its lengths elsewhere; FLAC is no chunk format

            while (! in.isExhausted())
            {
                char id[4] {};
                if (in.read (id, 4) != 4)
                    return std::nullopt;
                const auto size = (juce::int64) (juce::uint32) (riff ? in.readInt() : in.readIntBigEndian());
                const auto body = in.getPosition();

                if (riff && is (id, "data"))
                    return body;
                if (aiff && is (id, "SSND"))
                    return body + 8 + (juce::int64) (juce::uint32) in.readIntBigEndian(); // after offset and block size

                if (! in.setPosition (body + size + (size & 1)))
                    return std::nullopt;
            }
            return std::nullopt;
        }

        // JUCE's readers take the header's word for the length and pad a short
        // file with silence; a truncated copy or an unfinished recording must
        // not render as if it were whole.
        void checkNotTruncated (const juce::File& file, const juce::AudioFormatReader& reader)
        {
            juce::FileInputStream in (file);
            if (! in.openedOk())
                return;

            const auto start = sampleDataStart (in);
            const auto bytesPerFrame = (juce::int64) reader.numChannels * (juce::int64) ((reader.bitsPerSample + 7) / 8);
            if (! start || bytesPerFrame <= 0)
                return;

            const auto framesInFile = juce::jmax ((juce::int64) 0, in.getTotalLength() - *start) / bytesPerFrame;
            if (reader.lengthInSamples > framesInFile)
                fail (file, "damaged: its header promises " + juce::String (reader.lengthInSamples)
                                + " samples but the file holds " + juce::String (framesInFile) + " (truncated?)");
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

        // By content, so that a WAV file with another extension still opens.
        std::unique_ptr<juce::AudioFormatReader> reader (audioFormats().createReaderFor (std::move (stream)));

        if (reader == nullptr)
            fail (file, hasAudioExtension (file) ? "not a valid " + file.getFileExtension().substring (1).toUpperCase()
                                                       + " file (damaged, or an encoding that cannot be read)"
                                                 : juce::String ("not a WAV, AIFF or FLAC file"));

        if (! (reader->sampleRate > 0.0) || ! std::isfinite (reader->sampleRate) || reader->numChannels == 0
            || reader->lengthInSamples < 0)
            fail (file, "damaged: its header gives no usable sample rate, channel count or length");

        if (reader->numChannels > 2)
            fail (file, "has " + juce::String (reader->numChannels) + " channels; MURKMOOR renders mono or stereo files");

        checkNotTruncated (file, *reader);

        InputAudio input;
        input.sampleRate = reader->sampleRate;
        input.numChannels = (int) reader->numChannels;
        input.length = reader->lengthInSamples;
        input.description = file.getFullPathName();
        input.reader = std::move (reader);
        return input;
    }

    InputAudio InputAudio::fromBuffer (juce::AudioBuffer<float> audio, double rate, const juce::String& description)
    {
        InputAudio input;
        input.sampleRate = rate;
        input.numChannels = audio.getNumChannels();
        input.length = audio.getNumSamples();
        input.description = description;
        input.memory = std::move (audio);
        return input;
    }

    void InputAudio::readNext (juce::AudioBuffer<float>& destination, int numSamples)
    {
        jassert (destination.getNumChannels() >= numChannels && destination.getNumSamples() >= numSamples);

        if (reader != nullptr)
        {
            if (! reader->read (destination.getArrayOfWritePointers(), numChannels, position, numSamples))
                throw Failure { description + ": read error at sample " + juce::String (position), runtimeFailure };
        }
        else
        {
            const auto available = (int) juce::jlimit ((juce::int64) 0, (juce::int64) numSamples, length - position);
            for (int channel = 0; channel < numChannels; ++channel)
            {
                destination.copyFrom (channel, 0, memory, channel, (int) position, available);
                destination.clear (channel, available, numSamples - available);
            }
        }

        position += numSamples;
    }

    void checkWritable (const juce::File& file)
    {
        const auto folder = file.getParentDirectory();
        if (! folder.isDirectory())
            fail (file, "cannot be written: the folder " + folder.getFullPathName() + " does not exist");
        if (file.isDirectory())
            fail (file, "cannot be written: it is a folder");
    }

    PendingFile::PendingFile (const juce::File& target) : temporary (target)
    {
    }

    void PendingFile::commit()
    {
        if (! temporary.overwriteTargetFileWithTemporary())
            fail (temporary.getTargetFile(), "cannot be written: moving " + temporary.getFile().getFileName() + " into place failed");
    }

    OutputWav::OutputWav (const juce::File& targetFile, double sampleRate, int numChannels, bool floats, int maxBlockSize)
        : target (targetFile), pending (targetFile), floatSamples (floats)
    {
        checkWritable (target);

        auto fileStream = std::make_unique<juce::FileOutputStream> (pending.getTemporaryFile());
        if (! fileStream->openedOk())
            fail (target, "cannot be written: " + fileStream->getStatus().getErrorMessage());

        juce::WavAudioFormat wav;
        writer.reset (wav.createWriterFor (fileStream.get(), sampleRate, (unsigned int) numChannels, floats ? 32 : 24, {}, 0));
        if (writer == nullptr)
            fail (target, "cannot be written: no WAV writer for " + juce::String (numChannels) + " channels at "
                              + juce::String (sampleRate) + " Hz");
        stream = fileStream.release(); // the writer owns it now

        if (! floatSamples)
            fixedPoint.assign ((size_t) numChannels, std::vector<int> ((size_t) maxBlockSize));
    }

    void OutputWav::write (const juce::AudioBuffer<float>& source, int startSample, int numSamples)
    {
        if (numSamples <= 0)
            return;

        bool ok = true;

        if (floatSamples)
        {
            ok = writer->writeFromAudioSampleBuffer (source, startSample, numSamples);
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
                    const double scaled = std::nearbyint ((double) in[i] * 8388608.0);
                    const int clipped = std::isnan (scaled) ? 0 : (int) juce::jlimit (-8388608.0, 8388607.0, scaled);
                    out[i] = clipped * 256; // the writer keeps the top 24 of 32 bits
                }
                channels.push_back (out);
            }
            channels.push_back (nullptr); // the writer takes a null-terminated list
            ok = writer->write (channels.data(), numSamples);
        }

        if (! ok || stream->getStatus().failed())
            fail (target, "cannot be written: " + (stream->getStatus().failed() ? stream->getStatus().getErrorMessage()
                                                                                  : juce::String ("write error")));
    }

    void OutputWav::close()
    {
        const bool headerOk = writer->flush();
        stream->flush();
        const auto status = stream->getStatus();
        writer.reset();
        stream = nullptr;

        if (! headerOk || status.failed())
            fail (target, "cannot be written: " + (status.failed() ? status.getErrorMessage() : juce::String ("write error")));
    }

    OutputPng::OutputPng (const juce::File& target, const juce::Image& image) : pending (target)
    {
        checkWritable (target);

        juce::FileOutputStream stream (pending.getTemporaryFile());
        juce::PNGImageFormat png;
        if (! stream.openedOk() || ! png.writeImageToStream (image, stream))
            fail (target, "cannot be written: " + (stream.getStatus().failed() ? stream.getStatus().getErrorMessage()
                                                                               : juce::String ("PNG encoding failed")));
        stream.flush();
        if (stream.getStatus().failed())
            fail (target, "cannot be written: " + stream.getStatus().getErrorMessage());
    }
}
