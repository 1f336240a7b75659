#pragma once

#include <juce_core/juce_core.h>

namespace murkmoor::render
{
    // A progress bar on stderr, drawn only on a terminal and only once a
    // render has run for a moment, so short renders and logs stay clean.
    // With a report descriptor, lines "DONE TOTAL" go there instead, for the
    // batch that runs this render to show.
    class Progress
    {
    public:
        Progress (bool enabled, juce::int64 totalSamples, double sampleRate, int reportFd = -1);
        ~Progress();

        void update (juce::int64 samplesDone);
        void clear();

    private:
        bool enabled;
        bool drawn = false;
        int reportFd;
        juce::int64 total;
        double sampleRate;
        double startTime, lastDrawTime = 0.0;
    };
}
