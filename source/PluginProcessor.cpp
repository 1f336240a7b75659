#include "PluginProcessor.h"
#include "KnobParameter.h"
#include "Parameters.h"
#include "PluginEditor.h"
#include "StateLoading.h"

#include <bit>
#include <cmath>

namespace
{
    // Output channels beyond the inputs start as a copy of input channel 0, or
    // silent without input. Returns how many channels are processed: only
    // channels 0 and 1 ever are.
    [[gnu::always_inline]] inline int applyChannelRule (juce::AudioBuffer<float>& buffer, int totalIns, int totalOuts)
    {
        const int bufferChannels = buffer.getNumChannels();
        const int ins = juce::jmin (totalIns, bufferChannels);
        const int outs = juce::jmin (totalOuts, bufferChannels);
        const int numSamples = buffer.getNumSamples();

        for (int ch = ins; ch < outs; ++ch)
        {
            if (ins > 0)
                buffer.copyFrom (ch, 0, buffer, 0, 0, numSamples);
            else
                buffer.clear (ch, 0, numSamples);
        }

        return juce::jmin (2, juce::jmax (ins, outs));
    }

    // The play head's tempo, or 120 BPM without one; NaN would pass the limits
    // the caller sets, so it counts as none. Apart, so that a block's frame
    // keeps no room for the position, which only a play head fills.
    [[gnu::noinline]] double tempoOf (juce::AudioPlayHead& head)
    {
        if (auto position = head.getPosition())
            if (auto hostBpm = position->getBpm())
                if (! std::isnan (*hostBpm))
                    return *hostBpm;
        return 120.0;
    }

    juce::String percentText (float value, int /*maximumStringLength*/)
    {
        // roundToInt sends ties to the even integer: 12.5 shows 12, 13.5 shows 14.
        return juce::String (juce::roundToInt (value));
    }
}

MurkmoorAudioProcessor::MurkmoorAudioProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      apvts (*this, nullptr, "PARAMS", createParameterLayout())
{
    // A host that reads the latency when it inserts the plug-in, before any
    // preparation, compensates right from the start.
    setLatencySamples (latencySamples);

    using namespace murkmoor;
    bleedParam = apvts.getRawParameterValue (knobId (knob::bleed));
    fuzzParam = apvts.getRawParameterValue (knobId (knob::fuzz));
    grainParam = apvts.getRawParameterValue (knobId (knob::grain));
    ageParam = apvts.getRawParameterValue (knobId (knob::age));
}

MurkmoorAudioProcessor::~MurkmoorAudioProcessor() = default;

juce::AudioProcessorValueTreeState::ParameterLayout MurkmoorAudioProcessor::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (const auto& knob : murkmoor::knobTable)
        layout.add (std::make_unique<KnobParameter> (
            juce::ParameterID { knob.id, 1 },
            knob.name,
            0.0f, 100.0f, 0.1f,
            knob.defaultPercent,
            juce::AudioParameterFloatAttributes().withLabel ("%").withStringFromValueFunction (percentText)));
    return layout;
}

const juce::String MurkmoorAudioProcessor::getName() const { return "MURKMOOR"; }

bool MurkmoorAudioProcessor::isUsableSampleRate (double sampleRate) noexcept
{
    // Written so that NaN fails too.
    return sampleRate >= minSampleRate && sampleRate <= maxSampleRate;
}

void MurkmoorAudioProcessor::prepareToPlay (double sampleRate, int /*samplesPerBlock*/)
{
    bypassDelay.prepare();

    // Decided before anything is sized from the rate: at a rate outside the
    // chain's range (or not a number) the stages would size their lines from
    // it, and their filters would not hold; the input then passes delayed.
    chainPrepared = isUsableSampleRate (sampleRate);
    if (! chainPrepared)
    {
        setLatencySamples (latencySamples);
        return;
    }

    lastControlSource = {}; // the stages below forget their controls

    // No buffer depends on the block size: blocks of any length are processed.
    // Each stage sizes its buffers for the rate and clears its state, in chain order.
    chainRate = sampleRate;
    layers.prepare (sampleRate);
    fuzzStage.prepare (sampleRate);
    grainMangler.prepare (sampleRate);
    tapeAge.prepare (sampleRate);
    outputStage.prepare (sampleRate);

    setLatencySamples (latencySamples);
}

void MurkmoorAudioProcessor::releaseResources()
{
    // Buffers and state stay until the next preparation, so a host that
    // releases and resumes without preparing carries on seamlessly.
}

inline double MurkmoorAudioProcessor::hostSamplesPerBeat() const
{
    auto* head = getPlayHead();
    const double bpm = juce::jlimit (20.0, 300.0, head != nullptr ? tempoOf (*head) : 120.0);
    // A rate set without a preparation may be NaN, which would pass the grain
    // stage's limits; the stages still run at the rate they were prepared for.
    const double rate = getSampleRate();
    return 60.0 / bpm * (std::isnan (rate) ? chainRate : rate);
}

void MurkmoorAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // Before any preparation at a usable rate the stages hold no lines to run on.
    if (! chainPrepared)
    {
        processBlockBypassed (buffer, midi);
        return;
    }

    juce::ScopedNoDenormals noDenormals;

    const int numSamples = buffer.getNumSamples();
    const int numChannels = applyChannelRule (buffer, getTotalNumInputChannels(), getTotalNumOutputChannels());

    // The ring takes the input as it came, so that a bypassed block continues it exactly;
    // the chain takes it without NaNs and infinities.
    bypassDelay.storeLive (buffer.getArrayOfWritePointers(), numChannels, numSamples);

    // Taken even by an empty block. The knobs are converted only when their
    // parameters or the tempo changed, which few blocks see.
    const ControlSource source { { std::bit_cast<std::uint32_t> (bleedParam->load()), std::bit_cast<std::uint32_t> (fuzzParam->load()),
                                   std::bit_cast<std::uint32_t> (grainParam->load()), std::bit_cast<std::uint32_t> (ageParam->load()) },
                                 std::bit_cast<std::uint64_t> (hostSamplesPerBeat()),
                                 true };
    if (! (source == lastControlSource))
        takeControls (source);

    if (numSamples <= 0)
        return;

    // One pass per stage over the whole block, in chain order, by the code chosen at load time.
    chaincode::chosen().chain (chainStages, buffer.getArrayOfWritePointers(), numChannels, numSamples);
}

void MurkmoorAudioProcessor::takeControls (const ControlSource& source) noexcept
{
    const auto knobs = ChainControls::Knobs::fromPercent (std::bit_cast<float> (source.percents[0]), std::bit_cast<float> (source.percents[1]),
                                                          std::bit_cast<float> (source.percents[2]), std::bit_cast<float> (source.percents[3]));
    setControls (ChainControls::forKnobs (knobs, std::bit_cast<double> (source.samplesPerBeat)));
    lastControlSource = source;
}

void MurkmoorAudioProcessor::setControls (const ChainControls& controls) noexcept
{
    grainMangler.setTempo (controls.samplesPerBeat); // before the grain amount, which derives the grain length from it
    layers.setAmount (controls.layersAmount);
    fuzzStage.setAmount (controls.fuzzAmount);
    grainMangler.setAmount (controls.grainAmount);
    tapeAge.setAge (controls.tapeAge);
    outputStage.setDamping (controls.spaceDamping);
    outputStage.setMix (controls.spaceMix);
    outputStage.setLimiting (controls.limiting);
}

void MurkmoorAudioProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // The chain stands still and resumes from its state when bypass ends; the
    // samples pass untouched apart from the delay.
    const int numChannels = applyChannelRule (buffer, getTotalNumInputChannels(), getTotalNumOutputChannels());
    bypassDelay.playDelayed (buffer.getArrayOfWritePointers(), numChannels, buffer.getNumSamples());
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
    loadState (apvts, data, sizeInBytes);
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
