#pragma once

namespace murkmoor::host
{
    // The plug-in formats this build's hosts load: VST3 through JUCE's own
    // hosting, LV2 through lilv (tools/lv2-host).
    enum class PluginFormat
    {
        vst3,
        lv2
    };

    // As written on a command line and in messages: "vst3", "lv2".
    constexpr const char* formatOption (PluginFormat format) { return format == PluginFormat::lv2 ? "lv2" : "vst3"; }

    // As the formats call themselves: "VST3", "LV2".
    constexpr const char* formatName (PluginFormat format) { return format == PluginFormat::lv2 ? "LV2" : "VST3"; }
}
