/*
 * Draws the plug-in window and ties its four knobs to the processor's parameters. The editor hands
 * one look and feel to its child panel, so the panel's labels and sliders find their drawing code
 * and default colours through the parent chain. Each slider attachment then carries values both
 * ways between a slider and the parameter tree. Layout happens in fixed panel coordinates, and a
 * transform taken from the window's width turns those into window pixels.
 */
#include "PluginEditor.h"
#include "Parameters.h"
#include "PluginProcessor.h"

#include <cmath>

namespace
{
    namespace colours
    {
        // The values are packed ARGB with the alpha byte first, so 0xff at the front means opaque.
        constexpr juce::uint32 background = 0xff1a222e;
        constexpr juce::uint32 header = 0xff5f8b86;
        constexpr juce::uint32 labelText = 0xffd8dde2;
        constexpr juce::uint32 headerText = 0xff16202b;
        constexpr juce::uint32 valueText = 0xffccd4db;
        constexpr juce::uint32 valueBackground = 0xff2b3643;
        // Alpha is zero, so the value box shows no outline.
        constexpr juce::uint32 valueOutline = 0x00000000;

        constexpr juce::uint32 track = 0xff38424f;
        constexpr juce::uint32 ink = 0xffe9e5d9; // value arc, pointer, tick cross
        constexpr juce::uint32 bodyTop = 0xff3a4655;
        constexpr juce::uint32 bodyBottom = 0xff29323f;
        constexpr juce::uint32 bodyOutline = 0xff141b24;
        constexpr juce::uint32 tickOn = 0xff5f8b86;
        constexpr juce::uint32 tickOff = 0xff3c4a58;
    }

    // The face is asked for by JUCE's generic monospaced name, so the glyphs, and with them the
    // text widths, depend on the platform.
    juce::Font monospaced (float height, int style)
    {
        return juce::Font (juce::FontOptions (juce::Font::getDefaultMonospacedFontName(), height, style));
    }
}

//==============================================================================
FennickLookAndFeel::FennickLookAndFeel()
{
    // These are defaults: a colour set on a component itself wins, which is how the two header
    // labels get dark text despite the label colour given here.
    setColour (juce::ResizableWindow::backgroundColourId, juce::Colour (colours::background));
    setColour (juce::Label::textColourId, juce::Colour (colours::labelText));
    setColour (juce::Slider::textBoxTextColourId, juce::Colour (colours::valueText));
    setColour (juce::Slider::textBoxBackgroundColourId, juce::Colour (colours::valueBackground));
    setColour (juce::Slider::textBoxOutlineColourId, juce::Colour (colours::valueOutline));
    setColour (juce::ToggleButton::textColourId, juce::Colour (colours::labelText));
}

FennickLookAndFeel::~FennickLookAndFeel() = default;

void FennickLookAndFeel::drawTickBox (juce::Graphics& g, juce::Component&,
                                      float x, float y, float w, float h,
                                      bool ticked, bool /*isEnabled*/,
                                      bool /*shouldDrawButtonAsHighlighted*/, bool /*shouldDrawButtonAsDown*/)
{
    // One pixel of inset leaves room for the outer half of the 1.6 px stroke, 0.8 px, inside the
    // box.
    const juce::Rectangle<float> box (x + 1.0f, y + 1.0f, juce::jmax (0.0f, w - 2.0f), juce::jmax (0.0f, h - 2.0f));
    g.setColour (juce::Colour (ticked ? colours::tickOn : colours::tickOff));
    g.drawRoundedRectangle (box, 3.0f, 1.6f);

    if (! ticked)
        return;

    // The inset comes from the width on both axes, so a tall box gets a tall cross.
    const float d = 0.3f * w;
    // For a 20 by 20 box at the origin d is 6, so the cross runs from 6 to 14 on both axes.
    const juce::Rectangle<float> inner (x + d, y + d, juce::jmax (0.0f, w - 2.0f * d), juce::jmax (0.0f, h - 2.0f * d));
    g.setColour (juce::Colour (colours::ink));
    g.drawLine (inner.getX(), inner.getY(), inner.getRight(), inner.getBottom(), 1.8f);
    g.drawLine (inner.getX(), inner.getBottom(), inner.getRight(), inner.getY(), 1.8f);
}

juce::Font FennickLookAndFeel::getComboBoxFont (juce::ComboBox&)
{
    return monospaced (14.0f, juce::Font::plain);
}

// A label without a parent takes the plain font too, since a dynamic_cast of a null pointer gives
// null.
juce::Font FennickLookAndFeel::getLabelFont (juce::Label& label)
{
    // A slider's value box is a label whose parent is the slider.
    if (dynamic_cast<juce::Slider*> (label.getParentComponent()) != nullptr)
        return monospaced (21.0f, juce::Font::bold);

    return monospaced (14.0f, juce::Font::plain);
}

void FennickLookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height,
                                           float sliderPos, float rotaryStartAngle, float rotaryEndAngle,
                                           juce::Slider&)
{
    // The 6 px margin is for the arc, which lies outside the body. For a 146 px square the area is
    // 134, r is 63 and the arc's radius 69; with half its 3 px stroke it reaches 70.5 from the
    // centre, inside the 73 available.
    const juce::Rectangle<float> area ((float) x + 6.0f, (float) y + 6.0f,
                                       juce::jmax (0.0f, (float) width - 12.0f),
                                       juce::jmax (0.0f, (float) height - 12.0f));

    // Below 12 px the area is empty and r is negative; the arcs still get r + 6.
    const float r = juce::jmin (area.getWidth(), area.getHeight()) / 2.0f - 4.0f;
    const float cx = area.getCentreX();
    const float cy = area.getCentreY();

    const juce::PathStrokeType arcStroke (3.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

    juce::Path track;
    track.addCentredArc (cx, cy, r + 6.0f, r + 6.0f, 0.0f, rotaryStartAngle, rotaryEndAngle, true);
    g.setColour (juce::Colour (colours::track));
    g.strokePath (track, arcStroke);

    // sliderPos is the proportion of the travel, 0 to 1. With JUCE's default sweep from 1.2π to
    // 2.8π, 0.5 gives 2π, which points straight up.
    const float toAngle = rotaryStartAngle + sliderPos * (rotaryEndAngle - rotaryStartAngle);

    // Up to a thousandth of the travel the bare track stands for zero; beyond that the value arc
    // is painted over the track from the same start angle.
    if (sliderPos > 0.001f)
    {
        juce::Path value;
        value.addCentredArc (cx, cy, r + 6.0f, r + 6.0f, 0.0f, rotaryStartAngle, toAngle, true);
        g.setColour (juce::Colour (colours::ink));
        g.strokePath (value, arcStroke);
    }

    // The gradient is linear and runs from the top of the body to its bottom. The body is painted
    // before the pointer, which would otherwise be covered.
    g.setGradientFill (juce::ColourGradient (juce::Colour (colours::bodyTop), cx, cy - r,
                                             juce::Colour (colours::bodyBottom), cx, cy + r, false));
    g.fillEllipse (cx - r, cy - r, 2.0f * r, 2.0f * r);

    g.setColour (juce::Colour (colours::bodyOutline));
    g.drawEllipse (cx - r, cy - r, 2.0f * r, 2.0f * r, 1.5f);

    // Angles are clockwise from straight up, hence x by sine and y by minus cosine.
    const float s = ::sinf (toAngle);
    const float c = ::cosf (toAngle);
    g.setColour (juce::Colour (colours::ink));
    g.drawLine (cx + 0.3f * r * s, cy - 0.3f * r * c,
                cx + 0.86f * r * s, cy - 0.86f * r * c,
                2.4f);
}

//==============================================================================
MurkmoorAudioProcessorEditor::Panel::Panel (MurkmoorAudioProcessor& p)
    : processor (p)
{
    struct LabelSetting
    {
        juce::Label& label;
        const char* text;
        juce::uint32 colour;
        juce::Justification justification;
    };

    // The rows hold references, so the loop below changes the panel's own labels even though the
    // table is const.
    const LabelSetting labels[] = {
        { titleLabel, "MURKMOOR", colours::headerText, juce::Justification::centredLeft },
        { vendorLabel, "Orvek", colours::headerText, juce::Justification::centredRight },
        { bleedLabel, "BLEED", colours::labelText, juce::Justification::centred },
        { fuzzLabel, "FUZZ", colours::labelText, juce::Justification::centred },
        { grainLabel, "GRAIN", colours::labelText, juce::Justification::centred },
        { ageLabel, "AGE", colours::labelText, juce::Justification::centred },
    };

    for (const auto& setting : labels)
    {
        setting.label.setText (setting.text, juce::dontSendNotification);
        setting.label.setColour (juce::Label::textColourId, juce::Colour (setting.colour));
        setting.label.setJustificationType (setting.justification);
        // Without a border the text starts exactly at the label's edge, which lines the title up
        // with the panel's 16 px margin.
        setting.label.setBorderSize (juce::BorderSize<int> (0));
        addAndMakeVisible (setting.label);
    }

    // The look and feel draws every label in its own font, so these two only
    // matter to code that asks the label for its font.
    titleLabel.setFont (monospaced (22.0f, juce::Font::bold));
    vendorLabel.setFont (monospaced (13.0f, juce::Font::bold));

    for (auto* slider : { &bleedSlider, &fuzzSlider, &grainSlider, &ageSlider })
        configureSlider (*slider);

    // The attachment gives the slider the parameter's range, step, current value and text
    // conversion, which is why configureSlider sets none of them. The ID must be one that
    // createParameterLayout added.
    bleedAttachment = std::make_unique<SliderAttachment> (processor.apvts, murkmoor::knobId (murkmoor::knob::bleed), bleedSlider);
    fuzzAttachment = std::make_unique<SliderAttachment> (processor.apvts, murkmoor::knobId (murkmoor::knob::fuzz), fuzzSlider);
    grainAttachment = std::make_unique<SliderAttachment> (processor.apvts, murkmoor::knobId (murkmoor::knob::grain), grainSlider);
    ageAttachment = std::make_unique<SliderAttachment> (processor.apvts, murkmoor::knobId (murkmoor::knob::age), ageSlider);
}

MurkmoorAudioProcessorEditor::Panel::~Panel() = default;

void MurkmoorAudioProcessorEditor::Panel::configureSlider (juce::Slider& slider)
{
    slider.setSliderStyle (juce::Slider::RotaryVerticalDrag);
    // The false keeps the box editable. Its height of 28 must agree with the 28 that resized adds
    // below each knob's square, and its width of 96 fits under the smallest knob, 112 px wide.
    slider.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 96, 28);
    slider.setTextValueSuffix (" %");
    slider.setColour (juce::Slider::textBoxTextColourId, juce::Colour (colours::valueText));
    slider.setColour (juce::Slider::textBoxBackgroundColourId, juce::Colour (colours::valueBackground));
    slider.setColour (juce::Slider::textBoxOutlineColourId, juce::Colour (colours::valueOutline));
    addAndMakeVisible (slider);
}

void MurkmoorAudioProcessorEditor::Panel::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (colours::background));
    g.setColour (juce::Colour (colours::header));
    // The 44 px band must match headerH in resized, or the title and vendor name leave their
    // background.
    g.fillRect (0, 0, getWidth(), juce::jmin (getHeight(), 44));
}

// Clamps keep the row heights from going negative in a short panel. At 480 by 482 the body starts
// at y 56 and is 414 high: 198 for the first row, 18 for the gap and 198 for the second, leaving
// 12 px below.
void MurkmoorAudioProcessorEditor::Panel::resized()
{
    const int w = getWidth();
    const int h = getHeight();

    const int headerH = juce::jmin (h, 44);
    const int innerW = juce::jmax (0, w - 32);
    const int left = 16;

    const int headerRowH = juce::jmax (0, headerH - 12);
    const int titleW = (2 * innerW) / 3;
    titleLabel.setBounds (left, 6, titleW, headerRowH);
    // The vendor label takes what the integer division leaves: 448 splits into 298 and 150.
    vendorLabel.setBounds (left + titleW, 6, innerW - titleW, headerRowH);

    const int bodyY = headerH + 12;
    const int bodyH = juce::jmax (0, h - headerH - 24);
    // The first row is served first, then the gap, so a shorter panel would take height from the
    // second row before either.
    const int row1H = juce::jmin (bodyH, 198);
    const int gap = juce::jmin (bodyH - row1H, 18);
    const int row2Y = bodyY + row1H + gap;
    const int row2H = bodyH - row1H - gap;

    const int leftW = innerW / 2;
    const int rightX = left + leftW;
    const int rightW = innerW - leftW;

    // Label on top, a 2 px gap, then the knob square and its 28 px value box
    // sitting on the cell's bottom edge, centred across the cell.
    auto layoutCell = [] (juce::Label& label, juce::Slider& slider, int x, int y, int cellW, int cellH, int cap) {
        const int labelH = juce::jmin (cellH, 22);
        label.setBounds (x, y, cellW, labelH);

        int rest = cellH - labelH;
        rest -= juce::jmin (rest, 2);
        const int avail = rest - 28;

        // The smallest limit wins. In a 198 px cell 146 px remain for the square, so BLEED gets
        // 146 rather than its cap of 150, while the other three stop at their caps.
        const int size = juce::jmin (cellW, avail, cap);
        // BLEED lands at x 16 + 112 - 73 = 55 and y 56 + 198 - 174 = 80, right below its label and
        // gap. A smaller knob keeps the bottom edge, so its space to the label grows.
        slider.setBounds (x + cellW / 2 - size / 2, y + cellH - (size + 28), size, size + 28);
    };

    layoutCell (bleedLabel, bleedSlider, left, bodyY, leftW, row1H, 150);
    layoutCell (fuzzLabel, fuzzSlider, rightX, bodyY, rightW, row1H, 112);
    layoutCell (grainLabel, grainSlider, left, row2Y, leftW, row2H, 124);
    layoutCell (ageLabel, ageSlider, rightX, row2Y, rightW, row2H, 124);
}

//==============================================================================
MurkmoorAudioProcessorEditor::MurkmoorAudioProcessorEditor (MurkmoorAudioProcessor& p)
    : juce::AudioProcessorEditor (p),
      panel (p)
{
    setLookAndFeel (&lnf);
    addAndMakeVisible (panel);

    setResizable (true, true);
    setResizeLimits (360, 361, 960, 964);
    // The ratio is the panel's own, so scaling by width also fits the height: 960 wide gives 964,
    // and 360 gives 361.5, hence the lower limit of 361.
    getConstrainer()->setFixedAspectRatio (480.0 / 482.0);
    // Comes last because it triggers resized, by which time the limits and the panel are in place.
    setSize (480, 482);
}

MurkmoorAudioProcessorEditor::~MurkmoorAudioProcessorEditor()
{
    // The look and feel is destroyed after the panel; no component may still point at it.
    setLookAndFeel (nullptr);
}

void MurkmoorAudioProcessorEditor::paint (juce::Graphics& g)
{
    // Same colour as the panel, so a sliver left by rounding the window's height does not show.
    g.fillAll (juce::Colour (colours::background));
}

void MurkmoorAudioProcessorEditor::resized()
{
    // Both operands are cast because an integer division would turn 720 / 480 into 1 instead of
    // 1.5.
    const float scale = (float) getWidth() / (float) Panel::width;
    panel.setTransform (juce::AffineTransform::scale (scale));
    // These bounds are in units before the transform and stay the same, so later window sizes
    // change the scale without running the panel's layout again.
    panel.setBounds (0, 0, Panel::width, Panel::height);
}
