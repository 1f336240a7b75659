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
        int line = 0; // in the automation file, for messages
    };

    struct AutomationFile
    {
        std::vector<KnobMove> moves;
        juce::StringArray warnings; // lines out of time order
    };

    // Reads lines "SECONDS KNOB VALUE" ('#' comments and blank lines allowed),
    // ordered by time; moves at the same time keep the file's order.
    // Throws Failure: runtime when the file cannot be read, usage for a bad line.
    AutomationFile readAutomation (const juce::File& file);

    AutomationFile parseAutomation (const juce::String& text, const juce::String& fileName);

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

        // The moves no block has reached yet.
        std::vector<KnobMove> remaining() const { return { moves.begin() + (std::ptrdiff_t) next, moves.end() }; }

        juce::int64 startSample (const KnobMove& move) const;

    private:
        std::vector<KnobMove> moves;
        double sampleRate;
        size_t next = 0;
    };
}
