#pragma once

// The tests' and benchmarks' one way into the stages' private state:
// probe (stage) is a view of references to the stage's members, of a class
// that is the stage's one friend; ProcessorProbe reaches the processor's
// stages. A view lives no longer than its object.

#include "PluginProcessor.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

// The state of the stages that keep it private, by reference: probe (stage).member.
// STAGE_VIEW (name) is a reference to the stage's member of that name, const in a view of a const stage.
#define STAGE_VIEW(name) decltype ((stage.name)) name = stage.name;
// probe (stage) for a stage and a const stage.
#define STAGE_PROBE(Stage)                                    \
 inline Stage##View<Stage> probe (Stage& s) { return { s }; } \
 inline Stage##View<const Stage> probe (const Stage& s) { return { s }; }

// A stereo ring stored interleaved (frame n at 2n and 2n + 1) seen as the
// two lines of its channels, read in place: a channel's elements are every
// other float. Views taken one after another see the same storage, so that
// probe (s).line[1].begin() and probe (s).line[1].end() belong together.
struct InterleavedChannel
{
    const float* frames;
    size_t count;

    struct const_iterator
    {
        using iterator_category = std::forward_iterator_tag;
        using value_type = float;
        using difference_type = std::ptrdiff_t;
        using pointer = const float*;
        using reference = const float&;

        const float* frames;
        size_t n;

        reference operator*() const { return frames[2 * n]; }
        const_iterator& operator++()
        {
            ++n;
            return *this;
        }
        const_iterator operator++ (int)
        {
            const auto before = *this;
            ++n;
            return before;
        }
        bool operator== (const const_iterator& other) const { return frames == other.frames && n == other.n; }
    };
    using iterator = const_iterator;

    const_iterator begin() const { return { frames, 0 }; }
    const_iterator end() const { return { frames, count }; }
    size_t size() const { return count; }
    bool operator== (const InterleavedChannel& other) const { return std::equal (begin(), end(), other.begin(), other.end()); }
};

struct InterleavedChannels
{
    const std::vector<float>& frames;
    size_t frameCount; // the ring's frames, without the copies that follow them

    InterleavedChannel operator[] (size_t c) const { return { frames.data() + c, frameCount }; }

    struct const_iterator
    {
        using iterator_category = std::forward_iterator_tag;
        using value_type = InterleavedChannel;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = InterleavedChannel;

        const InterleavedChannels* channels;
        size_t c;

        InterleavedChannel operator*() const { return (*channels)[c]; }
        const_iterator& operator++()
        {
            ++c;
            return *this;
        }
        const_iterator operator++ (int)
        {
            const auto before = *this;
            ++c;
            return before;
        }
        bool operator== (const const_iterator& other) const { return c == other.c; }
    };
    using iterator = const_iterator;

    const_iterator begin() const { return { this, 0 }; }
    const_iterator end() const { return { this, 2 }; }
    size_t size() const { return 2; }
    bool operator== (const InterleavedChannels& other) const { return (*this)[0] == other[0] && (*this)[1] == other[1]; }
};

// The views list the members in rows by hand; a formatter takes the macro
// calls for one long expression.
// clang-format off
template <typename S> // TapeAge or const TapeAge
struct TapeAgeView
{
    S& stage;
    STAGE_VIEW (sampleRate) STAGE_VIEW (size) STAGE_VIEW (mask) STAGE_VIEW (writePos) STAGE_VIEW (drive)
    STAGE_VIEW (threshold) STAGE_VIEW (makeup) STAGE_VIEW (lp) STAGE_VIEW (buffer) STAGE_VIEW (phase)
    STAGE_VIEW (holdCounter) STAGE_VIEW (randTarget) STAGE_VIEW (randValue) STAGE_VIEW (holdSamples)
    STAGE_VIEW (randCoef) STAGE_VIEW (seed) STAGE_VIEW (age) STAGE_VIEW (lastAgeSettings)
};

STAGE_PROBE (TapeAge)

template <typename S> // Layers or const Layers
struct LayersView
{
    S& stage;
    STAGE_VIEW (sampleRate) STAGE_VIEW (bufferLength) STAGE_VIEW (bufferMask) STAGE_VIEW (writeIndex)
    STAGE_VIEW (downPeriod) STAGE_VIEW (upPeriod) STAGE_VIEW (delayFrames) STAGE_VIEW (outputDc)
    STAGE_VIEW (inputLowpass) STAGE_VIEW (lowCut) STAGE_VIEW (tapPhase) STAGE_VIEW (tapOffset)
    STAGE_VIEW (unisonPhase) STAGE_VIEW (unisonDrift) STAGE_VIEW (unisonTarget) STAGE_VIEW (unisonCounter)
    STAGE_VIEW (holdSamples) STAGE_VIEW (driftCoef) STAGE_VIEW (seed) STAGE_VIEW (amount) STAGE_VIEW (tapStep)
    STAGE_VIEW (tapLength) STAGE_VIEW (voiceStep) STAGE_VIEW (voiceBase) STAGE_VIEW (voiceHold) STAGE_VIEW (unisonDepthScale)
    STAGE_VIEW (lastGains) STAGE_VIEW (lastGainsAmountBits) STAGE_VIEW (lastGainsValid)
    const InterleavedChannels delayBuffer { stage.delayFrames, (size_t) stage.bufferLength }; // each channel's line

    // Channel c's input low-pass (held in lane c) as the filter it runs as.
    SvfLowpass inputLowpassOf (int c) const
    {
        SvfLowpass f;
        f.sampleRate = stage.sampleRate;
        f.g = stage.inputLowpass.g[c];
        f.k = stage.inputLowpass.k[c];
        f.h = stage.inputLowpass.h[c];
        f.s1 = stage.inputLowpass.s1[c];
        f.s2 = stage.inputLowpass.s2[c];
        return f;
    }
};

STAGE_PROBE (Layers)

template <typename S> // GrainMangler or const GrainMangler
struct GrainManglerView
{
    S& stage;
    STAGE_VIEW (sampleRate) STAGE_VIEW (bufferLength) STAGE_VIEW (bufferMask) STAGE_VIEW (writeIndex)
    STAGE_VIEW (maxStep) STAGE_VIEW (step) STAGE_VIEW (beatSamples) STAGE_VIEW (recordFrames) STAGE_VIEW (wetLowpass)
    STAGE_VIEW (outputDc) STAGE_VIEW (grainPhase) STAGE_VIEW (grainOffset) STAGE_VIEW (seed) STAGE_VIEW (amount)
    const InterleavedChannels recordBuffer { stage.recordFrames, (size_t) stage.bufferLength }; // each channel's line
};

STAGE_PROBE (GrainMangler)

template <typename S> // StereoSpace or const StereoSpace
struct StereoSpaceView
{
    S& stage;
    STAGE_VIEW (sampleRate) STAGE_VIEW (lines) STAGE_VIEW (lineDelay) STAGE_VIEW (lineSize) STAGE_VIEW (lineMask)
    STAGE_VIEW (framesWritten) STAGE_VIEW (lineGain) STAGE_VIEW (lfoPhase) STAGE_VIEW (dampState) STAGE_VIEW (dampCoef) STAGE_VIEW (loopAp)
    STAGE_VIEW (loopApLen) STAGE_VIEW (loopApPos) STAGE_VIEW (inAp) STAGE_VIEW (inApLen) STAGE_VIEW (inApPos)
    STAGE_VIEW (dcBlock) STAGE_VIEW (preDelay) STAGE_VIEW (preDelaySamples) STAGE_VIEW (preDelaySize)
    STAGE_VIEW (preDelayMask) STAGE_VIEW (preDelayPos) STAGE_VIEW (highKeep) STAGE_VIEW (lastDamping)
    STAGE_VIEW (lfoIncrement) STAGE_VIEW (injection) STAGE_VIEW (modulationDepth)

    // Line i's write position, which the space keeps as one count of frames for all lines.
    struct WritePositions
    {
        S& stage;
        int operator[] (size_t i) const { return (int) (stage.framesWritten & (unsigned) stage.lineMask[i]); }
    };
    WritePositions writePos { stage };
};

STAGE_PROBE (StereoSpace)

template <typename S> // FuzzShape2x or const FuzzShape2x
struct FuzzShape2xView
{
    S& stage;
    STAGE_VIEW (sampleRate) STAGE_VIEW (lp) STAGE_VIEW (upFlat) STAGE_VIEW (evenFlat) STAGE_VIEW (oddFlat) STAGE_VIEW (upPos)
};

STAGE_PROBE (FuzzShape2x)

template <typename S> // FuzzStage or const FuzzStage
struct FuzzStageView
{
    S& stage;
    STAGE_VIEW (shaper) STAGE_VIEW (fuzzDc) STAGE_VIEW (toneCoefficients) STAGE_VIEW (toneStates) STAGE_VIEW (fuzzEnv) STAGE_VIEW (fuzzDry)
    STAGE_VIEW (fuzzDryPos) STAGE_VIEW (fuzzMix) STAGE_VIEW (fuzzAmount) STAGE_VIEW (fuzzControls)
};

STAGE_PROBE (FuzzStage)

template <typename S> // OutputStage or const OutputStage
struct OutputStageView
{
    S& stage;
    STAGE_VIEW (space) STAGE_VIEW (spaceMix) STAGE_VIEW (limiting)
};

STAGE_PROBE (OutputStage)

#undef STAGE_VIEW
#undef STAGE_PROBE

// The processor's stages, in chain order.
struct ProcessorProbe
{
    explicit ProcessorProbe (MurkmoorAudioProcessor& p)
        : layers (p.layers), fuzzStage (p.fuzzStage), grainMangler (p.grainMangler), tapeAge (p.tapeAge),
          outputStage (p.outputStage)
    {
    }

    Layers& layers;
    FuzzStage& fuzzStage;
    GrainMangler& grainMangler;
    TapeAge& tapeAge;
    OutputStage& outputStage;
};
// clang-format on
