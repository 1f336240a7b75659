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

void MurkmoorAudioProcessor::prepareToPlay (double /*sampleRate*/, int /*samplesPerBlock*/)
{
    // No buffer depends on the block size: blocks of any length are processed.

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
                if (std::isfinite (*hostBpm)) // a non-finite tempo counts as no tempo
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
    juce::ignoreUnused (knob, samplesPerBeat);

    if (numSamples <= 0)
        return;

    // One pass per stage over the whole block, in chain order.
    juce::ignoreUnused (numChannels);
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
