#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>

// A knob that a NaN from the host never reaches. NaN passes every clamp of a
// range (jlimit, snapToLegalValue), and the wrapper hands what the host sent
// to setValueNotifyingHost, which stores it through the range and then passes
// the raw value to the listeners; the editor's slider attachment converts that
// raw value through the range again. So the range itself answers NaN with the
// knob's current value, and the stored value, the listeners, the editor and
// the saved state all keep the last value the knob held. Every other value,
// infinities included, takes the arithmetic of a plain linear range.
class KnobParameter final : public juce::AudioParameterFloat
{
public:
    KnobParameter (const juce::ParameterID& id, const juce::String& parameterName, float start, float end, float interval,
                   float defaultValue, const juce::AudioParameterFloatAttributes& attributes)
        : AudioParameterFloat (id, parameterName, guardedRange (*this, start, end, interval), defaultValue, attributes)
    {
    }

private:
    // The lambdas keep a reference to the knob: copies of the range (the
    // slider attachment's, apvts.getParameterRange's) must not outlive it,
    // and they do not, the knobs living as long as the processor.
    static juce::NormalisableRange<float> guardedRange (const KnobParameter& knob, float start, float end, float interval)
    {
        juce::NormalisableRange<float> range (
            start, end,
            [&knob] (float rangeStart, float rangeEnd, float proportion) {
                return std::isnan (proportion) ? knob.get() : rangeStart + (rangeEnd - rangeStart) * proportion;
            },
            [&knob] (float rangeStart, float rangeEnd, float value) {
                return std::isnan (value) ? knob.proportion() : (value - rangeStart) / (rangeEnd - rangeStart);
            });
        range.interval = interval;
        return range;
    }

    // getValue is private in AudioParameterFloat, public in its base.
    float proportion() const { return static_cast<const juce::AudioProcessorParameter&> (*this).getValue(); }
};
