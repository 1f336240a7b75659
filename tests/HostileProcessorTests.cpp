// The hostile host's tables in-process, on the processor built with
// AddressSanitizer and UndefinedBehaviorSanitizer: a host's values reach the
// knobs as the wrapper hands them on (setValueNotifyingHost), block sizes the
// wrapper itself would not survive are announced, and the editor's sliders
// can be read.

#include "HostileHost.h"
#include "PluginEditor.h"
#include "PluginProcessor.h"

namespace
{
    // The editor's attachments update on the message thread: this one, for
    // the whole test program.
    class GuiEnvironment : public testing::Environment
    {
    public:
        void SetUp() override { gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
        void TearDown() override { gui.reset(); }

    private:
        std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    };

    [[maybe_unused]] auto* const guiEnvironment = testing::AddGlobalTestEnvironment (new GuiEnvironment);

    std::optional<float> sliderValue (juce::AudioProcessorEditor& editor, int knob)
    {
        using Panel = MurkmoorAudioProcessorEditor::Panel;
        for (auto* child : editor.getChildren())
            if (auto* panel = dynamic_cast<Panel*> (child))
            {
                juce::Slider* const sliders[] = { &panel->bleedSlider, &panel->fuzzSlider, &panel->grainSlider, &panel->ageSlider };
                return (float) sliders[knob]->getValue();
            }
        return std::nullopt;
    }

    const hostile::Host processorHost {
        [] { return std::unique_ptr<juce::AudioProcessor> (std::make_unique<MurkmoorAudioProcessor>()); },
        // As the wrapper does: the rate and block size are set, then prepareToPlay.
        [] (juce::AudioProcessor& p, double rate, int announced) {
            p.setRateAndBufferSizeDetails (rate, announced);
            p.prepareToPlay (rate, announced);
        },
        sliderValue,
        { 512, 300, 0, -1, 1, INT_MAX, INT_MIN },
    };
}

TEST (HostileProcessor, AKnobKeepsWhatItCanUseOfEveryValue) { hostile::checkKnobValues (processorHost); }

TEST (HostileProcessor, EveryPreparationLeavesFiniteSound) { hostile::checkPreparations (processorHost); }

TEST (HostileProcessor, SurvivesEveryCallSequence) { hostile::checkCallSequences (processorHost); }

TEST (HostileProcessor, BlocksBeforeAnyPreparationPassTheInputDelayed)
{
    // Through the bundle JUCE's host does not process before it prepares; a
    // host of its own may, and the stages hold no lines yet.
    const auto input = hostile::noise (2, 5 * 300, 3);
    MurkmoorAudioProcessor processor;
    EXPECT_EQ (processor.getLatencySamples(), hostile::latency);
    const auto output = hostile::run (processor, input, 300);
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ (hostile::firstNotDelayed (output[(size_t) c], input[(size_t) c]), -1) << "channel " << c;
}

TEST (HostileProcessor, ARateAnnouncedWithoutAPreparationLeavesTheChainRunning)
{
    // What a host's setupProcessing while active would do through the wrapper:
    // the processor's rate changes, the stages stay prepared for the old one.
    // Only the tempo's beat length is taken from that rate.
    for (double rate : { hostile::doubleNaN, hostile::doubleInf, -hostile::doubleInf, 0.0, -48000.0 })
    {
        MurkmoorAudioProcessor processor;
        processor.setRateAndBufferSizeDetails (48000.0, 512);
        processor.prepareToPlay (48000.0, 512);
        processor.setRateAndBufferSizeDetails (rate, 512);
        const auto output = hostile::run (processor, hostile::noise (2, 4 * 512, 6), 512);
        EXPECT_EQ (hostile::firstNonFinite (output), -1) << rate;
    }
}
