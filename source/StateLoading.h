#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// Applies a state blob saved by getStateInformation to `apvts`: only PARAM
// children set parameters, a parameter without one keeps its value, a value
// that is not a number counts as missing, and a blob that is damaged, foreign
// or unsafe for the framework's XML reader changes nothing.
void loadState (juce::AudioProcessorValueTreeState& apvts, const void* data, int sizeInBytes);
