#include "StateLoading.h"

#include <cstring>
#include <vector>

namespace
{
    // The framework's XML parser trusts its text more than a host's project
    // file deserves: it recurses once per level of nesting (a thousand levels
    // overflow a 256 KiB thread stack), loops forever on a processing
    // instruction followed by text inside an element, and steps past the end
    // of its text after a malformed UTF-8 sequence or a malformed reference
    // (an '&' it cannot resolve is parsed again as markup, up to the next
    // ';'). A state of ours is UTF-8 with the declaration and one element per
    // parameter under the root, so the text that getXmlFromBinary would parse
    // must be well-formed UTF-8, use '&' only in references such as "&amp;"
    // or "&#x41;", and hold "<?" only at its start, no document type (whose
    // entities expand into more markup), and at most maxStateMarkup '<',
    // which bounds the parser's depth.
    bool isSafeToParse (const void* data, int sizeInBytes)
    {
        constexpr int maxStateMarkup = 256;
        constexpr juce::uint32 binaryXmlMagic = 0x21324356; // "VC2!"
        const auto* bytes = static_cast<const unsigned char*> (data);

        if (bytes == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (bytes) != binaryXmlMagic)
            return true; // nothing is parsed
        const auto length = (int) juce::ByteOrder::littleEndianInt (bytes + 4);
        const int end = 8 + juce::jmin (sizeInBytes - 8, length);

        int markup = 0;
        bool atStart = true;
        for (int i = 8; i < end && bytes[i] != 0; ++i)
        {
            if (const auto lead = bytes[i]; lead >= 0x80)
            {
                const int following = lead >= 0xc2 && lead <= 0xdf ? 1 : lead >= 0xe0 && lead <= 0xef ? 2
                    : lead >= 0xf0 && lead <= 0xf4                                                    ? 3
                                                                                                      : 0;
                if (following == 0 || i + following >= end)
                    return false;
                for (int k = 1; k <= following; ++k)
                    if ((bytes[i + k] & 0xc0) != 0x80)
                        return false;
                i += following;
                atStart = false;
                continue;
            }
            if (bytes[i] == '&')
            {
                int name = i + 1;
                while (name < end && name < i + 34 && (juce::CharacterFunctions::isLetterOrDigit ((char) bytes[name]) || bytes[name] == '#'))
                    ++name;
                if (name == i + 1 || name >= end || bytes[name] != ';')
                    return false;
            }
            if (bytes[i] != '<')
            {
                atStart = atStart && juce::CharacterFunctions::isWhitespace ((char) bytes[i]);
                continue;
            }
            const auto* next = bytes + i + 1;
            const int left = end - i - 1;
            if (++markup > maxStateMarkup || (left >= 1 && next[0] == '?' && ! atStart)
                || (left >= 8 && std::memcmp (next, "!DOCTYPE", 8) == 0))
                return false;
            atStart = false;
        }
        return true;
    }

    // The framework's number reader overflows an int on an exponent of ten
    // digits or more.
    bool hasOverlongExponent (const juce::String& text)
    {
        for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        {
            if (*p != 'e' && *p != 'E')
                continue;
            auto digit = p + 1;
            if (*digit == '+' || *digit == '-')
                ++digit;
            while (*digit == '0')
                ++digit;
            for (int digits = 0; juce::CharacterFunctions::isDigit (*digit); ++digit)
                if (++digits > 9)
                    return true;
        }
        return false;
    }

    // What a parsed state must not hold before its values are read: a
    // repeated attribute (not well-formed XML; the framework would read the
    // first value while the next save writes the last), or a number the
    // framework cannot read safely.
    bool isUsableState (const juce::XmlElement& element)
    {
        juce::StringArray names;
        for (int i = 0; i < element.getNumAttributes(); ++i)
        {
            if (hasOverlongExponent (element.getAttributeValue (i)))
                return false;
            names.add (element.getAttributeName (i));
        }
        names.sort (false);
        for (int i = 1; i < names.size(); ++i)
            if (names[i] == names[i - 1])
                return false;

        for (const auto* child : element.getChildIterator())
            if (! isUsableState (*child))
                return false;
        return true;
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

void loadState (juce::AudioProcessorValueTreeState& apvts, const void* data, int sizeInBytes)
{
    if (! isSafeToParse (data, sizeInBytes))
        return;

    const auto xml = juce::AudioProcessor::getXmlFromBinary (data, sizeInBytes);

    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase (apvts.state.getType().toString()) || ! isUsableState (*xml))
        return;

    std::vector<std::pair<int, juce::ValueTree>> setAside;
    apvts.replaceState (makeStateToLoad (juce::ValueTree::fromXml (*xml), apvts, setAside));

    // Back in their places; a child added now is read only if it is a PARAM child.
    for (auto& [index, child] : setAside)
        apvts.state.addChild (child, index, nullptr);
}
