/*
 * Reports how far a render has come, either as number pairs written to a descriptor or as a bar
 * redrawn in place on the terminal. A descriptor takes precedence and switches the bar off. Both
 * ways share lastDrawTime, which limits output to one update per redrawSeconds, and the `drawn`
 * flag lets clear() erase only a bar that was really shown.
 */
#include "Progress.h"

#include <cstdio>
#include <unistd.h>

namespace murkmoor::render
{
    namespace
    {
        constexpr double quietSeconds = 1.5; // renders shorter than this show no bar
        constexpr double redrawSeconds = 0.1;
        constexpr int barWidth = 32;

        double now() { return juce::Time::getMillisecondCounterHiRes() * 0.001; }
    }

    Progress::Progress (bool wanted, juce::int64 totalSamples, double rate, int fd)
        : enabled (wanted && fd < 0 && isatty (STDERR_FILENO) != 0), reportFd (fd), total (totalSamples), sampleRate (rate),
          startTime (now())
    {
    }

    // Also runs when an exception ends the render, so an error message does not land behind a
    // half-drawn bar.
    Progress::~Progress() { clear(); }

    void Progress::update (juce::int64 samplesDone)
    {
        if (reportFd >= 0)
        {
            const double time = now();
            // The last report skips the rate limit, so the reader gets to see DONE equal to TOTAL.
            if (time - lastDrawTime < redrawSeconds && samplesDone < total)
                return;
            lastDrawTime = time;
            char line[64];
            const int length = std::snprintf (line, sizeof (line), "%lld %lld\n", (long long) samplesDone, (long long) total);
            [[maybe_unused]] const auto written = ::write (reportFd, line, (size_t) length); // a lost report only delays the display
            return;
        }

        if (! enabled || total <= 0)
            return;

        const double time = now();
        if (time - startTime < quietSeconds || time - lastDrawTime < redrawSeconds)
            return;
        lastDrawTime = time;

        const double fraction = juce::jlimit (0.0, 1.0, (double) samplesDone / (double) total);
        const int filled = (int) (fraction * barWidth);
        const double elapsed = time - startTime;
        // Assumes the speed so far continues: 10 s spent on a quarter leaves 30 s.
        const double remaining = fraction > 0.0 ? elapsed * (1.0 - fraction) / fraction : 0.0;

        std::fprintf (stderr, "\r[%s%s] %3d%%  %.1f of %.1f s, %.0f s left ",
                      juce::String::repeatedString ("#", filled).toRawUTF8(),
                      juce::String::repeatedString (".", barWidth - filled).toRawUTF8(),
                      (int) (fraction * 100.0), (double) samplesDone / sampleRate, (double) total / sampleRate, remaining);
        std::fflush (stderr);
        drawn = true;
    }

    void Progress::clear()
    {
        if (! drawn)
            return;
        std::fprintf (stderr, "\r\033[K");
        std::fflush (stderr);
        drawn = false;
    }
}
