#pragma once

#include <juce_core/juce_core.h>

namespace murkmoor::render
{
    // A progress bar on stderr, drawn only on a terminal and only once a
    // render has run for a moment, so short renders and logs stay clean.
    class Progress
    {
    public:
        Progress (bool enabled, juce::int64 totalSamples, double sampleRate);
        ~Progress();

        void update (juce::int64 samplesDone);
        void clear();

    private:
        bool enabled;
        bool drawn = false;
        juce::int64 total;
        double sampleRate;
        double startTime, lastDrawTime = 0.0;
    };
}
