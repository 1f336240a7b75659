#pragma once

// A small LV2 host on Debian's lilv: loads a bundle, instantiates a plug-in
// with the features a real host gives (URID map and unmap, options with the
// block lengths, bounded block length), connects every port and runs it.
// Parameters (lv2:Parameter, patch:writable) are set with patch:Set messages
// in the control port's sequence, as Ardour and Carla send them, and the
// values the plug-in reports back on its notify port are followed. No JUCE here:
// what runs is the bundle's binary behind its own LV2 wrapper.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murkmoor::lv2
{
    struct PortInfo
    {
        unsigned index = 0;
        std::string symbol, designation; // designation: the full URI, or empty
        bool input = false, audio = false, control = false, atom = false;
    };

    struct ParameterInfo
    {
        std::string uri, label, range; // range: the URI of its value type
        float minimum = 0.0f, maximum = 0.0f, defaultValue = 0.0f;
    };

    // What a host lists for a plug-in. LV2 versions have only a minor and a micro part.
    struct PluginInfo
    {
        std::string name, author;
        int minorVersion = 0, microVersion = 0;
    };

    // A lilv world with one bundle loaded.
    class World
    {
    public:
        explicit World (const std::string& bundlePath);
        ~World();
        World (const World&) = delete;
        World& operator= (const World&) = delete;

        // The plug-in URIs in the bundle.
        std::vector<std::string> pluginUris() const;
        // The ports and writable parameters of `pluginUri`, as the bundle's Turtle describes them.
        std::vector<PortInfo> ports (const std::string& pluginUri) const;
        std::vector<ParameterInfo> parameters (const std::string& pluginUri) const;
        // Empty for a URI the bundle does not hold.
        std::optional<PluginInfo> info (const std::string& pluginUri) const;

        struct Impl;
        Impl& impl() const { return *pimpl; }

    private:
        std::unique_ptr<Impl> pimpl;
    };

    class Instance
    {
    public:
        // Instantiates and activates `pluginUri`; blocks passed to run() never
        // exceed maxBlockLength. nullptr with `error` set when that fails.
        // Without `announceMaxBlockLength` the options leave that length out,
        // as a careless host does.
        static std::unique_ptr<Instance> create (World& world, const std::string& pluginUri, double sampleRate,
                                                 int maxBlockLength, std::string& error,
                                                 bool announceMaxBlockLength = true);
        ~Instance();
        Instance (const Instance&) = delete;
        Instance& operator= (const Instance&) = delete;

        int numAudioInputs() const;
        int numAudioOutputs() const;

        // Queues a patch:Set of the parameter to a plain value, delivered at
        // frame 0 of the next run(). False if the plug-in has no such parameter.
        bool setParameter (const std::string& parameterUri, float value);
        // The tempo sent as a time:Position at the start of every run(); none by default.
        void setTempo (std::optional<double> beatsPerMinute);
        // The lv2:enabled and lv2:freeWheeling control ports.
        void setEnabled (bool enabled);
        void setFreeWheeling (bool freeWheeling);

        // One block: `inputs` and `outputs` hold numAudioInputs() and
        // numAudioOutputs() channels of numFrames samples (at most maxBlockLength).
        // Allocates nothing.
        void run (const float* const* inputs, float* const* outputs, int numFrames);

        // What the latency port reported after the last run(), in frames.
        float reportedLatency() const;
        // A parameter's value as the host knows it: the bundle's default, then
        // each value sent by setParameter() once run() has delivered it, and
        // each value the plug-in reported on its notify port (as after a state
        // was restored). Empty for a parameter the plug-in does not have.
        std::optional<float> parameterValue (const std::string& parameterUri) const;

        // The plug-in's state as a host saves it with a project (lilv's Turtle
        // serialisation), and restored from such text; false if lilv cannot read it.
        std::string saveState();
        bool restoreState (const std::string& turtle);

        // The state's properties through the plug-in's state interface
        // directly, keyed by URI, each value as its bytes (a string without its
        // terminating zero); restoring returns the plug-in's status (0 = success).
        std::map<std::string, std::string> saveProperties();
        int restoreProperties (const std::map<std::string, std::string>& properties);

        struct Impl;

    private:
        explicit Instance (std::unique_ptr<Impl>);
        std::unique_ptr<Impl> pimpl;
    };
}
