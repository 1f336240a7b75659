#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_graphics/juce_graphics.h>

#include <memory>
#include <vector>

namespace murkmoor::render
{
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

    private:
        InputAudio() = default;

        std::unique_ptr<juce::AudioFormatReader> reader;
        juce::AudioBuffer<float> memory;
        double sampleRate = 0.0;
        int numChannels = 0;
        juce::int64 length = 0;
        juce::int64 position = 0;
        juce::String description;
    };

    // An output written to a temporary file beside the target, which only
    // commit() moves into place: a failed or interrupted render never leaves
    // a partial file under the target's name.
    class PendingFile
    {
    public:
        explicit PendingFile (const juce::File& target);

        const juce::File& getTemporaryFile() const { return temporary.getFile(); }
        void commit();

    private:
        juce::TemporaryFile temporary; // deletes the file unless committed
    };

    // A WAV file, written block by block.
    class OutputWav
    {
    public:
        OutputWav (const juce::File& target, double sampleRate, int numChannels, bool floatSamples, int maxBlockSize);

        void write (const juce::AudioBuffer<float>& source, int startSample, int numSamples);
        // Completes the file in its temporary place; commit() then moves it.
        void close();
        void commit() { pending.commit(); }

    private:
        juce::File target;
        PendingFile pending;
        juce::FileOutputStream* stream = nullptr; // owned by `writer`
        std::unique_ptr<juce::AudioFormatWriter> writer; // destroyed before `pending` deletes its file
        bool floatSamples;
        std::vector<std::vector<int>> fixedPoint;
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
