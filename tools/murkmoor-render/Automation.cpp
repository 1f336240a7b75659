/*
 * Turns automation text into knob moves sorted by time, and works out the sample each move starts
 * on. readAutomation loads the file and passes its text to parseAutomation, which throws at the
 * first bad line but only adds a warning for a line out of time order. AutomationCursor::advanceTo
 * stops at the first move that is not yet due, so it relies on moves in that sorted order.
 */
#include "Automation.h"

#include "Options.h"

#include <algorithm>
#include <cmath>

namespace murkmoor::render
{
    namespace
    {
        juce::String numberText (double value) { return exactText (value); }

        [[noreturn]] void badLine (const juce::String& where, const juce::String& reason)
        {
            throw Failure { where + reason, usageFailure };
        }
    }

    AutomationFile readAutomation (const juce::File& file)
    {
        const auto name = file.getFullPathName();

        // A missing path and a folder each get their own message here; other trouble shows up only
        // when the stream is opened.
        if (! file.exists())
            throw Failure { name + ": no such automation file", runtimeFailure };
        if (file.isDirectory())
            throw Failure { name + ": is a folder, not an automation file", runtimeFailure };

        juce::FileInputStream stream (file);
        if (! stream.openedOk())
            throw Failure { name + ": cannot be read: " + stream.getStatus().getErrorMessage(), runtimeFailure };

        return parseAutomation (stream.readEntireStreamAsString(), name);
    }

    AutomationFile parseAutomation (const juce::String& text, const juce::String& fileName)
    {
        AutomationFile result;
        auto& moves = result.moves;
        juce::StringArray lines;
        lines.addLines (text);

        for (int index = 0; index < lines.size(); ++index)
        {
            const auto where = fileName + ":" + juce::String (index + 1) + ": ";

            // The comment is cut off before trimming, so "2.5 fuzz 80 # louder" still gives three
            // fields and a line holding just a comment counts as blank.
            const auto line = lines[index].upToFirstOccurrenceOf ("#", false, false).trim();
            if (line.isEmpty())
                continue;

            juce::StringArray fields;
            fields.addTokens (line, " \t", "");
            fields.removeEmptyStrings();

            if (fields.size() != 3)
                badLine (where, "expected SECONDS KNOB VALUE (e.g. \"2.5 fuzz 80\"), found '" + line + "'");

            const auto seconds = parseNumber (fields[0]);
            if (! seconds || *seconds < 0.0)
                badLine (where, "'" + fields[0] + "' is not a time in seconds from 0 up");

            const int knob = findKnob (fields[1]);
            if (knob < 0)
                badLine (where, "'" + fields[1] + "' is not a knob (bleed, fuzz, grain or age)");

            const auto percent = parseNumber (fields[2]);
            if (! percent || *percent < 0.0 || *percent > 100.0)
                badLine (where, "'" + fields[2] + "' is not a percentage from 0 to 100");

            // The list is still in file order here, so back() is the previous move in the file.
            // Times 5, 1, 2 give one warning, for the 1, because 2 is not below 1.
            if (! moves.empty() && *seconds < moves.back().seconds)
                result.warnings.add (where + fields[0] + " s comes before " + numberText (moves.back().seconds)
                                     + " s on line " + juce::String (moves.back().line)
                                     + "; the moves are applied in time order");

            moves.push_back ({ *seconds, knob, (float) *percent, index + 1 });
        }

        std::stable_sort (moves.begin(), moves.end(), [] (const KnobMove& a, const KnobMove& b) { return a.seconds < b.seconds; });
        return result;
    }

    AutomationCursor::AutomationCursor (std::vector<KnobMove> movesToApply, double rate)
        : moves (std::move (movesToApply)), sampleRate (rate)
    {
    }

    juce::int64 AutomationCursor::startSample (const KnobMove& move) const
    {
        // A time written in decimal lands a hair above a whole sample now and then
        // (0.1 s × 44100); that still names the sample, not the next one.
        const double position = move.seconds * sampleRate;
        // Rounding up keeps a move from starting early: 0.00001 s at 48000 Hz is position 0.48 and
        // gives sample 1. Taking off a millionth of a sample first keeps 4410.0000000001 at 4410
        // instead of 4411.
        return (juce::int64) std::ceil (position - 1.0e-6);
    }
}
