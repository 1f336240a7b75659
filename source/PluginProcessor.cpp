#include "PluginProcessor.h"
#include "PluginEditor.h"

#include <cmath>

namespace
{
    // Runs `process` once per sample on a two-element frame holding channels 0
    // and 1 (0 where a channel does not exist) and writes the frame back.
    template <typename Process>
    void forEachFrame (juce::AudioBuffer<float>& buffer, int numChannels, int numSamples, Process&& process)
    {
        float* const left = numChannels >= 1 ? buffer.getWritePointer (0) : nullptr;
        float* const right = numChannels >= 2 ? buffer.getWritePointer (1) : nullptr;

        for (int i = 0; i < numSamples; ++i)
        {
            float frame[2] = { left != nullptr ? left[i] : 0.0f, right != nullptr ? right[i] : 0.0f };
            process (frame);
            if (left != nullptr)
                left[i] = frame[0];
            if (right != nullptr)
                right[i] = frame[1];
        }
    }

    juce::String percentText (float value, int /*maximumStringLength*/)
    {
        // roundToInt sends ties to the even integer: 12.5 shows 12, 13.5 shows 14.
        return juce::String (juce::roundToInt (value));
    }

    // The tree that replaceState gets for a loaded state. Left alone, the framework would
    // set a parameter from any child whose id names it, whatever the child's type, and give
    // a parameter without a child its default. Here only PARAM children set parameters, a
    // parameter without one keeps its current value, and every parameter ends up with a PARAM
    // child holding a value, so the next save writes all of them. Children that name a
    // parameter without being PARAM children go to `setAside` with their places, to be put
    // back once the new tree is in place.
    juce::ValueTree makeStateToLoad (const juce::ValueTree& loaded, juce::AudioProcessorValueTreeState& apvts,
                                     std::vector<std::pair<int, juce::ValueTree>>& setAside)
    {
        static const juce::Identifier paramType { "PARAM" }, idKey { "id" }, valueKey { "value" };

        // Keeps the tree's own type, so a state loaded as "params" is saved as "PARAMS" again.
        juce::ValueTree state (apvts.state.getType());
        state.copyPropertiesFrom (loaded, nullptr);
        juce::StringArray withChild;

        for (int i = 0; i < loaded.getNumChildren(); ++i)
        {
            auto child = loaded.getChild (i).createCopy();
            auto* parameter = apvts.getParameter (child[idKey].toString());

            if (parameter != nullptr && ! child.hasType (paramType))
            {
                setAside.emplace_back (i, child);
                continue;
            }

            if (parameter != nullptr)
            {
                // NaN passes every clamp of the range and would reach the stages: it counts as no value.
                if (! child.hasProperty (valueKey) || std::isnan ((float) child[valueKey]))
                    child.setProperty (valueKey, parameter->convertFrom0to1 (parameter->getDefaultValue()), nullptr);

                withChild.add (parameter->paramID);
            }

            state.appendChild (child, nullptr);
        }

        for (auto* p : apvts.processor.getParameters())
        {
            auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p);
            auto* current = withId != nullptr ? apvts.getRawParameterValue (withId->paramID) : nullptr;

            if (current != nullptr && ! withChild.contains (withId->paramID))
            {
                juce::ValueTree child (paramType);
                child.setProperty (idKey, withId->paramID, nullptr);
                child.setProperty (valueKey, current->load(), nullptr);
                state.appendChild (child, nullptr);
            }
        }

        return state;
    }
}

MurkmoorAudioProcessor::MurkmoorAudioProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      apvts (*this, nullptr, "PARAMS", createParameterLayout())
{
    bleedParam = apvts.getRawParameterValue ("BLEED");
    fuzzParam = apvts.getRawParameterValue ("FUZZ");
    grainParam = apvts.getRawParameterValue ("GRAIN");
    ageParam = apvts.getRawParameterValue ("AGE");
}

MurkmoorAudioProcessor::~MurkmoorAudioProcessor() = default;

juce::AudioProcessorValueTreeState::ParameterLayout MurkmoorAudioProcessor::createParameterLayout()
{
    auto addFloatParameter = [] (const char* id, const char* name, float defaultValue)
    {
        return std::make_unique<juce::AudioParameterFloat> (
            juce::ParameterID { id, 1 },
            name,
            juce::NormalisableRange<float> (0.0f, 100.0f, 0.1f),
            defaultValue,
            juce::AudioParameterFloatAttributes().withLabel ("%").withStringFromValueFunction (percentText));
    };

    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (addFloatParameter ("BLEED", "Bleed", 50.0f));
    layout.add (addFloatParameter ("FUZZ", "Fuzz", 40.0f));
    layout.add (addFloatParameter ("GRAIN", "Grain", 20.0f));
    layout.add (addFloatParameter ("AGE", "Age", 30.0f));
    return layout;
}

const juce::String MurkmoorAudioProcessor::getName() const { return "MURKMOOR"; }

void MurkmoorAudioProcessor::prepareToPlay (double sampleRate, int /*samplesPerBlock*/)
{
    // No buffer depends on the block size: blocks of any length are processed.
    // Each stage sizes its buffers for the rate and clears its state, in chain order.
    layers.prepare (sampleRate);
    prepareFuzz (sampleRate);
    grainMangler.prepare (sampleRate);
    tapeAge.prepare (sampleRate);
    space.prepare (sampleRate);
    spaceMix.reset (sampleRate, 0.05);
    spaceMix.setCurrentAndTargetValue (0.0f);

    // The fuzz stage delays by 48 samples and the tape stage by 4, at every rate.
    setLatencySamples (latencySamples);
}

void MurkmoorAudioProcessor::releaseResources()
{
    // Buffers and state stay until the next preparation, so a host that
    // releases and resumes without preparing carries on seamlessly.
}

double MurkmoorAudioProcessor::hostSamplesPerBeat() const
{
    double bpm = 120.0;

    if (auto* head = getPlayHead())
        if (auto position = head->getPosition())
            if (auto hostBpm = position->getBpm())
                if (! std::isnan (*hostBpm)) // NaN would pass the limits below; it counts as no tempo
                    bpm = *hostBpm;

    bpm = juce::jlimit (20.0, 300.0, bpm);
    return 60.0 / bpm * getSampleRate();
}

void MurkmoorAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    const int bufferChannels = buffer.getNumChannels();
    const int ins = juce::jmin (getTotalNumInputChannels(), bufferChannels);
    const int outs = juce::jmin (getTotalNumOutputChannels(), bufferChannels);
    const int numSamples = buffer.getNumSamples();
    // Only channels 0 and 1 are ever processed.
    const int numChannels = juce::jmin (2, juce::jmax (ins, outs));

    for (int ch = ins; ch < outs; ++ch)
    {
        if (ins > 0)
            buffer.copyFrom (ch, 0, buffer, 0, 0, numSamples);
        else
            buffer.clear (ch, 0, numSamples);
    }

    const Knobs knob { bleedParam->load() * 0.01f,
                       fuzzParam->load() * 0.01f,
                       grainParam->load() * 0.01f,
                       ageParam->load() * 0.01f };
    const double samplesPerBeat = hostSamplesPerBeat();

    // Per-block controls, in this fixed order; they are taken even by an empty block.
    grainMangler.setTempo (samplesPerBeat); // before the grain amount, which derives the grain length from it
    layers.setAmount (knob.bleed);
    fuzzAmount.setTargetValue (juce::jlimit (0.0f, 1.0f, knob.fuzz));
    grainMangler.setAmount (knob.grain);
    tapeAge.setAge (knob.age);
    space.setDamping (knob.age);
    // The space stays dry up to a BLEED of 45 % and reaches 0.8 at 100 %.
    spaceMix.setTargetValue (juce::jlimit (0.0f, 1.0f, 0.8f * juce::jlimit (0.0f, 1.0f, (knob.bleed - 0.45f) / 0.55f)));

    if (numSamples <= 0)
        return;

    // One pass per stage over the whole block, in chain order.
    forEachFrame (buffer, numChannels, numSamples, [&] (float* frame) { layers.processFrame (frame, numChannels); });
    processFuzz (buffer.getArrayOfWritePointers(), numChannels, numSamples);
    forEachFrame (buffer, numChannels, numSamples, [&] (float* frame) { grainMangler.processFrame (frame, numChannels); });
    tapeAge.process (buffer.getArrayOfWritePointers(), numChannels, numSamples);
    processSpaceAndMix (buffer, numChannels, numSamples);
    if (knob.anyAboveZero() && numChannels >= 1)
        limitOutput (buffer, numChannels, numSamples);
}

void MurkmoorAudioProcessor::processSpaceAndMix (juce::AudioBuffer<float>& buffer, int numChannels, int numSamples) noexcept
{
    // The space runs at every BLEED (and on silence without channels), so a
    // tail that fades in already holds the recent signal.
    forEachFrame (buffer, numChannels, numSamples, [&] (float* frame)
    {
        const float m = spaceMix.getNextValue();
        float wet[2] = { frame[0], frame[1] };
        space.processFrame (wet, numChannels);

        const float wetGain = 1.25f * m;
        const float dryGain = 1.0f - 0.405f * (m * m); // keeps the loudness level as the wet part rises
        frame[0] = wet[0] * wetGain + frame[0] * dryGain;
        frame[1] = wet[1] * wetGain + frame[1] * dryGain;
    });
}

void MurkmoorAudioProcessor::limitOutput (juce::AudioBuffer<float>& buffer, int numChannels, int numSamples) noexcept
{
    for (int ch = 0; ch < numChannels; ++ch)
    {
        float* const samples = buffer.getWritePointer (ch);
        for (int i = 0; i < numSamples; ++i)
            samples[i] = kneeClip (samples[i], 0.89f, 0.11f);
    }
}

void MurkmoorAudioProcessor::prepareFuzz (double sampleRate)
{
    shaper.prepare (sampleRate);
    for (auto& blocker : fuzzDc)
        blocker.prepare (sampleRate);
    // 20 kHz, or 95 % of Nyquist where that is lower.
    for (auto& channel : fuzzTone)
        for (auto& section : channel)
            section.prepare (sampleRate, 20000.0f);
    fuzzEnv.prepare (sampleRate);

    for (auto& ring : fuzzDry)
        ring.fill (0.0f);
    fuzzDryPos = 0;
    fuzzMix = 0.0f;

    fuzzAmount.reset (sampleRate, 0.03);
    fuzzAmount.setCurrentAndTargetValue (0.0f);
}

void MurkmoorAudioProcessor::processFuzz (float* const* channels, int numChannels, int numSamples) noexcept
{
    // One value of the ramp per block: the shaper's settings move in block-sized steps.
    const float f = fuzzAmount.getNextValue();
    fuzzAmount.skip (numSamples - 1);

    const auto controls = FuzzBlockControls::forAmount (f);
    for (auto& channel : fuzzTone)
        for (auto& section : channel)
            section.setCutoff (controls.toneCutoff);

    const float mixStep = (controls.mixTarget - fuzzMix) / (float) numSamples;

    for (int n = 0; n < numSamples; ++n)
    {
        // From the index, not by accumulation, so the block ends on its target.
        const float m = fuzzMix + (float) (n + 1) * mixStep;

        float p = numChannels >= 1 ? std::fabs (channels[0][n]) : 0.0f;
        if (numChannels == 2)
            p = std::max (p, std::fabs (channels[1][n]));
        const float bias = fuzzEnv.process (p) * controls.biasScale;

        const int w = fuzzDryPos;
        const int r = (w + 1) % 49;

        for (int c = 0; c < numChannels; ++c)
        {
            const auto ch = (size_t) c;
            const float x = channels[c][n];
            fuzzDry[ch][(size_t) w] = x;
            const float dry = fuzzDry[ch][(size_t) r];

            const float t = fuzzTone[ch][1].process (fuzzTone[ch][0].process (x));
            float y = shaper.process (c, t, bias, controls.params);
            y = fuzzDc[ch].process (y);
            y = kneeClip (y, 0.88f, 0.1f);
            channels[c][n] = dry + m * (y - dry);
        }

        fuzzDryPos = r;
    }

    fuzzMix = controls.mixTarget;
}

double MurkmoorAudioProcessor::getTailLengthSeconds() const { return tailSeconds; }

bool MurkmoorAudioProcessor::acceptsMidi() const { return false; }
bool MurkmoorAudioProcessor::producesMidi() const { return false; }
bool MurkmoorAudioProcessor::isMidiEffect() const { return false; }

juce::AudioProcessorEditor* MurkmoorAudioProcessor::createEditor()
{
    return new MurkmoorAudioProcessorEditor (*this);
}

bool MurkmoorAudioProcessor::hasEditor() const { return true; }

int MurkmoorAudioProcessor::getNumPrograms() { return 1; }
int MurkmoorAudioProcessor::getCurrentProgram() { return 0; }
void MurkmoorAudioProcessor::setCurrentProgram (int) {}
const juce::String MurkmoorAudioProcessor::getProgramName (int) { return {}; }
void MurkmoorAudioProcessor::changeProgramName (int, const juce::String&) {}

void MurkmoorAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    if (auto xml = apvts.copyState().createXml())
        copyXmlToBinary (*xml, destData);
}

void MurkmoorAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto xml = getXmlFromBinary (data, sizeInBytes);

    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase (apvts.state.getType().toString()))
        return;

    std::vector<std::pair<int, juce::ValueTree>> setAside;
    apvts.replaceState (makeStateToLoad (juce::ValueTree::fromXml (*xml), apvts, setAside));

    // Back in their places; a child added now is read only if it is a PARAM child.
    for (auto& [index, child] : setAside)
        apvts.state.addChild (child, index, nullptr);
}

bool MurkmoorAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();

    if (out != mono && out != stereo)
        return false;
    if (in != mono && in != stereo)
        return false;
    if (out == stereo)
        return true;
    return in == mono;
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new MurkmoorAudioProcessor();
}
