/*
 * Loads an LV2 bundle through lilv, answers questions about its plug-ins, ports and parameters,
 * and runs one plug-in instance block by block. Instance::create looks the plug-in up in a World
 * and keeps pointers into it, so the World must outlive every Instance made from it. Parameter
 * changes wait in a queue and reach the plug-in, with the tempo, as atom events at the start of
 * the next run. After that run the plug-in's own patch:Set events are read back, so the host's
 * table of known values follows both directions. State is saved and restored either as Turtle text
 * or as a plain map of properties.
 */
#include "Lv2Plugin.h"

#include <lilv/lilv.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace murkmoor::lv2
{
    namespace
    {
        // A node that frees itself.
        struct Node
        {
            // Owned, and null when a lookup found nothing, which lilv_node_free accepts. Wrap only
            // nodes that lilv hands over to the caller; those borrowed from a plug-in, a port or a
            // collection would be freed twice.
            LilvNode* node = nullptr;
            explicit Node (LilvNode* n) : node (n) {}
            ~Node() { lilv_node_free (node); }
            Node (const Node&) = delete;
            Node& operator= (const Node&) = delete;
            operator const LilvNode*() const { return node; }
        };

        // Integers count as numbers too, since Turtle may write a bound as 1 rather than 1.0. A
        // missing node or one of another type gives the fallback.
        float floatOf (const LilvNode* node, float fallback)
        {
            return node != nullptr && (lilv_node_is_float (node) || lilv_node_is_int (node)) ? lilv_node_as_float (node) : fallback;
        }

        // Works for URI nodes as well as literals; a missing node becomes an empty string.
        std::string stringOf (const LilvNode* node)
        {
            return node != nullptr ? lilv_node_as_string (node) : std::string();
        }

        // URIDs for everything the plug-in and this host map, numbered from 1.
        struct UridMap
        {
            // The two containers mirror each other: the URI at uris[n] has the URID n + 1 in ids.
            // Entries are only ever added, so a URID keeps its meaning for as long as the map
            // lives.
            std::unordered_map<std::string, LV2_URID> ids;
            std::vector<std::string> uris;
            // Both structs carry this object's address to the plug-in, so a UridMap must stay
            // where it was built. It does, as a member of the heap-allocated Instance::Impl.
            LV2_URID_Map map { this, &UridMap::mapUri };
            LV2_URID_Unmap unmap { this, &UridMap::unmapUrid };

            LV2_URID operator() (const char* uri) { return mapUri (this, uri); }

            static LV2_URID mapUri (LV2_URID_Map_Handle handle, const char* uri)
            {
                auto& self = *static_cast<UridMap*> (handle);
                // The candidate number is worked out before the URI is appended: with an empty
                // list the first URI gets 0 + 1 = 1 and the next gets 2. A URI seen before keeps
                // its number and the candidate is dropped. Zero is never handed out, as LV2
                // reserves it for "no URID".
                const auto [it, inserted] = self.ids.try_emplace (uri, (LV2_URID) self.uris.size() + 1);
                if (inserted)
                    self.uris.emplace_back (uri);
                return it->second;
            }

            // URID 1 reads uris[0]. Zero and numbers not yet handed out give null, which callers
            // must check.
            static const char* unmapUrid (LV2_URID_Unmap_Handle handle, LV2_URID urid)
            {
                auto& self = *static_cast<UridMap*> (handle);
                return urid >= 1 && urid <= self.uris.size() ? self.uris[urid - 1].c_str() : nullptr;
            }
        };

        // Larger than any minimum size the bundle asks for (8480 bytes).
        constexpr size_t atomBufferBytes = 65536;
        // Space reserved for the queue, so that up to 256 changes between two runs need no
        // allocation. A change takes 72 bytes in the input sequence: 8 for the time, 16 for the
        // object header and 24 for each of its two properties. 256 of them therefore take 18432
        // bytes of the 65536.
        constexpr size_t maxQueuedEvents = 256;
    }

    // ---- World ------------------------------------------------------------------

    struct World::Impl
    {
        LilvWorld* world = lilv_world_new();

        // The result belongs to the world and must not be freed; it is null when no loaded bundle
        // has this URI.
        const LilvPlugin* plugin (const std::string& uri) const
        {
            Node node (lilv_new_uri (world, uri.c_str()));
            return lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), node);
        }
    };

    // A path such as "/plugins/a.lv2" becomes "/plugins/a.lv2/" before it is turned into a URI.
    // Nothing is reported from here, so a caller learns from an empty pluginUris that no plug-in
    // was found.
    World::World (const std::string& bundlePath)
        : pimpl (std::make_unique<Impl>())
    {
        std::string path = bundlePath;
        if (path.empty() || path.back() != '/')
            path += '/'; // a bundle URI names a folder
        Node bundle (lilv_new_file_uri (pimpl->world, nullptr, path.c_str()));
        lilv_world_load_bundle (pimpl->world, bundle);
    }

    // Frees everything the plug-in pointers refer to, so each Instance must be gone by now.
    World::~World() { lilv_world_free (pimpl->world); }

    std::vector<std::string> World::pluginUris() const
    {
        std::vector<std::string> uris;
        const auto* plugins = lilv_world_get_all_plugins (pimpl->world);
        LILV_FOREACH (plugins, i, plugins)
        uris.push_back (stringOf (lilv_plugin_get_uri (lilv_plugins_get (plugins, i))));
        return uris;
    }

    // Entries come in port order, so an entry's position equals its index. An unknown plug-in
    // gives an empty list.
    std::vector<PortInfo> World::ports (const std::string& pluginUri) const
    {
        std::vector<PortInfo> result;
        const auto* plugin = pimpl->plugin (pluginUri);
        if (plugin == nullptr)
            return result;

        auto* w = pimpl->world;
        Node inputClass (lilv_new_uri (w, LV2_CORE__InputPort)), audioClass (lilv_new_uri (w, LV2_CORE__AudioPort)),
            controlClass (lilv_new_uri (w, LV2_CORE__ControlPort)), atomClass (lilv_new_uri (w, LV2_ATOM__AtomPort)),
            designation (lilv_new_uri (w, LV2_CORE__designation));

        for (uint32_t i = 0; i < lilv_plugin_get_num_ports (plugin); ++i)
        {
            const auto* port = lilv_plugin_get_port_by_index (plugin, i);
            PortInfo info;
            info.index = i;
            info.symbol = stringOf (lilv_port_get_symbol (plugin, port));
            // Most ports carry no designation; the node is then null and the text empty.
            Node designated (lilv_port_get (plugin, port, designation));
            info.designation = stringOf (designated);
            info.input = lilv_port_is_a (plugin, port, inputClass);
            info.audio = lilv_port_is_a (plugin, port, audioClass);
            info.control = lilv_port_is_a (plugin, port, controlClass);
            info.atom = lilv_port_is_a (plugin, port, atomClass);
            result.push_back (info);
        }
        return result;
    }

    // An unknown plug-in gives nullopt, while one that lacks a name, an author or a version still
    // gives a result, with empty strings and zeros in those places.
    std::optional<PluginInfo> World::info (const std::string& pluginUri) const
    {
        const auto* plugin = pimpl->plugin (pluginUri);
        if (plugin == nullptr)
            return std::nullopt;

        auto* w = pimpl->world;
        Node subject (lilv_new_uri (w, pluginUri.c_str())), minor (lilv_new_uri (w, LV2_CORE__minorVersion)),
            micro (lilv_new_uri (w, LV2_CORE__microVersion));
        Node name (lilv_plugin_get_name (plugin)), author (lilv_plugin_get_author_name (plugin)),
            minorValue (lilv_world_get (w, subject, minor, nullptr)), microValue (lilv_world_get (w, subject, micro, nullptr));
        return PluginInfo { stringOf (name), stringOf (author), (int) floatOf (minorValue, 0.0f), (int) floatOf (microValue, 0.0f) };
    }

    // Finds the parameters by the patch:writable statements about the plug-in. A bound or default
    // that is missing or not a number is given as 0.
    std::vector<ParameterInfo> World::parameters (const std::string& pluginUri) const
    {
        std::vector<ParameterInfo> result;
        auto* w = pimpl->world;
        Node subject (lilv_new_uri (w, pluginUri.c_str()));
        // Loading a bundle reads only its manifest. The files the manifest refers to for this
        // plug-in must be loaded before the queries below, or they may find no parameters.
        lilv_world_load_resource (w, subject);

        Node writable (lilv_new_uri (w, LV2_PATCH__writable)), label (lilv_new_uri (w, LILV_NS_RDFS "label")),
            range (lilv_new_uri (w, LILV_NS_RDFS "range")), minimum (lilv_new_uri (w, LV2_CORE__minimum)),
            maximum (lilv_new_uri (w, LV2_CORE__maximum)), defaultValue (lilv_new_uri (w, LV2_CORE__default));

        LilvNodes* found = lilv_world_find_nodes (w, subject, writable, nullptr);
        LILV_FOREACH (nodes, i, found)
        {
            // Borrowed from the collection, so it is not wrapped in a Node and must not be used
            // after lilv_nodes_free.
            const auto* p = lilv_nodes_get (found, i);
            Node l (lilv_world_get (w, p, label, nullptr)), r (lilv_world_get (w, p, range, nullptr)),
                lo (lilv_world_get (w, p, minimum, nullptr)), hi (lilv_world_get (w, p, maximum, nullptr)),
                d (lilv_world_get (w, p, defaultValue, nullptr));
            result.push_back ({ stringOf (p), stringOf (l), stringOf (r), floatOf (lo, 0.0f), floatOf (hi, 0.0f), floatOf (d, 0.0f) });
        }
        lilv_nodes_free (found);
        return result;
    }

    // ---- Instance ---------------------------------------------------------------

    struct Instance::Impl
    {
        World::Impl* world = nullptr;
        const LilvPlugin* plugin = nullptr;
        LilvInstance* instance = nullptr;
        UridMap urids;

        // The plug-in receives the addresses of these values through the options, not copies, so
        // they live here beside the instance rather than in create.
        int32_t minBlock = 1, maxBlock = 0;
        float sampleRateOption = 0.0f;
        std::vector<LV2_Options_Option> options;
        LV2_Feature mapFeature {}, unmapFeature {}, optionsFeature {}, boundedFeature {};
        std::vector<const LV2_Feature*> features;

        std::vector<uint32_t> audioInputs, audioOutputs;
        std::vector<float> controls; // one value per port; only control ports use theirs
        // Port numbers, or -1 when the plug-in has no port with that designation.
        int latencyPort = -1, enabledPort = -1, freeWheelingPort = -1;
        std::vector<uint64_t> inBuffer, outBuffer; // 8-byte aligned atom sequences
        // Changes accepted by setParameter and not yet sent; writeInputSequence empties it.
        std::vector<std::pair<LV2_URID, float>> queued;
        std::optional<double> tempo;
        std::vector<std::pair<LV2_URID, float>> known; // each parameter's value as this host knows it
        LV2_Atom_Forge forge {};

        struct Ids
        {
            LV2_URID atomFloat, atomUrid, atomObject, atomString, atomChunk, atomSequence, patchSet, patchProperty,
                patchValue, timePosition, timeBpm, timeSpeed;
        } id {};

        // Runs before the members are destroyed, so the plug-in still has its URID map, options
        // and port buffers while it shuts down. The instance is null when create gave up early.
        ~Impl()
        {
            if (instance != nullptr)
            {
                lilv_instance_deactivate (instance);
                lilv_instance_free (instance);
            }
        }

        // Null when the plug-in does not offer the state extension.
        const LV2_State_Interface* stateInterface() const
        {
            return static_cast<const LV2_State_Interface*> (lilv_instance_get_extension_data (instance, LV2_STATE__interface));
        }

        int portIndex (const char* symbol) const
        {
            Node node (lilv_new_string (world->world, symbol));
            const auto* port = lilv_plugin_get_port_by_symbol (plugin, node);
            return port != nullptr ? (int) lilv_port_get_index (plugin, port) : -1;
        }

        // Called by lilv while it collects port values for saveState. Only the enabled and
        // free-wheeling ports are answered; null leaves any other port out of the state. The
        // pointer leads straight into controls.
        static const void* getPortValue (const char* symbol, void* user, uint32_t* size, uint32_t* type)
        {
            auto& self = *static_cast<Impl*> (user);
            const int i = self.portIndex (symbol);
            if (i < 0 || (i != self.enabledPort && i != self.freeWheelingPort))
                return nullptr;
            *size = sizeof (float);
            *type = self.id.atomFloat;
            return &self.controls[(size_t) i];
        }

        // The counterpart of getPortValue during restoreState. The same two ports are accepted,
        // and only as a 4-byte float; anything else is ignored, so that a state cannot overwrite
        // other control values.
        static void setPortValue (const char* symbol, void* user, const void* value, uint32_t size, uint32_t type)
        {
            auto& self = *static_cast<Impl*> (user);
            const int i = self.portIndex (symbol);
            if (i >= 0 && (i == self.enabledPort || i == self.freeWheelingPort) && type == self.id.atomFloat && size == sizeof (float))
                std::memcpy (&self.controls[(size_t) i], value, sizeof (float));
        }

        // A URID that is not one of the plug-in's parameters changes nothing, so the table never
        // grows after create.
        void remember (LV2_URID parameter, float value)
        {
            for (auto& [urid, last] : known)
                if (urid == parameter)
                    last = value;
        }

        // Builds the block's events from scratch: first the tempo, if one is set, then the queued
        // changes in the order they were made. All are stamped with frame 0, so they apply from
        // the start of the block, and of two changes to one parameter the later one comes last.
        void writeInputSequence()
        {
            lv2_atom_forge_set_buffer (&forge, reinterpret_cast<uint8_t*> (inBuffer.data()), inBuffer.size() * sizeof (uint64_t));
            LV2_Atom_Forge_Frame sequence;
            lv2_atom_forge_sequence_head (&forge, &sequence, 0);

            // The tempo is kept after sending, unlike the queue, so the position is repeated in
            // every block. Speed 1 tells the plug-in that the transport is rolling.
            if (tempo)
            {
                LV2_Atom_Forge_Frame object;
                lv2_atom_forge_frame_time (&forge, 0);
                lv2_atom_forge_object (&forge, &object, 0, id.timePosition);
                lv2_atom_forge_key (&forge, id.timeBpm);
                lv2_atom_forge_float (&forge, (float) *tempo);
                lv2_atom_forge_key (&forge, id.timeSpeed);
                lv2_atom_forge_float (&forge, 1.0f);
                lv2_atom_forge_pop (&forge, &object);
            }

            for (const auto& [property, value] : queued)
            {
                LV2_Atom_Forge_Frame object;
                lv2_atom_forge_frame_time (&forge, 0);
                lv2_atom_forge_object (&forge, &object, 0, id.patchSet);
                lv2_atom_forge_key (&forge, id.patchProperty);
                lv2_atom_forge_urid (&forge, property);
                lv2_atom_forge_key (&forge, id.patchValue);
                lv2_atom_forge_float (&forge, value);
                lv2_atom_forge_pop (&forge, &object);
                // The table changes only when the event is written, so parameterValue keeps giving
                // the old value between setParameter and the next run.
                remember (property, value);
            }
            queued.clear();
            // Closes the outer frame last, after the object frames nested inside it.
            lv2_atom_forge_pop (&forge, &sequence);
        }

        // Takes in the values the plug-in reports about itself. Only patch:Set objects with a URID
        // property and a float value count; other events are passed over.
        void readOutputSequence()
        {
            const auto* sequence = reinterpret_cast<const LV2_Atom_Sequence*> (outBuffer.data());
            // prepareOutputSequence left the type as a chunk. If it is not a sequence now, the
            // plug-in wrote none and the buffer has no events to walk.
            if (sequence->atom.type != id.atomSequence)
                return;
            LV2_ATOM_SEQUENCE_FOREACH (sequence, event)
            {
                if (event->body.type != id.atomObject)
                    continue;
                const auto* object = reinterpret_cast<const LV2_Atom_Object*> (&event->body);
                if (object->body.otype != id.patchSet)
                    continue;
                // Both must start as null: lv2_atom_object_get fills in only what it finds, and
                // the check below relies on that. The closing 0 in the call ends its argument
                // list.
                const LV2_Atom* property = nullptr;
                const LV2_Atom* value = nullptr;
                lv2_atom_object_get (object, id.patchProperty, &property, id.patchValue, &value, 0);
                if (property == nullptr || value == nullptr || property->type != id.atomUrid || value->type != id.atomFloat)
                    continue;
                const auto urid = reinterpret_cast<const LV2_Atom_URID*> (property)->body;
                remember (urid, reinterpret_cast<const LV2_Atom_Float*> (value)->body);
            }
        }

        // Tells the plug-in how much room it has, as LV2 asks for atom outputs: a chunk whose size
        // excludes its own header, here 65536 - 8 = 65528 bytes. The plug-in overwrites type and
        // size with its own, so this must be repeated before each run.
        void prepareOutputSequence()
        {
            auto* sequence = reinterpret_cast<LV2_Atom_Sequence*> (outBuffer.data());
            sequence->atom.type = id.atomChunk;
            sequence->atom.size = (uint32_t) (outBuffer.size() * sizeof (uint64_t) - sizeof (LV2_Atom));
        }
    };

    Instance::Instance (std::unique_ptr<Impl> impl) : pimpl (std::move (impl)) {}

    Instance::~Instance() = default;

    // Builds everything the plug-in points to before instantiating it, then connects the ports,
    // fills the table of known values and activates. On failure it returns null and sets error;
    // the half-built Impl cleans up after itself.
    std::unique_ptr<Instance> Instance::create (World& world, const std::string& pluginUri, double sampleRate,
                                                int maxBlockLength, std::string& error, bool announceMaxBlockLength)
    {
        // On the heap from the start, so the addresses given to the plug-in below stay valid when
        // ownership moves to the Instance.
        auto impl = std::make_unique<Impl>();
        auto& s = *impl;
        s.world = &world.impl();
        s.plugin = s.world->plugin (pluginUri);
        if (s.plugin == nullptr)
        {
            error = "no LV2 plug-in " + pluginUri + " in the loaded bundle";
            return nullptr;
        }

        auto& u = s.urids;
        // The order must match the fields of Ids, which are filled by position. As these are the
        // first URIs mapped, atomFloat gets 1 and timeSpeed 12.
        s.id = { u (LV2_ATOM__Float), u (LV2_ATOM__URID), u (LV2_ATOM__Object), u (LV2_ATOM__String), u (LV2_ATOM__Chunk),
                 u (LV2_ATOM__Sequence), u (LV2_PATCH__Set), u (LV2_PATCH__property), u (LV2_PATCH__value),
                 u (LV2_TIME__Position), u (LV2_TIME__beatsPerMinute), u (LV2_TIME__speed) };

        s.maxBlock = maxBlockLength;
        s.sampleRateOption = (float) sampleRate;
        s.options.push_back ({ LV2_OPTIONS_INSTANCE, 0, u (LV2_BUF_SIZE__minBlockLength), sizeof (int32_t), u (LV2_ATOM__Int), &s.minBlock });
        // Without the flag the plug-in is not told the largest block length, though the other
        // options are still passed.
        if (announceMaxBlockLength)
            s.options.push_back ({ LV2_OPTIONS_INSTANCE, 0, u (LV2_BUF_SIZE__maxBlockLength), sizeof (int32_t), u (LV2_ATOM__Int), &s.maxBlock });
        s.options.push_back ({ LV2_OPTIONS_INSTANCE, 0, u (LV2_PARAMETERS__sampleRate), sizeof (float), u (LV2_ATOM__Float), &s.sampleRateOption });
        // An all-zero entry ends the list. Add further options above it, and before data() is
        // taken below, because growing the vector may move its storage.
        s.options.push_back ({ LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr });

        s.mapFeature = { LV2_URID__map, &u.map };
        s.unmapFeature = { LV2_URID__unmap, &u.unmap };
        s.optionsFeature = { LV2_OPTIONS__options, s.options.data() };
        s.boundedFeature = { LV2_BUF_SIZE__boundedBlockLength, nullptr };
        // The list ends with a null pointer, as LV2 requires. It is kept because saving and
        // restoring state pass the same features again.
        s.features = { &s.mapFeature, &s.unmapFeature, &s.optionsFeature, &s.boundedFeature, nullptr };

        // Every port gets its buffer before the plug-in runs.
        auto* w = s.world->world;
        Node inputClass (lilv_new_uri (w, LV2_CORE__InputPort)), audioClass (lilv_new_uri (w, LV2_CORE__AudioPort)),
            controlClass (lilv_new_uri (w, LV2_CORE__ControlPort)), atomClass (lilv_new_uri (w, LV2_ATOM__AtomPort)),
            designation (lilv_new_uri (w, LV2_CORE__designation));
        const uint32_t numPorts = lilv_plugin_get_num_ports (s.plugin);
        // Sized once, before any address is taken: the plug-in keeps pointers into controls and
        // the atom buffers, so none of them may be resized afterwards.
        s.controls.assign (numPorts, 0.0f);
        s.inBuffer.assign (atomBufferBytes / sizeof (uint64_t), 0);
        s.outBuffer.assign (atomBufferBytes / sizeof (uint64_t), 0);
        s.queued.reserve (maxQueuedEvents);

        s.instance = lilv_plugin_instantiate (s.plugin, sampleRate, s.features.data());
        if (s.instance == nullptr)
        {
            error = "the plug-in " + pluginUri + " refused to instantiate";
            return nullptr;
        }

        for (uint32_t i = 0; i < numPorts; ++i)
        {
            const auto* port = lilv_plugin_get_port_by_index (s.plugin, i);
            const bool input = lilv_port_is_a (s.plugin, port, inputClass);
            // Audio ports are only noted here; run connects them to the caller's buffers for each
            // block. Their order sets the channel order: with inputs at ports 0 and 1 and outputs
            // at 2 and 3, outputs[0] goes to port 2.
            if (lilv_port_is_a (s.plugin, port, audioClass))
            {
                (input ? s.audioInputs : s.audioOutputs).push_back (i);
            }
            else if (lilv_port_is_a (s.plugin, port, controlClass))
            {
                // lilv hands over the default node, so it is freed here; the minimum and maximum
                // are not requested.
                LilvNode* defaultValue = nullptr;
                lilv_port_get_range (s.plugin, port, &defaultValue, nullptr, nullptr);
                s.controls[i] = floatOf (defaultValue, 0.0f);
                lilv_node_free (defaultValue);
                Node designated (lilv_port_get (s.plugin, port, designation));
                const auto d = stringOf (designated);
                if (d == LV2_CORE__latency)
                    s.latencyPort = (int) i;
                if (d == LV2_CORE__enabled)
                    s.enabledPort = (int) i;
                if (d == LV2_CORE__freeWheeling)
                    s.freeWheelingPort = (int) i;
                lilv_instance_connect_port (s.instance, i, &s.controls[i]);
            }
            else if (lilv_port_is_a (s.plugin, port, atomClass))
            {
                lilv_instance_connect_port (s.instance, i, input ? s.inBuffer.data() : s.outBuffer.data());
            }
            else
            {
                lilv_instance_connect_port (s.instance, i, nullptr); // optional ports this host does not know
            }
        }

        // Until the plug-in reports otherwise, each parameter is taken to be at the default its
        // bundle declares. This table also decides which URIs setParameter accepts.
        for (const auto& p : world.parameters (pluginUri))
            s.known.push_back ({ u (p.uri.c_str()), p.defaultValue });

        lv2_atom_forge_init (&s.forge, &u.map);
        // Activation must come before the first run; the destructor of Impl undoes it.
        lilv_instance_activate (s.instance);
        return std::unique_ptr<Instance> (new Instance (std::move (impl)));
    }

    int Instance::numAudioInputs() const { return (int) pimpl->audioInputs.size(); }
    int Instance::numAudioOutputs() const { return (int) pimpl->audioOutputs.size(); }

    // Queues the value for the next run and returns true, or returns false for a URI the plug-in
    // does not declare as a parameter. The value goes out as given, without being clamped to the
    // declared range.
    bool Instance::setParameter (const std::string& parameterUri, float value)
    {
        const auto urid = pimpl->urids (parameterUri.c_str());
        for (const auto& known : pimpl->known)
            if (known.first == urid)
            {
                pimpl->queued.push_back ({ urid, value });
                return true;
            }
        return false;
    }

    // Holds for all later runs until changed. With nullopt no position is sent at all.
    void Instance::setTempo (std::optional<double> beatsPerMinute) { pimpl->tempo = beatsPerMinute; }

    // Writes into the connected port value, so the plug-in sees it at its next run. Without such a
    // port the call has no effect.
    void Instance::setEnabled (bool enabled)
    {
        if (pimpl->enabledPort >= 0)
            pimpl->controls[(size_t) pimpl->enabledPort] = enabled ? 1.0f : 0.0f;
    }

    void Instance::setFreeWheeling (bool freeWheeling)
    {
        if (pimpl->freeWheelingPort >= 0)
            pimpl->controls[(size_t) pimpl->freeWheelingPort] = freeWheeling ? 1.0f : 0.0f;
    }

    // Both arrays need one pointer for each audio port of their direction, and each channel must
    // hold numFrames samples. numFrames should stay between 1 and the block length given to
    // create, since those are the limits the plug-in was told.
    void Instance::run (const float* const* inputs, float* const* outputs, int numFrames)
    {
        auto& s = *pimpl;
        for (size_t c = 0; c < s.audioInputs.size(); ++c)
            lilv_instance_connect_port (s.instance, s.audioInputs[c], const_cast<float*> (inputs[c]));
        for (size_t c = 0; c < s.audioOutputs.size(); ++c)
            lilv_instance_connect_port (s.instance, s.audioOutputs[c], outputs[c]);

        // The order matters: events are written and the output buffer is reset before the plug-in
        // runs, and its answers are read before the next block overwrites them.
        s.writeInputSequence();
        s.prepareOutputSequence();
        lilv_instance_run (s.instance, (uint32_t) numFrames);
        s.readOutputSequence();
    }

    // The plug-in writes this port while it runs, so before the first run this is the port's
    // declared default. Without a latency port it is 0.
    float Instance::reportedLatency() const
    {
        return pimpl->latencyPort >= 0 ? pimpl->controls[(size_t) pimpl->latencyPort] : 0.0f;
    }

    // The value last sent to the plug-in or last reported by it, whichever came later; nullopt for
    // an unknown parameter.
    std::optional<float> Instance::parameterValue (const std::string& parameterUri) const
    {
        const auto urid = pimpl->urids (parameterUri.c_str());
        for (const auto& [parameter, value] : pimpl->known)
            if (parameter == urid)
                return value;
        return std::nullopt;
    }

    // Gives the state as Turtle text that restoreState can read, or an empty string on failure. It
    // combines the properties the plug-in stores itself with the port values from getPortValue.
    std::string Instance::saveState()
    {
        auto& s = *pimpl;
        LilvState* state = lilv_state_new_from_instance (s.plugin, s.instance, &s.urids.map, nullptr, nullptr, nullptr,
                                                         nullptr, &Impl::getPortValue, &s,
                                                         LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, s.features.data());
        if (state == nullptr)
            return {};
        char* text = lilv_state_to_string (s.world->world, &s.urids.map, &s.urids.unmap, state,
                                           "urn:orvek:murkmoor-lv2-host:state", nullptr);
        std::string result = text != nullptr ? text : "";
        // The text was allocated by lilv and must go back through lilv_free, after it has been
        // copied into result.
        lilv_free (text);
        lilv_state_free (state);
        return result;
    }

    // False means that the text could not be parsed. The table of known values is not touched
    // here; it follows once the plug-in reports its parameters in a later run.
    bool Instance::restoreState (const std::string& turtle)
    {
        auto& s = *pimpl;
        LilvState* state = lilv_state_new_from_string (s.world->world, &s.urids.map, turtle.c_str());
        if (state == nullptr)
            return false;
        lilv_state_restore (state, s.instance, &Impl::setPortValue, &s, 0, s.features.data());
        lilv_state_free (state);
        return true;
    }

    // Calls the plug-in's state interface directly, without lilv's Turtle in between, and keys the
    // raw bytes by property URI. A plug-in without the interface gives an empty map.
    std::map<std::string, std::string> Instance::saveProperties()
    {
        std::map<std::string, std::string> properties;
        const auto* state = pimpl->stateInterface();
        if (state == nullptr)
            return properties;

        // The callback is a plain C function pointer and can capture nothing, so what it needs
        // travels through the handle. The struct may live on the stack because it is used only
        // during the save call.
        struct Store
        {
            Impl* impl;
            std::map<std::string, std::string>* properties;
        } store { pimpl.get(), &properties };
        state->save (
            lilv_instance_get_handle (pimpl->instance),
            [] (LV2_State_Handle handle, uint32_t key, const void* value, size_t size, uint32_t, uint32_t) -> LV2_State_Status {
                auto& st = *static_cast<Store*> (handle);
                const char* uri = UridMap::unmapUrid (&st.impl->urids, key);
                auto bytes = std::string (static_cast<const char*> (value), size);
                // One closing zero is dropped so that strings compare as plain text: the 4 bytes
                // of "abc" with its zero are kept as 3. restoreProperties adds it back.
                if (! bytes.empty() && bytes.back() == '\0')
                    bytes.pop_back();
                (*st.properties)[uri != nullptr ? uri : ""] = std::move (bytes);
                return LV2_STATE_SUCCESS;
            },
            &store, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, pimpl->features.data());
        return properties;
    }

    // Offers the map to the plug-in, which asks for the keys it wants, and returns the plug-in's
    // LV2_State_Status as an int. Without a state interface the result is LV2_STATE_ERR_UNKNOWN.
    int Instance::restoreProperties (const std::map<std::string, std::string>& properties)
    {
        const auto* state = pimpl->stateInterface();
        if (state == nullptr)
            return LV2_STATE_ERR_UNKNOWN;

        struct Retrieve
        {
            Impl* impl;
            const std::map<std::string, std::string>* properties;
        } retrieve { pimpl.get(), &properties };
        return (int) state->restore (
            lilv_instance_get_handle (pimpl->instance),
            [] (LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) -> const void* {
                auto& r = *static_cast<Retrieve*> (handle);
                const char* uri = UridMap::unmapUrid (&r.impl->urids, key);
                const auto it = uri != nullptr ? r.properties->find (uri) : r.properties->end();
                // Null tells the plug-in that the property is absent; how it then proceeds is its
                // own choice.
                if (it == r.properties->end())
                    return nullptr;
                *size = it->second.size() + 1; // strings travel with their terminating zero
                *type = r.impl->id.atomString;
                *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
                // Points into the caller's map, which stays unchanged for the whole restore call.
                // Every entry is presented as an atom:String, whatever type it was stored with.
                return it->second.c_str();
            },
            &retrieve, 0, pimpl->features.data());
    }
}
