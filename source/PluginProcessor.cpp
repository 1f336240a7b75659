#include "PluginProcessor.h"
#include "KnobParameter.h"
#include "PluginEditor.h"
#include "StateLoading.h"

#include <cmath>

namespace
{
    // Output channels beyond the inputs start as a copy of input channel 0, or
    // silent without input. Returns how many channels are processed: only
    // channels 0 and 1 ever are.
    int applyChannelRule (juce::AudioBuffer<float>& buffer, int totalIns, int totalOuts)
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

    // The chain has feedback everywhere: one NaN or infinity from the host
    // would leave every later output non-finite until the next preparation.
    void clearNonFinite (juce::AudioBuffer<float>& buffer, int numChannels, int numSamples) noexcept
    {
        for (int ch = 0; ch < numChannels; ++ch)
        {
            float* const samples = buffer.getWritePointer (ch);
            for (int i = 0; i < numSamples; ++i)
                samples[i] = std::isfinite (samples[i]) ? samples[i] : 0.0f;
        }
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
        return std::make_unique<KnobParameter> (
            juce::ParameterID { id, 1 },
            name,
            0.0f, 100.0f, 0.1f,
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
    // A rate set without a preparation may be NaN, which would pass the grain
    // stage's limits; the stages still run at the rate they were prepared for.
    const double rate = getSampleRate();
    return 60.0 / bpm * (std::isnan (rate) ? grainMangler.sampleRate : rate);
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

    // The ring takes the input as it came, so that a bypassed block continues it exactly.
    bypassDelay.process (buffer.getArrayOfWritePointers(), numChannels, numSamples, false);
    clearNonFinite (buffer, numChannels, numSamples);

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
    layers.process (buffer.getArrayOfWritePointers(), numChannels, numSamples);
    processFuzz (buffer.getArrayOfWritePointers(), numChannels, numSamples);
    grainMangler.process (buffer.getArrayOfWritePointers(), numChannels, numSamples);
    tapeAge.process (buffer.getArrayOfWritePointers(), numChannels, numSamples);
    processSpaceAndMix (buffer, numChannels, numSamples);
    if (knob.anyAboveZero() && numChannels >= 1)
        limitOutput (buffer, numChannels, numSamples);
}

void MurkmoorAudioProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // The chain stands still and resumes from its state when bypass ends; the
    // samples pass untouched apart from the delay.
    const int numChannels = applyChannelRule (buffer, getTotalNumInputChannels(), getTotalNumOutputChannels());
    bypassDelay.process (buffer.getArrayOfWritePointers(), numChannels, buffer.getNumSamples(), true);
}

void MurkmoorAudioProcessor::BypassDelay::prepare()
{
    for (auto& channel : ring)
        channel.fill (0.0f);
    position = 0;
}

void MurkmoorAudioProcessor::BypassDelay::process (float* const* channels, int numChannels, int numSamples,
                                                   bool playDelayed) noexcept
{
    // Read before write: a sample comes back exactly latencySamples later.
    // A live block only stores, and only its last latencySamples can still be read.
    const int first = playDelayed ? 0 : juce::jmax (0, numSamples - latencySamples);
    const int start = (position + first) % latencySamples;

    for (int c = 0; c < numChannels; ++c)
    {
        float* const history = ring[(size_t) c].data();
        float* const samples = channels[c];
        int p = start;
        for (int i = first; i < numSamples; ++i)
        {
            const float x = samples[i];
            if (playDelayed)
                samples[i] = history[p];
            history[p] = x;
            p = p + 1 == latencySamples ? 0 : p + 1;
        }
    }

    position = (position + numSamples) % latencySamples;
}

void MurkmoorAudioProcessor::processSpaceAndMix (juce::AudioBuffer<float>& buffer, int numChannels, int numSamples) noexcept
{
    // The space runs at every BLEED (and on silence without channels), so a
    // tail that fades in already holds the recent signal. It takes a chunk of
    // frames at a time; the mix follows frame by frame.
    float* const left = numChannels >= 1 ? buffer.getWritePointer (0) : nullptr;
    float* const right = numChannels >= 2 ? buffer.getWritePointer (1) : nullptr;

    constexpr int chunk = 64;
    for (int start = 0; start < numSamples; start += chunk)
    {
        const int count = std::min (chunk, numSamples - start);
        float wetLeft[chunk], wetRight[chunk];
        for (int i = 0; i < count; ++i)
        {
            wetLeft[i] = left != nullptr ? left[start + i] : 0.0f;
            wetRight[i] = right != nullptr ? right[start + i] : 0.0f;
        }

        space.process (wetLeft, wetRight, count, numChannels);

        for (int i = 0; i < count; ++i)
        {
            const float m = spaceMix.getNextValue();
            const float wetGain = 1.25f * m;
            const float dryGain = 1.0f - 0.405f * (m * m); // keeps the loudness level as the wet part rises
            if (left != nullptr)
                left[start + i] = wetLeft[i] * wetGain + left[start + i] * dryGain;
            if (right != nullptr)
                right[start + i] = wetRight[i] * wetGain + right[start + i] * dryGain;
        }
    }
}

void MurkmoorAudioProcessor::limitOutput (juce::AudioBuffer<float>& buffer, int numChannels, int numSamples) noexcept
{
    for (int ch = 0; ch < numChannels; ++ch)
    {
        kneeClipArray (buffer.getWritePointer (ch), numSamples, 0.89f, 0.11f);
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
    fuzzControlsValid = false; // the tone sections were prepared anew
}

void MurkmoorAudioProcessor::processFuzz (float* const* channels, int numChannels, int numSamples) noexcept
{
    // One value of the ramp per block: the shaper's settings move in block-sized steps.
    const float f = fuzzAmount.getNextValue();
    fuzzAmount.skip (numSamples - 1);

    const auto amountBits = bitsOf (f);
    if (! fuzzControlsValid || amountBits != fuzzControlsAmountBits)
    {
        fuzzControls = FuzzBlockControls::forAmount (f);
        for (auto& channel : fuzzTone)
            for (auto& section : channel)
                section.setCutoff (fuzzControls.toneCutoff);
        fuzzControlsAmountBits = amountBits;
        fuzzControlsValid = true;
    }
    const auto& controls = fuzzControls;

    const float mixStep = (controls.mixTarget - fuzzMix) / (float) numSamples;

    // In chunks, each pass of a chunk over both channels; the channels share
    // only the envelope, which is taken first from the chunk's input.
    constexpr int chunk = FuzzShape2x::maxChunk;
    for (int start = 0; start < numSamples; start += chunk)
    {
        const int count = std::min (chunk, numSamples - start);

        float bias[chunk];
        for (int i = 0; i < count; ++i)
        {
            const int n = start + i;
            float p = numChannels >= 1 ? std::fabs (channels[0][n]) : 0.0f;
            if (numChannels == 2)
                p = std::max (p, std::fabs (channels[1][n]));
            bias[i] = fuzzEnv.process (p) * controls.biasScale;
        }

        // The channels side by side in every loop, so that their filters' chains overlap.
        float dry[2][chunk], toned[2][chunk];
        float* const shaped[2] = { toned[0], toned[1] };
        for (int i = 0; i < count; ++i)
        {
            const int w = (fuzzDryPos + i) % 49;
            const int r = w == 48 ? 0 : w + 1;
            for (int c = 0; c < numChannels; ++c)
            {
                const auto ch = (size_t) c;
                const float x = channels[c][start + i];
                fuzzDry[ch][(size_t) w] = x;
                dry[c][i] = fuzzDry[ch][(size_t) r];
                toned[c][i] = fuzzTone[ch][1].process (fuzzTone[ch][0].process (x));
            }
        }

        shaper.processChunk (shaped, numChannels, bias, count, controls.params);

        // The DC blockers, then the output clip of the whole chunk in one batch.
        for (int i = 0; i < count; ++i)
            for (int c = 0; c < numChannels; ++c)
                shaped[c][i] = fuzzDc[(size_t) c].process (shaped[c][i]);
        for (int c = 0; c < numChannels; ++c)
            kneeClipArray (shaped[c], count, 0.88f, 0.1f);

        for (int i = 0; i < count; ++i)
        {
            // From the index, not by accumulation, so the block ends on its target.
            const float m = fuzzMix + (float) (start + i + 1) * mixStep;
            for (int c = 0; c < numChannels; ++c)
            {
                const float y = shaped[c][i];
                channels[c][start + i] = dry[c][i] + m * (y - dry[c][i]);
            }
        }

        fuzzDryPos = (fuzzDryPos + count) % 49;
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
