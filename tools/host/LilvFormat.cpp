/*
 * Lets JUCE host LV2 bundles by putting its plug-in format and instance interfaces on top of the
 * lv2 wrapper classes. Scanning describes each plug-in in a bundle and stores a hash of its URI;
 * creation opens the bundle again, finds the URI by that hash and hands the world and a first
 * instance to a LilvInstance. From then on host parameter changes wait in atomics until
 * processBlock collects them, sends them with the tempo and runs the plug-in. Preparing again
 * replaces the inner LV2 instance, while the JUCE object and its parameters stay.
 */
#include "LilvFormat.h"

#include "Lv2Plugin.h"

#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace murkmoor::host
{
    namespace
    {
        // The bundle folder is the description's file; the plug-in's URI is known by its hash.
        int idOf (const std::string& uri) { return juce::String (uri).hashCode(); }

        // The canonical set for 1 channel is mono and for 2 is stereo, so the port counts can be
        // compared with the layouts a host asks for.
        juce::AudioChannelSet channelSet (int channels) { return juce::AudioChannelSet::canonicalChannelSet (channels); }

        // An LV2 parameter as a host parameter: JUCE's normalised 0..1 value
        // outside, the plain value (lv2:minimum..lv2:maximum) in patch:Set.
        class Lv2Parameter final : public juce::AudioPluginInstance::HostedParameter
        {
        public:
            // info is declared before value, so normalised() can already read the range here.
            explicit Lv2Parameter (const lv2::ParameterInfo& p) : info (p), value (normalised (p.defaultValue)) {}

            float getValue() const override { return value.load(); }
            void setValue (float newValue) override
            {
                // The value is stored before the flag is raised, and takeChange lowers the flag
                // before it reads the value. A change that lands in between is therefore either
                // read at once or sent again with the next block, but not lost.
                value.store (newValue);
                changed.store (true);
            }
            float getDefaultValue() const override { return normalised (info.defaultValue); }
            juce::String getName (int maximumLength) const override { return juce::String (info.label).substring (0, maximumLength); }
            juce::String getLabel() const override { return {}; } // LV2 parameters carry no unit here
            // The text is taken as a plain value, so it goes through the same scaling and clamping
            // as the default.
            float getValueForText (const juce::String& text) const override { return normalised (text.getFloatValue()); }
            juce::String getParameterID() const override { return info.uri; }

            const std::string& uri() const { return info.uri; }

            // The plain value to send, once per change.
            std::optional<float> takeChange()
            {
                // exchange reads and clears the flag in one step. Several changes between two
                // blocks collapse into one, and the latest value is sent.
                if (! changed.exchange (false))
                    return std::nullopt;
                // The inverse of normalised(): with a range of 20 to 220, a value of 0.25 gives 20
                // + 0.25 * 200 = 70.
                return info.minimum + value.load() * (info.maximum - info.minimum);
            }

            // A fresh plug-in instance starts at the defaults: everything else is to be sent again.
            void resend() { changed.store (! juce::exactlyEqual (value.load(), getDefaultValue())); }

        private:
            float normalised (float plain) const
            {
                // With a range of -12 to 12, a plain 6 becomes 18 / 24 = 0.75. Values outside the
                // range are clamped, and an empty or reversed range gives 0 instead of a division
                // by zero.
                const float range = info.maximum - info.minimum;
                return range > 0.0f ? juce::jlimit (0.0f, 1.0f, (plain - info.minimum) / range) : 0.0f;
            }

            lv2::ParameterInfo info;
            std::atomic<float> value;
            std::atomic<bool> changed { false };
        };

        class LilvInstance final : public juce::AudioPluginInstance
        {
        public:
            // The channel counts are read from `first` for the buses and the fixed sets before it
            // is moved into `instance`. That relies on fixedIn and fixedOut being declared ahead
            // of `instance`.
            LilvInstance (std::unique_ptr<lv2::World> w, std::string uri, const juce::PluginDescription& d,
                          std::unique_ptr<lv2::Instance> first, double rate, int blockLength)
                : AudioPluginInstance (BusesProperties()
                                           .withInput ("Input", channelSet (first->numAudioInputs()), true)
                                           .withOutput ("Output", channelSet (first->numAudioOutputs()), true)),
                  world (std::move (w)), pluginUri (std::move (uri)), description (d),
                  fixedIn (channelSet (first->numAudioInputs())), fixedOut (channelSet (first->numAudioOutputs())),
                  instance (std::move (first)),
                  instanceRate (rate), instanceBlockLength (blockLength)
            {
                // addHostedParameter takes ownership, so the raw pointers kept in `parameters`
                // stay valid as long as this processor does.
                for (const auto& p : world->parameters (pluginUri))
                {
                    auto parameter = std::make_unique<Lv2Parameter> (p);
                    parameters.push_back (parameter.get());
                    addHostedParameter (std::move (parameter));
                }
            }

            void fillInPluginDescription (juce::PluginDescription& d) const override { d = description; }
            const juce::String getName() const override { return description.name; }

            bool isBusesLayoutSupported (const BusesLayout& layout) const override
            {
                // For a stereo plug-in, stereo to stereo and mono to stereo are accepted, but
                // stereo to mono is refused because the output has to match exactly.
                const auto in = layout.getMainInputChannelSet(), out = layout.getMainOutputChannelSet();
                // A host feeds a mono source to every input of the plug-in.
                return out == fixedOut && (in == fixedIn || in == juce::AudioChannelSet::mono());
            }

            void prepareToPlay (double sampleRate, int maximumBlockLength) override
            {
                // The instance made on loading is fresh; any later preparation starts a new one.
                if (used || ! juce::exactlyEqual (sampleRate, instanceRate) || maximumBlockLength != instanceBlockLength)
                {
                    std::string error;
                    // On failure this leaves `instance` null: processBlock then outputs silence,
                    // and the text in `error` is not passed on.
                    instance = lv2::Instance::create (*world, pluginUri, sampleRate, maximumBlockLength, error);
                    instanceRate = sampleRate;
                    instanceBlockLength = maximumBlockLength;
                    for (auto* p : parameters)
                        p->resend();
                }
                // Set even when creation failed, so that the next call tries again instead of
                // taking the missing instance for a fresh one.
                used = true;
                if (instance == nullptr)
                    return;

                // The copy buffer fixes the largest block that processBlock accepts until the next
                // preparation.
                inputs.setSize (instance->numAudioInputs(), juce::jmax (1, maximumBlockLength));
                inputs.clear();
                // A newly created instance has not heard of the mode, since setNonRealtime only
                // reaches the one that exists when it is called.
                instance->setFreeWheeling (isNonRealtime());

                // The latency port is written by run(): a run of no frames
                // reads it before any audio, with the knobs still at their defaults.
                instance->setTempo (hostTempo());
                // All outputs may share one scratch channel here, because a run of 0 frames has no
                // samples to write.
                std::vector<float*> outputs ((size_t) instance->numAudioOutputs(), inputs.getWritePointer (0));
                instance->run (inputs.getArrayOfReadPointers(), outputs.data(), 0);
                setLatencySamples ((int) std::lround (instance->reportedLatency()));
            }

            void releaseResources() override {}

            using AudioPluginInstance::processBlock; // the double one stays JUCE's

            void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
            {
                const int n = buffer.getNumSamples();
                // Without an instance, with a block longer than was prepared, or with fewer
                // channels than the plug-in writes, the block is silenced. Going on would run past
                // the input copy or the buffer's channel pointers.
                if (instance == nullptr || n > inputs.getNumSamples() || buffer.getNumChannels() < instance->numAudioOutputs())
                {
                    buffer.clear();
                    return;
                }

                // LV2 lets a plug-in write its outputs before it has read its inputs: the inputs get a copy.
                const int sources = juce::jmax (1, juce::jmin (getTotalNumInputChannels(), buffer.getNumChannels()));
                // Inputs beyond the last source repeat it. A mono source into a stereo plug-in
                // gives sources = 1, so inputs 0 and 1 both copy channel 0.
                for (int c = 0; c < inputs.getNumChannels(); ++c)
                    inputs.copyFrom (c, 0, buffer, juce::jmin (c, sources - 1), 0, n);

                // Changes go in ahead of run, at most one value per parameter and block.
                for (auto* p : parameters)
                    if (const auto plain = p->takeChange())
                        instance->setParameter (p->uri(), *plain);
                instance->setTempo (hostTempo());

                instance->run (inputs.getArrayOfReadPointers(), buffer.getArrayOfWritePointers(), n);

                // A run may move the latency, for example after a parameter change, so it is read
                // back each time and reported only when it differs.
                const int latency = (int) std::lround (instance->reportedLatency());
                if (latency != getLatencySamples())
                    setLatencySamples (latency);
            }

            void setNonRealtime (bool isNonRealtime) noexcept override
            {
                // The base class keeps the flag, which prepareToPlay reads back through
                // isNonRealtime() for a new instance.
                AudioPluginInstance::setNonRealtime (isNonRealtime);
                if (instance != nullptr)
                    instance->setFreeWheeling (isNonRealtime); // the freeWheeling port
            }

            // LV2 has no way to state a tail.
            double getTailLengthSeconds() const override { return 0.0; }
            bool acceptsMidi() const override { return false; }
            bool producesMidi() const override { return false; }
            juce::AudioProcessorEditor* createEditor() override { return nullptr; }
            bool hasEditor() const override { return false; }
            int getNumPrograms() override { return 1; }
            int getCurrentProgram() override { return 0; }
            void setCurrentProgram (int) override {}
            const juce::String getProgramName (int) override { return {}; }
            void changeProgramName (int, const juce::String&) override {}

            // The state as lilv saves it with a project.
            void getStateInformation (juce::MemoryBlock& data) override
            {
                const auto text = instance != nullptr ? instance->saveState() : std::string();
                data.replaceAll (text.data(), text.size());
            }

            void setStateInformation (const void* data, int size) override
            {
                // The data needs no terminating zero, as the string is built from its size. Empty
                // or null data leaves the current state alone.
                if (instance != nullptr && data != nullptr && size > 0)
                    instance->restoreState (std::string (static_cast<const char*> (data), (size_t) size));
            }

        private:
            std::optional<double> hostTempo() const
            {
                // The play head, its position and the tempo can each be absent. Any gap gives an
                // empty result rather than an invented tempo.
                if (auto* head = getPlayHead())
                    if (const auto position = head->getPosition())
                        if (const auto bpm = position->getBpm())
                            return *bpm;
                return std::nullopt;
            }

            std::unique_ptr<lv2::World> world; // outlives the instance made in it
            std::string pluginUri;
            juce::PluginDescription description;
            juce::AudioChannelSet fixedIn, fixedOut; // LV2's ports are fixed when the bundle is built
            std::unique_ptr<lv2::Instance> instance;
            // The rate and block length the current instance was created with; prepareToPlay
            // compares against them to decide whether it can be kept.
            double instanceRate;
            int instanceBlockLength;
            bool used = false;
            std::vector<Lv2Parameter*> parameters;
            juce::AudioBuffer<float> inputs;
        };
    }

    bool LilvFormat::fileMightContainThisPluginType (const juce::String& fileOrIdentifier)
    {
        const juce::File bundle (fileOrIdentifier);
        // An LV2 bundle is a folder with a manifest.ttl at its top, so this check needs no lilv
        // world.
        return bundle.isDirectory() && bundle.getChildFile ("manifest.ttl").existsAsFile();
    }

    bool LilvFormat::doesPluginStillExist (const juce::PluginDescription& description)
    {
        // Only the bundle is checked here; whether it still holds this plug-in comes out in
        // createPluginInstance.
        return fileMightContainThisPluginType (description.fileOrIdentifier);
    }

    void LilvFormat::findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& results, const juce::String& fileOrIdentifier)
    {
        if (! fileMightContainThisPluginType (fileOrIdentifier))
            return;

        const lv2::World world (fileOrIdentifier.toStdString());
        for (const auto& uri : world.pluginUris())
        {
            const auto info = world.info (uri);
            // A plug-in whose info cannot be read is skipped, and the others in the bundle are
            // still listed.
            if (! info)
                continue;

            auto d = std::make_unique<juce::PluginDescription>();
            d->name = d->descriptiveName = juce::String::fromUTF8 (info->name.c_str());
            d->pluginFormatName = getName();
            d->category = "Effect";
            d->manufacturerName = juce::String::fromUTF8 (info->author.c_str());
            // LV2 versions have a minor and a micro number: 2 and 4 become "2.4".
            d->version = juce::String (info->minorVersion) + "." + juce::String (info->microVersion);
            d->fileOrIdentifier = fileOrIdentifier;
            d->lastFileModTime = juce::File (fileOrIdentifier).getLastModificationTime();
            // createPluginInstance finds the plug-in again by this number, so both have to use
            // idOf.
            d->uniqueId = d->deprecatedUid = idOf (uri);
            // Control and other non-audio ports do not count as channels.
            for (const auto& port : world.ports (uri))
                if (port.audio)
                    ++(port.input ? d->numInputChannels : d->numOutputChannels);
            results.add (std::move (d));
        }
    }

    void LilvFormat::createPluginInstance (const juce::PluginDescription& description, double initialSampleRate,
                                           int initialBufferSize, PluginCreationCallback callback)
    {
        // Held by pointer because the instance made in this world needs it to stay at the same
        // address when ownership moves to the LilvInstance.
        auto world = std::make_unique<lv2::World> (description.fileOrIdentifier.toStdString());
        std::string uri;
        // The description carries only the hash, so each URI in the bundle is hashed again and
        // compared. The string stays empty if none matches.
        for (const auto& candidate : world->pluginUris())
            if (idOf (candidate) == description.uniqueId)
                uri = candidate;
        if (uri.empty())
        {
            callback (nullptr, description.fileOrIdentifier + " no longer holds the plug-in " + description.name);
            return;
        }

        std::string error;
        auto first = lv2::Instance::create (*world, uri, initialSampleRate, juce::jmax (1, initialBufferSize), error);
        if (first == nullptr)
        {
            callback (nullptr, juce::String::fromUTF8 (error.c_str()));
            return;
        }
        // The block length is clamped just as for `first`, so prepareToPlay sees what that
        // instance was really made with. Created for 48000 Hz and 512 frames, it is kept by a
        // first preparation with the same numbers and replaced by one with 256 frames.
        callback (std::make_unique<LilvInstance> (std::move (world), uri, description, std::move (first), initialSampleRate,
                                                  juce::jmax (1, initialBufferSize)),
                  {});
    }
}
