#include "PluginEditor.h"
#include "PluginProcessor.h"

MurkmoorAudioProcessorEditor::MurkmoorAudioProcessorEditor (MurkmoorAudioProcessor& processor)
    : juce::GenericAudioProcessorEditor (processor)
{
}
