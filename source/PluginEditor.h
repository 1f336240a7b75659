#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class MurkmoorAudioProcessor;

// Dark slate-and-teal style: monospaced labels, custom knobs and tick boxes.
class FennickLookAndFeel : public juce::LookAndFeel_V4
{
public:
    FennickLookAndFeel();
    ~FennickLookAndFeel() override;

    void drawTickBox (juce::Graphics&, juce::Component&,
                      float x, float y, float w, float h,
                      bool ticked, bool isEnabled,
                      bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    juce::Font getComboBoxFont (juce::ComboBox&) override;

    // Labels never use their own font: a slider's value box is 21 px bold,
    // every other label 14 px plain.
    juce::Font getLabelFont (juce::Label&) override;

    void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height,
                           float sliderPos, float rotaryStartAngle, float rotaryEndAngle,
                           juce::Slider&) override;
};

class MurkmoorAudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    explicit MurkmoorAudioProcessorEditor (MurkmoorAudioProcessor& processor);
    ~MurkmoorAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    // Everything the window shows, always laid out at 480 × 482 and scaled to
    // the window, so resizing never re-lays it out.
    class Panel : public juce::Component
    {
    public:
        static constexpr int width = 480;
        static constexpr int height = 482;

        explicit Panel (MurkmoorAudioProcessor& processor);
        ~Panel() override;

        void paint (juce::Graphics&) override;
        void resized() override;

        // The parts are public so that tests can reach them by name.
        MurkmoorAudioProcessor& processor;

        juce::Label titleLabel { {}, {} };
        juce::Label vendorLabel { {}, {} };
        juce::Label bleedLabel { {}, {} };
        juce::Label fuzzLabel { {}, {} };
        juce::Label grainLabel { {}, {} };
        juce::Label ageLabel { {}, {} };

        juce::Slider bleedSlider;
        juce::Slider fuzzSlider;
        juce::Slider grainSlider;
        juce::Slider ageSlider;

        // Declared after the sliders so that they go first: an attachment
        // must never outlive the slider it observes.
        using SliderAttachment = juce::AudioProcessorValueTreeState::SliderAttachment;
        std::unique_ptr<SliderAttachment> bleedAttachment;
        std::unique_ptr<SliderAttachment> fuzzAttachment;
        std::unique_ptr<SliderAttachment> grainAttachment;
        std::unique_ptr<SliderAttachment> ageAttachment;

    private:
        void configureSlider (juce::Slider&);

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Panel)
    };

private:
    FennickLookAndFeel lnf;
    Panel panel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MurkmoorAudioProcessorEditor)
};
