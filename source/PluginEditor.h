#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class MurkmoorAudioProcessor;

// Placeholder window until the plug-in's own editor lands: the framework's
// generic parameter editor.
class MurkmoorAudioProcessorEditor : public juce::GenericAudioProcessorEditor
{
public:
    explicit MurkmoorAudioProcessorEditor (MurkmoorAudioProcessor& processor);
};
