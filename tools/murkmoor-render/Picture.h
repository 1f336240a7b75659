#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_graphics/juce_graphics.h>

#include <complex>
#include <vector>

namespace murkmoor::render
{
    // Radix-2 complex FFT of one fixed size, in place.
    class SmallFft
    {
    public:
        explicit SmallFft (int order);

        int getSize() const { return size; }
        void perform (std::vector<std::complex<float>>& data) const;

    private:
        int size;
        std::vector<std::complex<float>> twiddles;
        std::vector<int> bitReversed;
    };

    // What one signal looks like, gathered while it streams past: per pixel
    // column the waveform's extremes and RMS, and the averaged spectrum of the
    // short-time FFT frames centred in that column. Memory depends on the
    // picture's width, never on the signal's length.
    class SignalPicture
    {
    public:
        static constexpr int fftOrder = 10;
        static constexpr int numBins = (1 << fftOrder) / 2 + 1;

        // `timelineLength`: the samples the picture's width stands for.
        SignalPicture (int columns, juce::int64 timelineLength, double sampleRate);

        void add (const juce::AudioBuffer<float>& audio, int startSample, int numSamples, int numChannels);
        // Flushes the last frames; call once after the last add().
        void finish();

        int getNumColumns() const { return (int) columns.size(); }
        double getSampleRate() const { return sampleRate; }
        juce::int64 getTimelineLength() const { return timelineLength; }
        juce::int64 getSignalLength() const { return received; }

        struct Column
        {
            float minimum = 0.0f, maximum = 0.0f;
            double sumOfSquares = 0.0;
            juce::int64 samples = 0;
            std::vector<float> power; // per bin, summed over `frames`
            int frames = 0;
        };

        const Column& getColumn (int index) const { return columns[(size_t) index]; }

    private:
        int columnOf (juce::int64 sample) const;
        void pushSpectrumSample (float mono);
        void analyseFrame();

        std::vector<Column> columns;
        juce::int64 timelineLength;
        double sampleRate;
        juce::int64 received = 0;

        SmallFft fft { fftOrder };
        std::vector<float> window, history;
        std::vector<std::complex<float>> frame;
        int historyPos = 0, hop = 1, sinceFrame = 0;
        juce::int64 pushed = 0; // samples through the spectrum history, including the leading padding
    };

    // One knob's value over the output's timeline: where each step starts.
    struct AutomationLane
    {
        juce::String name;
        std::vector<std::pair<juce::int64, float>> steps; // (output sample, percent), the first at 0
    };

    struct PictureText
    {
        juce::String title, inputLabel, outputLabel;
        std::vector<AutomationLane> lanes; // drawn under the output
    };

    // The time axis of a picture `seconds` long: a tick at every multiple of
    // a round step, labelled with as many decimals as the step needs.
    struct TimeTick
    {
        double seconds;
        juce::String label;
    };
    std::vector<TimeTick> timeTicks (double seconds);

    // A text drawn on the picture and where, so that what the picture says
    // can be read back without reading pixels.
    struct PlacedLabel
    {
        juce::String text;
        juce::Rectangle<int> area;
    };

    struct Drawing
    {
        juce::Image image;
        std::vector<PlacedLabel> labels;
    };

    Drawing drawPicture (const SignalPicture& input, const SignalPicture& output, const PictureText& text);

    constexpr int pictureWidth = 1200;
    constexpr int plotLeft = 64, plotRight = 76; // room for the level labels left, the colour scale right
    constexpr int plotColumns = pictureWidth - plotLeft - plotRight;
}
