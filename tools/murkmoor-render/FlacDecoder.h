#pragma once

#include <juce_core/juce_core.h>

#include <FLAC/stream_decoder.h>

#include <vector>

namespace murkmoor::render
{
    // A FLAC file decoded front to back through libFLAC itself, so that every
    // decoder error (a bad frame CRC, lost sync, an early end) stops the render:
    // JUCE's FLAC reader reports none of them and pads with silence.
    class FlacDecoder
    {
    public:
        // Reads the stream header and decodes the first frame. Throws Failure
        // when the file holds no audio or its header is unusable.
        explicit FlacDecoder (const juce::File& file);
        ~FlacDecoder();

        FlacDecoder (const FlacDecoder&) = delete;
        FlacDecoder& operator= (const FlacDecoder&) = delete;

        double getSampleRate() const { return sampleRate; }
        int getNumChannels() const { return numChannels; }
        int getBitsPerSample() const { return bitsPerSample; }
        juce::int64 getLength() const { return length; }

        // The next `numSamples` frames, as floats in [-1, 1). Throws Failure on
        // a decoder error or when the stream ends before its header's length.
        void read (float* const* destination, int numSamples);

        // Used by libFLAC's callbacks.
        void receive (const int* const* channels, int frameSamples, int frameBits);
        void receiveInfo (double rate, int channels, int bits, juce::int64 totalSamples);
        void receiveError (const char* what);

    private:
        bool decodeNextFrame();
        bool atEndOfFile() const;
        [[noreturn]] void fail (const juce::String& reason) const;
        juce::String timeText (juce::int64 sample) const;

        juce::File file;
        FLAC__StreamDecoder* decoder = nullptr;
        double sampleRate = 0.0;
        int numChannels = 0, bitsPerSample = 0;
        juce::int64 length = 0;

        std::vector<std::vector<float>> pending; // decoded, not yet read
        int pendingStart = 0, pendingCount = 0;
        juce::int64 decoded = 0, delivered = 0;
        juce::String error;
        bool finished = false;
    };
}
