#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace testing_support
{
    // A playing transport that reports a tempo, or a position without tempo, or no position at all.
    struct TestPlayHead final : juce::AudioPlayHead
    {
        enum class Mode
        {
            tempo,
            noTempo,
            noPosition
        };
        Mode mode = Mode::tempo;
        double bpm = 120.0;

        juce::Optional<PositionInfo> getPosition() const override
        {
            if (mode == Mode::noPosition)
                return {};
            PositionInfo info;
            if (mode == Mode::tempo)
                info.setBpm (bpm);
            info.setIsPlaying (true);
            return info;
        }
    };
}
