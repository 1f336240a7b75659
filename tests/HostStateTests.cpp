// The knobs saved with a project and restored into another instance of the
// built bundle, through the host's side of the VST3 wrapper, as a DAW does.

#include "HostedPlugin.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace
{
    const juce::File bundle { MURKMOOR_BUNDLE_PATH };

    using Knobs = std::array<float, 4>; // BLEED, FUZZ, GRAIN, AGE in percent

    std::unique_ptr<juce::AudioPluginInstance> load()
    {
        auto result = murkmoor::host::loadPlugin (bundle, 48000.0, 512);
        EXPECT_EQ (result.error, juce::String());
        return std::move (result.instance);
    }

    // The host's parameters 0 to 3 are the four knobs; 4 is the wrapper's bypass.
    void setKnobs (juce::AudioPluginInstance& plugin, const Knobs& knobs)
    {
        const auto& params = plugin.getParameters();
        for (size_t i = 0; i < 4; ++i)
            params[(int) i]->setValueNotifyingHost (knobs[i] / 100.0f);
    }

    Knobs hostKnobs (juce::AudioPluginInstance& plugin)
    {
        const auto& params = plugin.getParameters();
        Knobs k {};
        for (size_t i = 0; i < 4; ++i)
            k[i] = params[(int) i]->getValue() * 100.0f;
        return k;
    }

    // A project's save and reload: the state of one instance into another.
    void copyState (juce::AudioPluginInstance& from, juce::AudioPluginInstance& to)
    {
        juce::MemoryBlock state;
        from.getStateInformation (state);
        ASSERT_GT (state.getSize(), 0u);
        to.setStateInformation (state.getData(), (int) state.getSize());
    }
}

TEST (HostedBundleState, ProjectReloadRestoresEveryKnob)
{
    const Knobs defaults { 50.0f, 40.0f, 20.0f, 30.0f };
    const Knobs settings[] = { defaults,
                               { 12.3f, 99.9f, 0.0f, 100.0f },
                               { 100.0f, 0.0f, 99.9f, 12.3f } };

    for (const auto& knobs : settings)
    {
        const auto what = std::to_string (knobs[0]) + " " + std::to_string (knobs[1]) + " "
            + std::to_string (knobs[2]) + " " + std::to_string (knobs[3]);
        auto source = load();
        auto target = load();
        ASSERT_NE (source, nullptr);
        ASSERT_NE (target, nullptr);

        if (knobs != defaults)
            setKnobs (*source, knobs);
        setKnobs (*target, { 7.0f, 8.0f, 9.0f, 10.0f }); // away from every setting above

        copyState (*source, *target);

        const auto restored = hostKnobs (*target);
        const auto& sourceParams = source->getParameters();
        const auto& targetParams = target->getParameters();
        for (size_t i = 0; i < 4; ++i)
        {
            EXPECT_NEAR (restored[i], knobs[i], 1e-4f) << what << ": knob " << i;
            EXPECT_EQ (targetParams[(int) i]->getText (targetParams[(int) i]->getValue(), 16),
                       sourceParams[(int) i]->getText (sourceParams[(int) i]->getValue(), 16))
                << what << ": knob " << i;
        }
    }
}
