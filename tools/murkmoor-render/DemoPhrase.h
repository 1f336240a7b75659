#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace murkmoor::render
{
    constexpr double demoSampleRate = 48000.0;
    constexpr double demoBpm = 120.0;

    // Eight seconds of plucked strings (Karplus-Strong), with strummed chords,
    // a melody and a kick and snare, in stereo: something to hear the plug-in
    // on when no audio file is at hand. The same every time.
    juce::AudioBuffer<float> makeDemoPhrase (double sampleRate = demoSampleRate);
}
