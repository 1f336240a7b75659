#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_graphics/juce_graphics.h>

#include <memory>
#include <string>
#include <vector>

namespace murkmoor::render
{
    class FlacDecoder;

    // The audio to render, read front to back in blocks: a file through JUCE's
    // readers, or the demo phrase held in memory.
    class InputAudio
    {
    public:
        // Throws Failure naming the file and the reason when it cannot be rendered.
        static InputAudio openFile (const juce::File& file);
        static InputAudio fromBuffer (juce::AudioBuffer<float> audio, double sampleRate, const juce::String& description);

        double getSampleRate() const { return sampleRate; }
        int getNumChannels() const { return numChannels; }
        juce::int64 getLength() const { return length; }
        const juce::String& getDescription() const { return description; }

        // The next `numSamples` samples into channels 0 .. getNumChannels() - 1 of `destination`.
        void readNext (juce::AudioBuffer<float>& destination, int numSamples);

        InputAudio (InputAudio&&) noexcept;
        InputAudio& operator= (InputAudio&&) noexcept;
        ~InputAudio();

    private:
        InputAudio();

        std::unique_ptr<juce::AudioFormatReader> reader;
        std::unique_ptr<FlacDecoder> flac;
        juce::AudioBuffer<float> memory;
        double sampleRate = 0.0;
        int numChannels = 0;
        juce::int64 length = 0;
        juce::int64 position = 0;
        juce::String description;
    };

    // An output written to a hidden temporary file in the target's folder
    // (".NAME.XXXXXX.tmp", which no "*.wav" matches), which only commit()
    // renames into place: a failed or interrupted render never leaves a
    // partial file under the target's name, nor a stray one beside it.
    class PendingFile
    {
    public:
        explicit PendingFile (const juce::File& target);
        ~PendingFile();

        PendingFile (const PendingFile&) = delete;
        PendingFile& operator= (const PendingFile&) = delete;

        const juce::File& getTemporaryFile() const { return temporary; }
        void commit();

    private:
        juce::File target, temporary;
        bool committed = false;
    };

    // The hidden name a temporary file for `targetName` takes, its random part
    // left as XXXXXX; it fits the file system's name limit whatever the target's length.
    std::string temporaryNamePattern (const std::string& targetName);

    // A WAV file, written block by block.
    class OutputWav
    {
    public:
        OutputWav (const juce::File& target, double sampleRate, int numChannels, bool floatSamples, int maxBlockSize);

        void write (const juce::AudioBuffer<float>& source, int startSample, int numSamples);

        // What was written, after any rounding and clipping to the file's format.
        float getPeak() const { return peak; }
        double getSumOfSquares() const { return sumOfSquares; }
        juce::int64 getClippedSamples() const { return clipped; }
        // Completes the file in its temporary place; commit() then moves it.
        void close();
        void commit() { pending.commit(); }

    private:
        juce::File target;
        PendingFile pending;
        juce::FileOutputStream* stream = nullptr;        // owned by `writer`
        std::unique_ptr<juce::AudioFormatWriter> writer; // destroyed before `pending` deletes its file
        bool floatSamples;
        int numChannels;
        std::vector<std::vector<int>> fixedPoint;
        float peak = 0.0f;
        double sumOfSquares = 0.0;
        juce::int64 clipped = 0;
    };

    // A PNG picture, written to its temporary place at once.
    class OutputPng
    {
    public:
        OutputPng (const juce::File& target, const juce::Image& image);
        void commit() { pending.commit(); }

    private:
        PendingFile pending;
    };

    // Throws Failure unless `file` can be created: its folder exists and is not a file.
    void checkWritable (const juce::File& file);
}
