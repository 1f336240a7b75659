#pragma once

#include "Options.h"

namespace murkmoor::render
{
    struct BatchSettings
    {
        juce::File program; // this tool, run once per file
        juce::File bundle;  // every file through the same one
    };

    // Renders every input of `options` into its output folder, `options.jobs`
    // files at once, each in a process of its own (with its own plug-in
    // instance and message thread). Prints one line per file as it finishes and
    // a final count; returns 1 when any file failed. Throws Failure for what
    // stops the batch before it starts (name collisions, an unusable folder).
    int renderBatch (const Options& options, const juce::File& workingFolder, const BatchSettings& settings);

    // Where each input of a batch is written: OUTDIR/NAME-murkmoor.wav.
    juce::File batchOutputFor (const juce::File& input, const juce::File& outputFolder);
}
