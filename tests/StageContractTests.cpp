// Every stage of the chain takes the same process (channels, numChannels,
// numSamples) and guards it itself: channels beyond 0 and 1 are never
// touched, a missing second channel makes the block mono, and without a
// channel array, or with a count of none, no sample is read or written.

#include "StageHarness.h"
#include "dsp/FuzzStage.h"
#include "dsp/GrainMangler.h"
#include "dsp/Layers.h"
#include "dsp/OutputStage.h"
#include "dsp/TapeAge.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace testing_support;

namespace
{
    using Process = std::function<void (float* const*, int, int)>;

    // A stage prepared at 48 kHz with every control up, so that it changes what it processes.
    template <typename Stage>
    Process fresh (const std::function<void (Stage&)>& setControls)
    {
        auto stage = std::make_shared<Stage> (prepared<Stage> (48000.0));
        setControls (*stage);
        return [stage] (float* const* channels, int numChannels, int numSamples) { stage->process (channels, numChannels, numSamples); };
    }

    struct StageCase
    {
        const char* name;
        std::function<Process()> make;
    };

    const StageCase stages[] = {
        { "Layers", [] { return fresh<Layers> ([] (Layers& s) { s.setAmount (1.0f); }); } },
        { "FuzzStage", [] { return fresh<FuzzStage> ([] (FuzzStage& s) { s.setAmount (1.0f); }); } },
        { "GrainMangler", [] { return fresh<GrainMangler> ([] (GrainMangler& s) { s.setTempo (24000.0); s.setAmount (1.0f); }); } },
        { "TapeAge", [] { return fresh<TapeAge> ([] (TapeAge& s) { s.setAge (1.0f); }); } },
        { "OutputStage", [] { return fresh<OutputStage> ([] (OutputStage& s) { s.setMix (0.8f); s.setDamping (1.0f); }); } },
    };

    // Runs `process` on a copy of three channels of `input` with `count`, the second as null if asked.
    Signal runOn (const Process& process, const Signal& input, int count, bool missingSecond = false)
    {
        Signal out = input;
        float* channels[3] = { out[0].data(), missingSecond ? nullptr : out[1].data(), out[2].data() };
        process (channels, count, (int) input[0].size());
        return out;
    }
}

TEST (StageContract, EveryStageGuardsItsChannelsItself)
{
    const auto input = noise (3, 2048, 0.7f, 5);

    for (const auto& stage : stages)
    {
        // Channel 2 is never the stage's: three channels are two.
        const auto three = runOn (stage.make(), input, 3);
        const auto two = runOn (stage.make(), input, 2);
        EXPECT_EQ (three[0], two[0]) << stage.name;
        EXPECT_EQ (three[1], two[1]) << stage.name;
        EXPECT_EQ (three[2], input[2]) << stage.name;
        EXPECT_NE (two[0], input[0]) << stage.name << " does something";

        // Without a second channel the block is mono.
        const auto withoutSecond = runOn (stage.make(), input, 2, true);
        const auto mono = runOn (stage.make(), input, 1);
        EXPECT_EQ (withoutSecond[0], mono[0]) << stage.name;
        EXPECT_EQ (mono[1], input[1]) << stage.name;

        // None, or fewer than none: nothing is touched.
        for (int count : { 0, -1 })
            EXPECT_EQ (runOn (stage.make(), input, count), input) << stage.name << ", " << count << " channels";

        // No array at all: the stage runs on nothing, and carries on afterwards.
        auto process = stage.make();
        process (nullptr, 2, 2048);
        EXPECT_EQ (runOn (process, input, 3)[2], input[2]) << stage.name;
    }
}
