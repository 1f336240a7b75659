/*
 * Checks the plug-in's editor and its look and feel without a host, by reading back bounds, text,
 * colours and the pixels of software-rendered images. Both fixtures derive from GuiTest, whose
 * constructor starts JUCE's GUI before any component member is built. EditorTest owns a processor
 * with the editor made from it and reaches the controls through panel(), while LookAndFeelTest
 * calls the drawing functions directly. The knob and parameter tests change one end of an
 * attachment and read the other. No dispatch loop runs here, so a change made on another thread
 * arrives only while the test pumps the message queue itself.
 */
#include "PluginEditor.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>

// The framework's own message pump. Its public wrapper, runDispatchLoopUntil,
// exists only in builds with modal loops, which the plug-in does not enable.
namespace juce::detail
{
    // Declared by hand, so namespace and signature must match the framework's own definition or
    // the program won't link. With true it returns at once on an empty queue, and its result tells
    // the pumps below whether they may sleep.
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
    using Panel = MurkmoorAudioProcessorEditor::Panel;

    // One GUI initialisation for the whole test program, made by the first
    // test that needs it on the test thread, which thereby becomes the
    // message thread, and undone after the last test.
    class GuiEnvironment : public testing::Environment
    {
    public:
        // Calls after the first find gui set and do nothing, so the message thread stays the same
        // for the whole run. There is no lock: call it on the test thread, before any component
        // exists.
        static void ensure()
        {
            if (gui == nullptr)
                gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        }

        // By now the fixtures and their components are gone. If a filter left out the GUI tests,
        // gui is still null and the reset does nothing.
        void TearDown() override { gui.reset(); }

    private:
        static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    };

    // googletest takes ownership of the environment and deletes it. The variable exists only so
    // that the registration runs during static initialisation, before the tests start.
    [[maybe_unused]] auto* const guiEnvironment = testing::AddGlobalTestEnvironment (new GuiEnvironment);

    // Constructs the GUI before any member of a derived fixture.
    struct GuiTest : public testing::Test
    {
        // This has to be a constructor and not SetUp(): SetUp() runs only after the derived
        // fixture's members, such as an editor or a slider, have been constructed.
        GuiTest() { GuiEnvironment::ensure(); }
    };

    // Always takes the full time, even when the queue is empty, so it suits tests that want to let
    // things happen rather than wait for a known result.
    void pumpMessages (int milliseconds)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;

        // Pending messages are dispatched back to back; the 1 ms sleep comes only when the queue
        // is empty, so that waiting doesn't spin.
        while (juce::Time::getMillisecondCounter() < end)
            if (! juce::detail::dispatchNextMessageOnSystemQueue (true))
                juce::Thread::sleep (1);
    }

    // Dispatches messages until done() holds and returns true, or returns false after the timeout.
    // A condition that already holds returns without dispatching anything.
    bool pumpUntil (const std::function<bool()>& done, int timeoutMilliseconds = 2000)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMilliseconds;

        while (! done())
        {
            // The deadline is looked at after done(), so a condition met by the last message
            // dispatched still counts, even if the time has just run out.
            if (juce::Time::getMillisecondCounter() >= end)
                return false;

            if (! juce::detail::dispatchNextMessageOnSystemQueue (true))
                juce::Thread::sleep (1);
        }

        return true;
    }

    // Finds the value box as the slider's first Label child. The slider owns it; null means the
    // slider has no such child, so callers assert on the result first.
    juce::Label* valueBoxOf (juce::Slider& slider)
    {
        for (auto* child : slider.getChildren())
            if (auto* label = dynamic_cast<juce::Label*> (child))
                return label;

        return nullptr;
    }

    // Paints the component and its children at the component's own size, so an enlarged editor
    // gives an image in window pixels.
    juce::Image render (juce::Component& component)
    {
        // The image starts cleared to transparent, so an alpha of 0 means nothing was painted
        // there. The software type keeps the pixels in ordinary memory, independent of the
        // platform's native image format.
        juce::Image image (juce::Image::ARGB, component.getWidth(), component.getHeight(), true, juce::SoftwareImageType());
        juce::Graphics g (image);
        component.paintEntireComponent (g, true);
        return image;
    }

    ::testing::AssertionResult colourNear (juce::Colour actual, juce::uint32 expectedArgb, int tolerance)
    {
        const juce::Colour expected (expectedArgb);
        const auto diff = [] (juce::uint8 a, juce::uint8 b) { return std::abs ((int) a - (int) b); };

        // Alpha counts like the other channels, so a transparent pixel never matches an opaque
        // colour. With tolerance 3, an expected red of 0x3a (58) accepts 55 to 61.
        if (diff (actual.getRed(), expected.getRed()) <= tolerance
            && diff (actual.getGreen(), expected.getGreen()) <= tolerance
            && diff (actual.getBlue(), expected.getBlue()) <= tolerance
            && diff (actual.getAlpha(), expected.getAlpha()) <= tolerance)
            return ::testing::AssertionSuccess();

        return ::testing::AssertionFailure() << "got " << actual.toDisplayString (true) << ", expected "
                                             << expected.toDisplayString (true) << " within " << tolerance;
    }

    // The knob and tick-box drawings are made on a transparent image, so the
    // colour of a partly covered pixel keeps its hue (pixels are read back
    // unpremultiplied) and only its alpha shows the coverage.
    juce::Colour pixelAt (const juce::Image& image, juce::Point<float> p)
    {
        // Picks the pixel that contains the point: (20.5, 11.5) reads pixel (20, 11).
        return image.getPixelAt ((int) std::floor (p.x), (int) std::floor (p.y));
    }

    // Largest channel value of the 3 × 3 pixels around p.
    int brightestAround (const juce::Image& image, juce::Point<float> p, bool alpha = false)
    {
        // Looking at nine pixels lets a thin antialiased line be found even when its centre falls
        // between pixels.
        const int px = (int) std::floor (p.x), py = (int) std::floor (p.y);
        int best = 0;

        for (int y = py - 1; y <= py + 1; ++y)
            for (int x = px - 1; x <= px + 1; ++x)
            {
                const auto c = image.getPixelAt (x, y);
                // Red alone separates the ink (0xe9, 233) from the body at its lightest (0x3a,
                // 58). Alpha is for drawings on an empty image, where colour says nothing about
                // coverage.
                best = juce::jmax (best, alpha ? (int) c.getAlpha() : (int) c.getRed());
            }

        return best;
    }

    // The expected colours are written out again here and not read from the look and feel, so a
    // change of colour there fails a test.
    constexpr juce::uint32 trackColour = 0xff38424f;
    constexpr juce::uint32 inkColour = 0xffe9e5d9;
    constexpr juce::uint32 bodyTopColour = 0xff3a4655;
    constexpr juce::uint32 bodyBottomColour = 0xff29323f;

    // JUCE measures rotary angles clockwise from twelve o'clock. 1.2 pi is 216 degrees, at the
    // lower left, and 2.8 pi is 504, or 144 after a full turn, at the lower right: a sweep of 288
    // degrees with a 72 degree gap centred on the bottom.
    const float rotaryStart = juce::MathConstants<float>::pi * 1.2f;
    const float rotaryEnd = juce::MathConstants<float>::pi * 2.8f;
}

//==============================================================================
class EditorTest : public GuiTest
{
protected:
    // Must stay declared before the editor: the editor is created from it, and members are
    // destroyed in reverse order, so the editor goes first.
    MurkmoorAudioProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor { processor.createEditorIfNeeded() };

    // Searches the editor's direct children. The reference is good only as long as the current
    // editor, so fetch it again after replacing the editor.
    Panel& panel()
    {
        for (auto* child : editor->getChildren())
            if (auto* p = dynamic_cast<Panel*> (child))
                return *p;

        // googletest's fatal assertions work only in functions that return void; an exception ends
        // the test as a failure just the same.
        throw std::runtime_error ("the editor has no panel");
    }

    // The id must be one the processor declares, because getParameter returns null for an unknown
    // one.
    juce::RangedAudioParameter& parameter (const char* id) { return *processor.apvts.getParameter (id); }
};

TEST_F (EditorTest, LaysOutEveryPartAtTheFixedPanelSize)
{
    ASSERT_NE (dynamic_cast<MurkmoorAudioProcessorEditor*> (editor.get()), nullptr);
    EXPECT_EQ (editor->getBounds(), juce::Rectangle<int> (0, 0, 480, 482));
    EXPECT_EQ (panel().getBounds(), juce::Rectangle<int> (0, 0, 480, 482));
    EXPECT_TRUE (panel().isVisible());

    auto& p = panel();
    struct Row
    {
        const char* name;
        juce::Component* component;
        juce::Rectangle<int> bounds;
    };
    // The columns are (480 - 2 * 16) / 2 = 224 px wide and each knob is centred in its own: BLEED
    // at 55 + 146 / 2 = 128 = 16 + 224 / 2. Each slider is 28 px taller than wide, which leaves a
    // square above the value box.
    const Row table[] = {
        { "titleLabel", &p.titleLabel, { 16, 6, 298, 32 } },
        { "vendorLabel", &p.vendorLabel, { 314, 6, 150, 32 } },
        { "bleedLabel", &p.bleedLabel, { 16, 56, 224, 22 } },
        { "bleedSlider", &p.bleedSlider, { 55, 80, 146, 174 } },
        { "fuzzLabel", &p.fuzzLabel, { 240, 56, 224, 22 } },
        { "fuzzSlider", &p.fuzzSlider, { 296, 114, 112, 140 } },
        { "grainLabel", &p.grainLabel, { 16, 272, 224, 22 } },
        { "grainSlider", &p.grainSlider, { 66, 318, 124, 152 } },
        { "ageLabel", &p.ageLabel, { 240, 272, 224, 22 } },
        { "ageSlider", &p.ageSlider, { 290, 318, 124, 152 } },
    };

    for (const auto& row : table)
    {
        EXPECT_EQ (row.component->getBounds(), row.bounds) << row.name;
        // Bounds are relative to the parent, so the numbers above mean something only if the
        // parent is the panel itself.
        EXPECT_EQ (row.component->getParentComponent(), &p) << row.name;
        EXPECT_TRUE (row.component->isVisible()) << row.name;
    }
}

// The editor always lays the panel out at 480 × 482; at another size the same
// rules give knobs limited by the free height and an uneven header split.
TEST_F (EditorTest, LayoutIsComputedFromThePanelSize)
{
    Panel p (processor);
    p.setSize (400, 420);

    struct Row
    {
        const char* name;
        juce::Component* component;
        juce::Rectangle<int> bounds;
    };
    // The columns are now (400 - 32) / 2 = 184 px wide. BLEED and FUZZ keep their size, while
    // GRAIN and AGE shrink from 124 to 84 px wide, so that they still end 12 px above the bottom:
    // 296 + 112 = 408 of 420, as 318 + 152 = 470 of 482.
    const Row table[] = {
        { "titleLabel", &p.titleLabel, { 16, 6, 245, 32 } },
        { "vendorLabel", &p.vendorLabel, { 261, 6, 123, 32 } },
        { "bleedLabel", &p.bleedLabel, { 16, 56, 184, 22 } },
        { "bleedSlider", &p.bleedSlider, { 35, 80, 146, 174 } },
        { "fuzzLabel", &p.fuzzLabel, { 200, 56, 184, 22 } },
        { "fuzzSlider", &p.fuzzSlider, { 236, 114, 112, 140 } },
        { "grainLabel", &p.grainLabel, { 16, 272, 184, 22 } },
        { "grainSlider", &p.grainSlider, { 66, 296, 84, 112 } },
        { "ageLabel", &p.ageLabel, { 200, 272, 184, 22 } },
        { "ageSlider", &p.ageSlider, { 250, 296, 84, 112 } },
    };

    for (const auto& row : table)
        EXPECT_EQ (row.component->getBounds(), row.bounds) << row.name;
}

TEST_F (EditorTest, LabelsCarryTheirTextColourAndJustification)
{
    auto& p = panel();
    struct Row
    {
        juce::Label* label;
        const char* text;
        juce::uint32 colour;
        juce::Justification justification;
    };
    const Row rows[] = {
        { &p.titleLabel, "MURKMOOR", 0xff16202b, juce::Justification::centredLeft },
        { &p.vendorLabel, "Orvek", 0xff16202b, juce::Justification::centredRight },
        { &p.bleedLabel, "BLEED", 0xffd8dde2, juce::Justification::centred },
        { &p.fuzzLabel, "FUZZ", 0xffd8dde2, juce::Justification::centred },
        { &p.grainLabel, "GRAIN", 0xffd8dde2, juce::Justification::centred },
        { &p.ageLabel, "AGE", 0xffd8dde2, juce::Justification::centred },
    };

    for (const auto& row : rows)
    {
        EXPECT_EQ (row.label->getText(), row.text);
        EXPECT_EQ (row.label->getName(), juce::String());
        EXPECT_EQ (row.label->findColour (juce::Label::textColourId).getARGB(), row.colour) << row.text;
        EXPECT_EQ (row.label->getJustificationType(), row.justification) << row.text;
        // JUCE labels have a border by default that would inset the text; with none, the title
        // starts exactly at the label's left edge.
        EXPECT_EQ (row.label->getBorderSize(), juce::BorderSize<int> (0)) << row.text;
    }
}

TEST_F (EditorTest, KnobsAreRotaryWithAnEditableValueBoxBelow)
{
    auto& p = panel();
    const std::pair<juce::Slider*, const char*> knobs[] = {
        { &p.bleedSlider, "50 %" }, { &p.fuzzSlider, "40 %" }, { &p.grainSlider, "20 %" }, { &p.ageSlider, "30 %" }
    };

    for (auto [slider, defaultText] : knobs)
    {
        // The default texts differ from knob to knob, so they serve to name the failing one.
        SCOPED_TRACE (defaultText);
        EXPECT_EQ (slider->getSliderStyle(), juce::Slider::RotaryVerticalDrag);
        EXPECT_EQ (slider->getTextBoxPosition(), juce::Slider::TextBoxBelow);
        EXPECT_TRUE (slider->isTextBoxEditable());
        EXPECT_EQ (slider->getTextBoxWidth(), 96);
        EXPECT_EQ (slider->getTextBoxHeight(), 28);
        EXPECT_EQ (slider->getTextValueSuffix(), " %");
        EXPECT_EQ (slider->findColour (juce::Slider::textBoxTextColourId).getARGB(), 0xffccd4dbu);
        EXPECT_EQ (slider->findColour (juce::Slider::textBoxBackgroundColourId).getARGB(), 0xff2b3643u);
        EXPECT_EQ (slider->findColour (juce::Slider::textBoxOutlineColourId).getARGB(), 0x00000000u);

        const auto rotary = slider->getRotaryParameters();
        EXPECT_FLOAT_EQ (rotary.startAngleRadians, rotaryStart);
        EXPECT_FLOAT_EQ (rotary.endAngleRadians, rotaryEnd);
        EXPECT_TRUE (rotary.stopAtEnd);

        EXPECT_DOUBLE_EQ (slider->getMinimum(), 0.0);
        EXPECT_DOUBLE_EQ (slider->getMaximum(), 100.0);
        // Compared as float, because 0.1 has different values in float and double and an exact
        // double comparison would depend on which one the range was built from.
        EXPECT_FLOAT_EQ ((float) slider->getInterval(), 0.1f);

        auto* box = valueBoxOf (*slider);
        ASSERT_NE (box, nullptr);
        EXPECT_EQ (box->getText(), defaultText);
        // The value box sits in the slider's lowest 28 px.
        EXPECT_EQ (box->getBottom(), slider->getHeight());
        EXPECT_EQ (box->getHeight(), 28);
    }
}

TEST_F (EditorTest, WindowIsResizableWithinLimitsAtAFixedAspectRatio)
{
    EXPECT_TRUE (editor->isResizable());
    EXPECT_NE (editor->resizableCorner, nullptr);

    auto* constrainer = editor->getConstrainer();
    ASSERT_NE (constrainer, nullptr);
    // The height limits follow from the widths: 360 * 482 / 480 = 361.5, cut to 361, and 960 * 482
    // / 480 = 964 exactly.
    EXPECT_EQ (constrainer->getMinimumWidth(), 360);
    EXPECT_EQ (constrainer->getMinimumHeight(), 361);
    EXPECT_EQ (constrainer->getMaximumWidth(), 960);
    EXPECT_EQ (constrainer->getMaximumHeight(), 964);
    EXPECT_DOUBLE_EQ (constrainer->getFixedAspectRatio(), 480.0 / 482.0);

    // Requests outside the limits or off the ratio end up inside both.
    const juce::Rectangle<int> requests[] = { { 0, 0, 2000, 2000 }, { 0, 0, 100, 100 }, { 0, 0, 700, 400 }, { 0, 0, 400, 900 }, { 0, 0, 960, 964 }, { 0, 0, 360, 361 } };
    for (auto request : requests)
    {
        // This call goes through the constrainer. The requests cover both limits, sizes too wide
        // and too tall for the ratio, and the two extreme sizes themselves.
        editor->setBoundsConstrained (request);
        const int w = editor->getWidth(), h = editor->getHeight();
        SCOPED_TRACE (request.toString() + " -> " + juce::String (w) + "x" + juce::String (h));
        EXPECT_GE (w, 360);
        EXPECT_LE (w, 960);
        EXPECT_GE (h, 361);
        EXPECT_LE (h, 964);
        // The ratio is cross-multiplied to stay in integers: one pixel of width changes the
        // difference by 482, one of height by 480. The smallest size gives 360 * 482 - 361 * 480 =
        // 240, about half a pixel.
        EXPECT_LE (std::abs (w * 482 - h * 480), 482) << "off the 480 : 482 ratio by more than a pixel";
    }
}

TEST_F (EditorTest, PanelScalesToTheWindowWithoutReLayout)
{
    struct Case
    {
        int width, height;
        float scale;
    };
    // The expected scale is the ratio of the widths: 360 / 480 = 0.75, whereas the rounded height
    // would give 361 / 482, about 0.749.
    const Case cases[] = { { 960, 964, 2.0f }, { 360, 361, 0.75f }, { 480, 482, 1.0f } };

    for (auto c : cases)
    {
        SCOPED_TRACE (c.width);
        editor->setSize (c.width, c.height);
        auto& p = panel();

        // A component's bounds don't include its transform, so they stay at the design size while
        // only the transform changes.
        EXPECT_EQ (p.getBounds(), juce::Rectangle<int> (0, 0, 480, 482));
        EXPECT_EQ (p.getTransform(), juce::AffineTransform::scale (c.scale));
        EXPECT_EQ (p.bleedSlider.getBounds(), juce::Rectangle<int> (55, 80, 146, 174));

        // What the user sees: the knob and the header band, in window pixels.
        const auto shown = editor->getLocalArea (&p.bleedSlider, p.bleedSlider.getLocalBounds().toFloat());
        // The area is taken in floats because edges can fall between pixels: at scale 0.75 the
        // left edge is at 55 * 0.75 = 41.25.
        EXPECT_FLOAT_EQ (shown.getX(), 55.0f * c.scale);
        EXPECT_FLOAT_EQ (shown.getY(), 80.0f * c.scale);
        EXPECT_FLOAT_EQ (shown.getWidth(), 146.0f * c.scale);
        EXPECT_FLOAT_EQ (shown.getHeight(), 174.0f * c.scale);
    }

    editor->setSize (960, 964);
    const auto image = render (*editor);
    // At scale 2 the 44 px header covers rows 0 to 87, so row 88 is the first of the background.
    EXPECT_EQ (image.getPixelAt (4, 87).getARGB(), 0xff5f8b86u);
    EXPECT_EQ (image.getPixelAt (4, 88).getARGB(), 0xff1a222eu);
}

TEST_F (EditorTest, PaintsTheHeaderBandAndVisibleText)
{
    const auto image = render (*editor);

    // The header is 44 px of teal on the slate background.
    EXPECT_EQ (image.getPixelAt (4, 0).getARGB(), 0xff5f8b86u);
    EXPECT_EQ (image.getPixelAt (470, 43).getARGB(), 0xff5f8b86u);
    EXPECT_EQ (image.getPixelAt (4, 44).getARGB(), 0xff1a222eu);
    // A point in the gap between the lower knobs, GRAIN ending at x = 190 and AGE starting at 290,
    // and below their labels, which end at y = 294.
    EXPECT_EQ (image.getPixelAt (240, 300).getARGB(), 0xff1a222eu);

    // Text shows up as pixels that differ from the ground: a missing typeface
    // would leave the labels blank.
    auto countInk = [&] (juce::Rectangle<int> area, juce::uint32 ground) {
        // Every pixel that isn't exactly the ground colour counts, including the antialiased edges
        // of the glyphs. The limits below only tell text from a blank area.
        int n = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                n += image.getPixelAt (x, y).getARGB() != ground ? 1 : 0;
        return n;
    };

    auto& p = panel();
    // Label bounds are relative to the panel. They serve as image coordinates because the editor
    // is at its initial size, with the panel at (0, 0) and scale 1.
    EXPECT_GT (countInk (p.titleLabel.getBounds(), 0xff5f8b86), 40);
    EXPECT_GT (countInk (p.vendorLabel.getBounds(), 0xff5f8b86), 20);
    EXPECT_GT (countInk (p.bleedLabel.getBounds(), 0xff1a222e), 20);

    auto* box = valueBoxOf (p.bleedSlider);
    ASSERT_NE (box, nullptr);
    // The value box is a child of the slider, so its area has to be converted to the editor's
    // coordinates first.
    EXPECT_GT (countInk (editor->getLocalArea (box, box->getLocalBounds()), 0xff2b3643), 40);
}

TEST_F (EditorTest, LookAndFeelReachesEveryComponent)
{
    auto* lnf = dynamic_cast<FennickLookAndFeel*> (&editor->getLookAndFeel());
    ASSERT_NE (lnf, nullptr);

    auto& p = panel();
    // Compared by address: the components must resolve to the very object the editor uses, not to
    // another instance with the same colours.
    EXPECT_EQ (&p.bleedSlider.getLookAndFeel(), lnf);
    EXPECT_EQ (&p.titleLabel.getLookAndFeel(), lnf);

    // The header labels carry their own bold fonts, but they are drawn in the
    // look and feel's 14 px plain one.
    EXPECT_FLOAT_EQ (p.titleLabel.getFont().getHeight(), 22.0f);
    EXPECT_TRUE (p.titleLabel.getFont().isBold());
    EXPECT_FLOAT_EQ (p.vendorLabel.getFont().getHeight(), 13.0f);
    for (auto* label : { &p.titleLabel, &p.vendorLabel })
    {
        const auto drawn = lnf->getLabelFont (*label);
        EXPECT_FLOAT_EQ (drawn.getHeight(), 14.0f);
        EXPECT_FALSE (drawn.isBold());
    }
}

//==============================================================================
TEST_F (EditorTest, MovingAKnobSetsItsParameter)
{
    auto& p = panel();
    const std::pair<juce::Slider*, const char*> knobs[] = {
        { &p.bleedSlider, "BLEED" }, { &p.fuzzSlider, "FUZZ" }, { &p.grainSlider, "GRAIN" }, { &p.ageSlider, "AGE" }
    };

    // Each knob gets its own value, 11, 28, 45 and 62, so a slider attached to the wrong parameter
    // can't pass by chance.
    float target = 11.0f;
    for (auto [slider, id] : knobs)
    {
        // The synchronous notification reaches the attachment before the call returns, so the
        // parameter can be read without pumping messages.
        slider->setValue (target, juce::sendNotificationSync);
        EXPECT_NEAR (processor.apvts.getRawParameterValue (id)->load(), target, 1e-4f) << id;
        // The raw value above is in percent, while getValue() is normalised to 0..1: 11 % reads as
        // 0.11.
        EXPECT_NEAR (parameter (id).getValue(), target / 100.0f, 1e-6f) << id;
        target += 17.0f;
    }
}

TEST_F (EditorTest, HostChangesMoveTheKnob)
{
    auto& p = panel();
    auto& bleed = parameter ("BLEED");

    // On the message thread the attachment follows at once.
    bleed.setValueNotifyingHost (bleed.convertTo0to1 (80.0f));
    EXPECT_NEAR (p.bleedSlider.getValue(), 80.0, 1e-4);

    // From any other thread it follows through the message queue.
    auto& age = parameter ("AGE");
    std::thread host ([&] { age.setValueNotifyingHost (age.convertTo0to1 (62.0f)); });
    // Joining first means the parameter has already changed and only the delivery to the slider is
    // outstanding, which needs the pump below.
    host.join();
    EXPECT_TRUE (pumpUntil ([&] { return std::abs (p.ageSlider.getValue() - 62.0) < 1e-4; }));

    auto* box = valueBoxOf (p.ageSlider);
    ASSERT_NE (box, nullptr);
    EXPECT_EQ (box->getText(), "62 %");
}

TEST_F (EditorTest, TypingIntoTheValueBoxSetsTheParameter)
{
    auto& p = panel();
    auto* box = valueBoxOf (p.fuzzSlider);
    ASSERT_NE (box, nullptr);

    box->showEditor();
    auto* textEditor = box->getCurrentTextEditor();
    ASSERT_NE (textEditor, nullptr);
    // The label owns this text editor, so the pointer must not be used after hideEditor().
    textEditor->setText ("33.3");
    // False means the typed text is not discarded, so hiding the editor commits it.
    box->hideEditor (false);

    EXPECT_NEAR (processor.apvts.getRawParameterValue ("FUZZ")->load(), 33.3f, 1e-4f);
    EXPECT_NEAR (p.fuzzSlider.getValue(), 33.3, 1e-4);
    // The box shows whole percents while the parameter and the slider keep 33.3.
    EXPECT_EQ (box->getText(), "33 %");

    // The suffix may be typed too.
    box->setText ("71.5 %", juce::sendNotificationSync);
    EXPECT_NEAR (processor.apvts.getRawParameterValue ("FUZZ")->load(), 71.5f, 1e-4f);
    EXPECT_EQ (box->getText(), "72 %");
}

// Attachments deliver host changes asynchronously; an editor closed while such
// a delivery is queued must leave nothing behind that the queue could reach.
TEST_F (EditorTest, ReopeningWhileTheHostAutomatesLeavesNothingDangling)
{
    // createEditorIfNeeded() hands back the active editor if there is one, so the fixture's editor
    // has to go first; otherwise two owners would hold the same object.
    editor.reset();

    std::atomic<bool> automating { true };
    std::thread host ([&] {
        // A fixed seed makes the sequence of values repeatable, though how it interleaves with the
        // openings still depends on the threads.
        juce::Random random (7);
        while (automating.load())
        {
            for (auto* param : processor.getParameters())
                param->setValueNotifyingHost (random.nextFloat());
            // About ten thousand changes a second, far denser than any host's
            // automation, yet sparse enough for the message queue to drain.
            std::this_thread::sleep_for (std::chrono::microseconds (100));
        }
    });

    for (int i = 0; i < 40; ++i)
    {
        // Destroyed at the end of each round while the other thread keeps changing parameters, so
        // an editor can close with deliveries still queued.
        std::unique_ptr<juce::AudioProcessorEditor> opened (processor.createEditorIfNeeded());
        ASSERT_NE (opened, nullptr);
        // Kept short so that the editors close in the midst of the automation; a few rounds also
        // paint, which exercises drawing under the same load.
        pumpMessages (2);
        if (i % 8 == 0)
            render (*opened);
    }

    automating = false;
    // The order matters: once the thread has ended nothing new can be queued, so the pump below
    // dispatches what was left over after all forty editors were destroyed.
    host.join();
    pumpMessages (20);
    EXPECT_EQ (processor.getActiveEditor(), nullptr);

    // A fresh editor shows the values the host left.
    editor.reset (processor.createEditorIfNeeded());
    auto& p = panel();
    EXPECT_NEAR (p.grainSlider.getValue(), processor.apvts.getRawParameterValue ("GRAIN")->load(), 1e-4);
}

//==============================================================================
class LookAndFeelTest : public GuiTest
{
protected:
    FennickLookAndFeel lnf;
    // Only an argument that the drawing functions require, and the owner of a value box for the
    // font tests. It is never given lnf as its own look and feel.
    juce::Slider slider;

    // A 200 × 200 knob: centre (100, 100), body radius 90, arcs at radius 96.
    static constexpr float centre = 100.0f, radius = 90.0f, arcRadius = 96.0f;

    // Draws one knob straight through the look and feel. The area is separate from the image size
    // so that a tiny knob can be drawn with room around it to show stray pixels.
    juce::Image drawKnob (float sliderPos, juce::Rectangle<int> area = { 0, 0, 200, 200 }, int imageSize = 200)
    {
        juce::Image image (juce::Image::ARGB, imageSize, imageSize, true, juce::SoftwareImageType());
        juce::Graphics g (image);
        lnf.drawRotarySlider (g, area.getX(), area.getY(), area.getWidth(), area.getHeight(),
                              sliderPos, rotaryStart, rotaryEnd, slider);
        return image;
    }

    // The box starts at (10, 10) in a 60 px image, which leaves an empty margin on every side.
    juce::Image drawTick (bool ticked, float w, float h)
    {
        juce::Image image (juce::Image::ARGB, 60, 60, true, juce::SoftwareImageType());
        juce::Graphics g (image);
        lnf.drawTickBox (g, slider, 10.0f, 10.0f, w, h, ticked, true, false, false);
        return image;
    }

    // Turns a rotary angle and a distance from the centre into image coordinates. Angle 0 is
    // straight up and y grows downwards, hence the minus: pi / 2 at distance 96 gives (196, 100).
    static juce::Point<float> onKnob (float angle, float distance)
    {
        return { centre + distance * std::sin (angle), centre - distance * std::cos (angle) };
    }

    // Maps a slider position to its angle: 0.5 gives 1.2 pi + 0.8 pi = 2 pi, straight up.
    static float angleAt (float proportion) { return rotaryStart + proportion * (rotaryEnd - rotaryStart); }
};

TEST_F (LookAndFeelTest, SetsTheDefaultColours)
{
    const std::pair<int, juce::uint32> colours[] = {
        { juce::ResizableWindow::backgroundColourId, 0xff1a222e },
        { juce::Label::textColourId, 0xffd8dde2 },
        { juce::Slider::textBoxTextColourId, 0xffccd4db },
        { juce::Slider::textBoxBackgroundColourId, 0xff2b3643 },
        { juce::Slider::textBoxOutlineColourId, 0x00000000 },
        { juce::ToggleButton::textColourId, 0xffd8dde2 },
    };

    for (auto [id, argb] : colours)
        EXPECT_EQ (lnf.findColour (id).getARGB(), argb) << std::hex << id;
}

TEST_F (LookAndFeelTest, BodyIsAGradientFromLightTopToDarkBottomWithADarkRim)
{
    // At position 0 the pointer aims at the lower left, clear of the vertical line on which all
    // the samples lie.
    const auto image = drawKnob (0.0f);

    // Four pixels inside the rim clears the outline, yet is only about 2 % into the 180 px
    // gradient, so the end colours still hold within the tolerance of 3.
    const auto top = pixelAt (image, { centre, centre - radius + 4.0f });
    const auto bottom = pixelAt (image, { centre, centre + radius - 4.0f });
    EXPECT_TRUE (colourNear (top, bodyTopColour, 3));
    EXPECT_TRUE (colourNear (bottom, bodyBottomColour, 3));
    EXPECT_GT (top.getPerceivedBrightness(), bottom.getPerceivedBrightness());
    EXPECT_TRUE (colourNear (pixelAt (image, { centre, centre }), juce::Colour (bodyTopColour).interpolatedWith (juce::Colour (bodyBottomColour), 0.5f).getARGB(), 3));

    // The 1.5 px outline on the rim is darker than the body next to it.
    EXPECT_LT (pixelAt (image, { centre, centre - radius }).getPerceivedBrightness(), top.getPerceivedBrightness());
    // Between the rim and the arcs nothing is drawn.
    EXPECT_EQ (pixelAt (image, { centre, centre - radius - 3.0f }).getAlpha(), 0);
}

TEST_F (LookAndFeelTest, ValueArcCoversTheTrackUpToTheValue)
{
    struct Case
    {
        float sliderPos;
        float inkUpTo;
    };
    // inkUpTo: the proportion of the track that the value arc covers.
    const Case cases[] = { { 0.0f, 0.0f }, { 0.001f, 0.0f }, { 0.5f, 0.5f }, { 1.0f, 1.0f } };

    for (auto c : cases)
    {
        SCOPED_TRACE (c.sliderPos);
        const auto image = drawKnob (c.sliderPos);

        // The samples keep 5 % away from the ends of the arcs. At radius 96 the sweep of 1.6 pi is
        // about 483 px long, so 5 % is some 24 px, beyond the reach of the round caps.
        for (float along : { 0.05f, 0.25f, 0.45f, 0.55f, 0.75f, 0.95f })
        {
            const auto colour = pixelAt (image, onKnob (angleAt (along), arcRadius));
            EXPECT_TRUE (colourNear (colour, along < c.inkUpTo ? inkColour : trackColour, 3)) << "at " << along;
        }

        // The track ends at the rotary range's ends: nothing at the bottom.
        EXPECT_EQ (pixelAt (image, onKnob (juce::MathConstants<float>::pi, arcRadius)).getAlpha(), 0);
    }
}

TEST_F (LookAndFeelTest, ValueArcAppearsJustAboveTheThreshold)
{
    // The round cap of even the shortest value arc covers the track's start.
    const auto start = onKnob (rotaryStart, arcRadius);
    EXPECT_TRUE (colourNear (pixelAt (drawKnob (0.001f), start), trackColour, 3));
    // 0.0015 of the track is less than one pixel long, so the ink found here comes from the cap.
    // The case above shows that 0.001 itself draws no value arc.
    EXPECT_TRUE (colourNear (pixelAt (drawKnob (0.0015f), start), inkColour, 3));
}

TEST_F (LookAndFeelTest, PointerRunsFromThirtyToEightySixPercentOfTheRadius)
{
    for (float sliderPos : { 0.0f, 0.25f, 0.5f, 0.8f, 1.0f })
    {
        SCOPED_TRACE (sliderPos);
        const auto image = drawKnob (sliderPos);
        const float angle = angleAt (sliderPos);

        for (float f : { 0.35f, 0.6f, 0.8f })
            EXPECT_GT (brightestAround (image, onKnob (angle, f * radius)), 170) << "no pointer at " << f;

        // Both samples lie 0.08 of the radius, about 7 px, beyond an end of the pointer, so
        // neither its cap nor the 3 × 3 window spoils them. The limits 100 and 170 sit between the
        // red of the body (at most 58) and that of the ink (233).
        for (float f : { 0.22f, 0.94f })
            EXPECT_LT (brightestAround (image, onKnob (angle, f * radius)), 100) << "pointer reaches " << f;

        EXPECT_LT (brightestAround (image, onKnob (angle + juce::MathConstants<float>::pi, 0.6f * radius)), 100)
            << "pointer on the opposite side";
        // Half a radian at 54 px from the centre is about 27 px to the side, well clear of the
        // pointer's width.
        EXPECT_LT (brightestAround (image, onKnob (angle + 0.5f, 0.6f * radius)), 100)
            << "pointer off its angle";
    }
}

TEST_F (LookAndFeelTest, TinyKnobAreaDrawsOnlyAroundTheAreaCentre)
{
    // Under 12 px the area is empty, the radius −4 and the arcs radius 2: the
    // drawing stays within a few pixels of the area's centre.
    struct Case
    {
        juce::Rectangle<int> bounds;
        juce::Point<float> areaCentre;
    };
    // Each axis loses 6 px per side but doesn't go below zero: 40 × 8 leaves 28 × 0, centred at
    // (20 + 6 + 14, 20 + 6) = (40, 26). The radius is then 0 / 2 - 4 = -4 and that of the arcs -4
    // + 6 = 2; the same sums give 188 / 2 - 4 = 90 and 96 for the 200 px knob.
    const Case cases[] = { { { 20, 20, 10, 8 }, { 26.0f, 26.0f } },
                           { { 20, 20, 40, 8 }, { 40.0f, 26.0f } },
                           { { 20, 20, 0, 0 }, { 26.0f, 26.0f } } };

    for (auto c : cases)
    {
        SCOPED_TRACE (c.bounds.toString());
        for (float sliderPos : { 0.0f, 1.0f })
        {
            const auto image = drawKnob (sliderPos, c.bounds, 60);
            int painted = 0;

            for (int y = 0; y < image.getHeight(); ++y)
                for (int x = 0; x < image.getWidth(); ++x)
                    if (image.getPixelAt (x, y).getAlpha() > 0)
                    {
                        ++painted;
                        EXPECT_LT (juce::Point<float> ((float) x + 0.5f, (float) y + 0.5f).getDistanceFrom (c.areaCentre), 6.5f)
                            << x << "," << y;
                    }

            // Without this, a knob that drew nothing would pass the distance check.
            EXPECT_GT (painted, 0);
        }
    }
}

TEST_F (LookAndFeelTest, TickBoxShowsACrossOnlyWhenTicked)
{
    struct Case
    {
        bool ticked;
        juce::uint32 outline;
    };
    const Case cases[] = { { true, 0xff5f8b86 }, { false, 0xff3c4a58 } };

    for (auto c : cases)
    {
        SCOPED_TRACE (c.ticked);
        const auto image = drawTick (c.ticked, 20.0f, 20.0f);

        // The outline is the rectangle (11, 11, 18, 18), 1.6 px wide.
        for (juce::Point<float> edge : { juce::Point<float> (20.5f, 11.5f), { 11.5f, 20.5f }, { 28.5f, 20.5f }, { 20.5f, 28.5f } })
        {
            const auto colour = pixelAt (image, edge);
            EXPECT_GT (colour.getAlpha(), 100);
            // Coverage was checked through alpha above; making the colour opaque leaves only its
            // hue to compare, whatever share of the pixel the line covers.
            EXPECT_TRUE (colourNear (colour.withAlpha ((juce::uint8) 255), c.outline, 4)) << edge.toString();
        }

        // The cross joins the corners of (16, 16, 8, 8).
        for (juce::Point<float> onCross : { juce::Point<float> (20.0f, 20.0f), { 17.5f, 17.5f }, { 22.5f, 17.5f }, { 17.5f, 22.5f } })
        {
            const auto colour = pixelAt (image, onCross);
            if (c.ticked)
                EXPECT_TRUE (colourNear (colour.withAlpha ((juce::uint8) 255), inkColour, 4)) << onCross.toString();
            else
                EXPECT_EQ (colour.getAlpha(), 0) << onCross.toString();
        }

        // The first point lies between the top outline and the top of the cross at y = 16; the
        // second lies outside the box.
        EXPECT_EQ (pixelAt (image, { 20.5f, 15.5f }).getAlpha(), 0);
        EXPECT_EQ (pixelAt (image, { 5.0f, 5.0f }).getAlpha(), 0);
    }
}

TEST_F (LookAndFeelTest, TickCrossInsetComesFromTheWidth)
{
    // In a 20 × 40 box the inset is 6 px on both axes: the cross spans
    // (16, 16) to (24, 44), not a box inset by 12 px vertically.
    const auto image = drawTick (true, 20.0f, 40.0f);
    // Alpha shows whether the cross reaches its corners. With a 12 px vertical inset it would
    // start at y = 22 and nothing would be painted near y = 17.
    EXPECT_GT (brightestAround (image, { 16.8f, 17.2f }, true), 100);
    EXPECT_GT (brightestAround (image, { 23.2f, 42.8f }, true), 100);
    EXPECT_GT (brightestAround (image, { 16.8f, 42.8f }, true), 100);
}

TEST_F (LookAndFeelTest, LabelFontIgnoresTheLabelsOwnFont)
{
    juce::Component plainParent;
    juce::Label loose, inComponent;
    plainParent.addAndMakeVisible (inComponent);

    // This label's parent is a Slider, which sets it apart from the other two cases.
    auto* valueBox = valueBoxOf (slider);
    ASSERT_NE (valueBox, nullptr);

    struct Case
    {
        juce::Label* label;
        float height;
        bool bold;
        const char* what;
    };
    const Case cases[] = { { &loose, 14.0f, false, "label without parent" },
                           { &inComponent, 14.0f, false, "label in a plain component" },
                           { valueBox, 21.0f, true, "slider value box" } };

    for (auto c : cases)
    {
        SCOPED_TRACE (c.what);
        // Typeface, height, weight and slant are all set, so a font that took any of these from
        // the label would show in the checks below.
        c.label->setFont (juce::Font (juce::FontOptions ("Serif", 33.0f, juce::Font::bold | juce::Font::italic)));

        const auto font = lnf.getLabelFont (*c.label);
        EXPECT_FLOAT_EQ (font.getHeight(), c.height);
        EXPECT_EQ (font.isBold(), c.bold);
        EXPECT_FALSE (font.isItalic());
        EXPECT_EQ (font.getTypefaceName(), juce::Font::getDefaultMonospacedFontName());
    }

    juce::ComboBox combo;
    const auto comboFont = lnf.getComboBoxFont (combo);
    EXPECT_FLOAT_EQ (comboFont.getHeight(), 14.0f);
    EXPECT_FALSE (comboFont.isBold());
    EXPECT_EQ (comboFont.getTypefaceName(), juce::Font::getDefaultMonospacedFontName());
}

// Labels draw blank when the machine lacks the default monospaced typeface.
TEST_F (LookAndFeelTest, ValueBoxFontResolvesToARealMonospacedFace)
{
    auto* valueBox = valueBoxOf (slider);
    ASSERT_NE (valueBox, nullptr);

    juce::Label plain;
    EXPECT_FALSE (juce::Font::getDefaultMonospacedFontName().isEmpty());

    for (const auto& font : { lnf.getLabelFont (*valueBox), lnf.getLabelFont (plain) })
    {
        auto typeface = font.getTypefacePtr();
        ASSERT_NE (typeface, nullptr);
        EXPECT_FALSE (typeface->getName().isEmpty());

        const float zero = juce::GlyphArrangement::getStringWidth (font, "0");
        const float wide = juce::GlyphArrangement::getStringWidth (font, "W");
        // A blank fallback face could give both characters a width of 0 and pass the equality
        // below, so the width must be positive first.
        EXPECT_GT (zero, 0.0f);
        EXPECT_FLOAT_EQ (zero, wide) << typeface->getName() << " is not monospaced";
    }
}
