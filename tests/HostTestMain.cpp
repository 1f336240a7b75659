#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <csignal>

// Hosting needs JUCE's message manager on the thread that loads plug-ins.
int main (int argc, char** argv)
{
    // As hosts commonly run: a write to a pipe or socket whose other end has
    // closed fails with EPIPE rather than ending the process (a hosted test
    // once died of SIGPIPE on a loaded machine).
    std::signal (SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
