/*
 * Renders the plug-in's editor off screen, without a window or a host, and writes the picture to
 * the PNG file named by the one argument. The exit code is 2 for wrong usage, 1 if the file could
 * not be written and 0 otherwise.
 */
#include "PluginProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <iostream>
#include <memory>

int main (int argc, char* argv[])
{
    if (argc != 2)
    {
        std::cerr << "usage: murkmoor-editor-snapshot OUTPUT.png\n";
        return 2;
    }

    // Declared first so that it is destroyed last: the processor and editor need JUCE's message
    // manager for their whole life.
    const juce::ScopedJuceInitialiser_GUI gui;

    const auto output = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (argv[1]));

    int result = 0;
    {
        MurkmoorAudioProcessor processor;
        std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());

        // An explicit software image, so the picture is the same on every machine.
        juce::Image image (juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true, juce::SoftwareImageType());
        {
            juce::Graphics g (image);
            editor->paintEntireComponent (g, true);
        }

        // A FileOutputStream appends to a file that exists, so an older picture has to go first.
        output.deleteFile();
        juce::FileOutputStream stream (output);
        juce::PNGImageFormat png;

        if (! stream.openedOk() || ! png.writeImageToStream (image, stream))
        {
            std::cerr << "murkmoor-editor-snapshot: could not write " << output.getFullPathName() << '\n';
            result = 1;
        }
    }

    return result;
}
