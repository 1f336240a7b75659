#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace murkmoor::render
{
    struct KnobMove
    {
        double seconds;
        int knob; // index into `knobs`
        float percent;
    };

    // Reads lines "SECONDS KNOB VALUE" ('#' comments and blank lines allowed),
    // ordered by time; moves at the same time keep the file's order.
    // Throws Failure: runtime when the file cannot be read, usage for a bad line.
    std::vector<KnobMove> readAutomation (const juce::File& file);

    std::vector<KnobMove> parseAutomation (const juce::String& text, const juce::String& fileName);

    // Applies moves to a stream of blocks: a move takes effect from the first
    // block that starts at or after its time, as a host applies automation
    // at block starts.
    class AutomationCursor
    {
    public:
        AutomationCursor (std::vector<KnobMove> moves, double sampleRate);

        // Calls apply (knob, percent) for each move due at a block starting at `blockStart`.
        template <typename Apply>
        void advanceTo (juce::int64 blockStart, Apply&& apply)
        {
            while (next < moves.size() && startSample (moves[next]) <= blockStart)
            {
                apply (moves[next].knob, moves[next].percent);
                ++next;
            }
        }

    private:
        juce::int64 startSample (const KnobMove& move) const;

        std::vector<KnobMove> moves;
        double sampleRate;
        size_t next = 0;
    };
}
