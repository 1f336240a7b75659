// A host hands setStateInformation whatever its project file holds: a blob
// from an older build, a damaged file, another plug-in's data. Starting from
// valid blobs, a seeded mutator damages them in the ways files get damaged
// (bit flips, truncation, wrong length fields, edited XML, huge and
// non-numeric values) and every result is loaded. Nothing may crash or hang,
// and the knobs must stay finite and within 0..100 afterwards.

#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using Bytes = std::vector<std::uint8_t>;
    using Seeds = std::vector<Bytes>;

    // Both readers below walk this list, so two results of knobValues hold the knobs in the same
    // order and can be compared element by element.
    const char* const ids[] = { "BLEED", "FUZZ", "GRAIN", "AGE" };

    // Copies the data, so that a blob can be damaged or outlive the MemoryBlock it came from.
    Bytes toBytes (const juce::MemoryBlock& block)
    {
        const auto* p = static_cast<const std::uint8_t*> (block.getData());
        return Bytes (p, p + block.getSize());
    }

    // A blob exactly as the framework writes it, around any XML text.
    Bytes blobAround (const std::string& xml)
    {
        // The layout is four magic bytes, four length bytes, the text and one closing zero. The
        // order matters to setLength, which writes bytes 4 to 7, and to textOf, which takes the
        // text from byte 8 on.
        Bytes b { 0x56, 0x43, 0x32, 0x21 }; // "VC2!"
        const auto length = (std::uint32_t) xml.size();
        // The length goes in low byte first: a text of 300 characters (0x12c) gives 2c 01 00 00.
        for (int i = 0; i < 4; ++i)
            b.push_back ((std::uint8_t) (length >> (8 * i)));
        b.insert (b.end(), xml.begin(), xml.end());
        // The closing zero is not counted in the length field, so an intact blob is nine bytes
        // longer than its text.
        b.push_back (0);
        return b;
    }

    // The root name is an argument because the seeds vary its case. Nothing is escaped: children
    // must already be markup.
    std::string paramsXml (const std::string& root, const std::string& children)
    {
        return R"(<?xml version="1.0" encoding="UTF-8"?> <)" + root + ">" + children + "</" + root + ">";
    }

    // Both strings go in between the quotes as they are, so a quote or '<' in them would change
    // the markup around them.
    std::string param (const std::string& id, const std::string& value)
    {
        return R"(<PARAM id=")" + id + R"(" value=")" + value + R"("/>)";
    }

    // Values a damaged or hostile file may hold where a number belongs.
    const char* const nastyValues[] = { "nan", "NaN", "-nan", "inf", "-inf", "Infinity", "1e39", "-1e39", "3.4028236e38",
                                        "1e-45", "-0", "100.0000001", "-0.0001", "1e308", "99999999999999999999999",
                                        "0x7f", "12abc", "", " ", "five", "1,5", "..", "-", "+", "e5", "50%",
                                        "&#0;", "&amp;", "\xc3\x28", "\xff\xfe", "9e9999" };

    // The valid blobs the mutations start from.
    std::vector<Bytes> seedBlobs()
    {
        std::vector<Bytes> seeds;
        MurkmoorAudioProcessor p;
        // A fixed seed keeps the seed blobs the same from run to run, and with them the meaning of
        // a case number in a failure message.
        juce::Random random (1);
        for (int i = 0; i < 6; ++i)
        {
            juce::MemoryBlock saved;
            // The save comes before the knobs move, so every blob shows the settings of the round
            // before: i = 0 saves the fresh defaults, i = 1 everything at 0, i = 2 everything at
            // full, and i = 3 to 5 random positions.
            p.getStateInformation (saved);
            seeds.push_back (toBytes (saved));
            for (auto* parameter : p.getParameters())
                parameter->setValueNotifyingHost (i == 0 ? 0.0f : i == 1 ? 1.0f
                                                                         : random.nextFloat());
        }

        // The six written by hand add shapes that saving does not give: a root in another case,
        // missing children, a child without a value, a second BLEED, foreign elements and ids,
        // values out of range, and a PARAM inside a PARAM.
        const std::string all = param ("BLEED", "12.5") + param ("FUZZ", "99.9") + param ("GRAIN", "0") + param ("AGE", "100");
        for (const auto& xml : { paramsXml ("params", all),
                                 paramsXml ("PARAMS", param ("BLEED", "70")),
                                 paramsXml ("PARAMS", R"(<PARAM id="FUZZ"/>)" + param ("AGE", "3")),
                                 paramsXml ("PARAMS", all + param ("BLEED", "1") + R"(<OTHER id="GRAIN" value="5"/><PARAM id="TONE" value="3"/>)"),
                                 paramsXml ("PARAMS", R"(<PARAM id="BLEED" value="nan"/><PARAM id="GRAIN" value="-1e39"/>)"),
                                 paramsXml ("Params", R"(<PARAM id="AGE" value="50"><PARAM id="FUZZ" value="20"/></PARAM>)") })
            seeds.push_back (blobAround (xml));
        return seeds;
    }

    // Overwrites bytes 4 to 7, low byte first as in blobAround, without touching the text. A blob
    // too short to hold the whole field is left as it is.
    void setLength (Bytes& b, std::uint32_t length)
    {
        if (b.size() >= 8)
            for (int i = 0; i < 4; ++i)
                b[(size_t) (4 + i)] = (std::uint8_t) (length >> (8 * i));
    }

    // One damage of the kinds files suffer. The XML edits work on the text
    // part; half of them put a matching length field back, so that the parser
    // sees all of the edited text.
    struct Mutator
    {
        // Used in the failure message, the hang report and the closing statistics.
        const char* name;
        // A plain function pointer takes only lambdas without captures, which is why the random
        // source and the seeds come in as arguments.
        void (*apply) (Bytes&, juce::Random&, const Seeds& seeds);
    };

    // A random index from 0 to n - 1. For n = 0 the result is 0, which is no valid index, so a
    // caller that subscripts must rule out an empty container itself. Callers that want a cut or
    // insert position pass size + 1, which makes the very end a possible result. The cap is there
    // because nextInt takes an int.
    size_t pick (juce::Random& r, size_t n) { return n == 0 ? 0 : (size_t) r.nextInt ((int) juce::jmin<size_t> (n, INT_MAX)); }

    // Start and length of the XML text, as far as the blob has one.
    std::pair<size_t, size_t> textOf (const Bytes& b)
    {
        // Eight bytes or fewer hold a header at most. The zero length tells editText to leave the
        // blob alone.
        if (b.size() <= 8)
            return { b.size(), 0 };
        // A closing zero does not belong to the text, so edits stay in front of it. After
        // truncation or appended bytes the last byte may be something else and then counts as
        // text. The length field is not consulted, since an earlier mutation may have changed it.
        const size_t end = b.back() == 0 ? b.size() - 1 : b.size();
        return { 8, end - 8 };
    }

    // Takes the text out, lets the callback change it and puts header, new text and tail together
    // again. The callback runs only on a text of at least one character, so pick (r, t.size())
    // inside it gives a valid position.
    void editText (Bytes& b, juce::Random& r, const std::function<void (std::string&)>& edit)
    {
        auto [start, length] = textOf (b);
        if (length == 0)
            return;
        std::string text (b.begin() + (std::ptrdiff_t) start, b.begin() + (std::ptrdiff_t) (start + length));
        edit (text);
        Bytes edited (b.begin(), b.begin() + (std::ptrdiff_t) start);
        edited.insert (edited.end(), text.begin(), text.end());
        // The tail is the closing zero if the blob still has one, otherwise nothing.
        edited.insert (edited.end(), b.begin() + (std::ptrdiff_t) (start + length), b.end());
        b = std::move (edited);
        // Without this the field keeps its old value, so after an insertion it covers only part of
        // the text, and after a deletion it reaches past the end.
        if (r.nextBool())
            setLength (b, (std::uint32_t) text.size());
    }

    // Somewhere in the text where an attribute value starts, or npos.
    size_t someValue (const std::string& text, juce::Random& r)
    {
        // Every =" counts, so the version and encoding in the declaration and the id attributes
        // can be chosen as well as the knob values. In id="AGE" the match is at 2 and the stored
        // start is 4, the A.
        std::vector<size_t> starts;
        for (size_t at = text.find ("=\""); at != std::string::npos; at = text.find ("=\"", at + 1))
            starts.push_back (at + 2);
        return starts.empty() ? std::string::npos : starts[pick (r, starts.size())];
    }

    const Mutator mutators[] = {
        { "bit flips", [] (Bytes& b, juce::Random& r, const Seeds&) {
             // One to eight flips. The empty check guards the subscript, because an earlier
             // truncation can leave no bytes at all. Two flips may hit the same bit and cancel
             // out.
             for (int n = 1 + r.nextInt (8); --n >= 0 && ! b.empty();)
                 b[pick (r, b.size())] ^= (std::uint8_t) (1u << r.nextInt (8));
         } },
        { "random bytes", [] (Bytes& b, juce::Random& r, const Seeds&) {
             // One to four bytes are overwritten; the emptiness check is needed here for the same
             // reason as for the bit flips.
             for (int n = 1 + r.nextInt (4); --n >= 0 && ! b.empty();)
                 b[pick (r, b.size())] = (std::uint8_t) r.nextInt (256);
         } },
        { "truncation", [] (Bytes& b, juce::Random& r, const Seeds&) { b.resize (pick (r, b.size() + 1)); } },
        { "appended bytes", [] (Bytes& b, juce::Random& r, const Seeds&) {
             // Zero to 63 bytes. They land behind the closing zero, so the blob becomes longer
             // than its length field says.
             for (int n = r.nextInt (64); --n >= 0;)
                 b.push_back ((std::uint8_t) r.nextInt (256));
         } },
        { "length field", [] (Bytes& b, juce::Random& r, const Seeds&) {
             // The text length an intact blob of this size would declare: eight header bytes and
             // the closing zero come off.
             const auto actual = (std::uint32_t) (b.size() >= 9 ? b.size() - 9 : 0);
             // Near misses, values on both sides of the signed limit, and a random one. For a text
             // of 100 characters the near ones are 99, 101, 1100 and 50. With no text, actual - 1
             // wraps round to 0xffffffff, which is well defined for an unsigned type.
             const std::uint32_t choices[] = { 0, 1, actual - 1, actual + 1, actual + 1000, 0x7fffffffu, 0x80000000u,
                                               0xffffffffu, (std::uint32_t) r.nextInt(), actual / 2 };
             setLength (b, choices[pick (r, std::size (choices))]);
         } },
        { "magic number", [] (Bytes& b, juce::Random& r, const Seeds&) {
             // The mask runs from 1 to 255 and is not 0, so the chosen byte is certain to change.
             if (b.size() >= 4)
                 b[pick (r, 4)] ^= (std::uint8_t) (1 + r.nextInt (255));
         } },
        { "value replaced", [] (Bytes& b, juce::Random& r, const Seeds&) {
             editText (b, r, [&] (std::string& t) {
                 const auto at = someValue (t, r);
                 // The value ends at the next quote. If someValue found nothing, npos is carried
                 // through and the edit is skipped; the same happens when the closing quote has
                 // been lost.
                 const auto end = at == std::string::npos ? at : t.find ('"', at);
                 if (end != std::string::npos)
                     t.replace (at, end - at, nastyValues[pick (r, std::size (nastyValues))]);
             });
         } },
        { "huge number", [] (Bytes& b, juce::Random& r, const Seeds&) {
             editText (b, r, [&] (std::string& t) {
                 // Puts one digit, repeated 1 to 400 times, in front of the existing value: three
                 // nines before 12.5 give 99912.5, and a long run goes far beyond what a float can
                 // hold.
                 const auto at = someValue (t, r);
                 if (at != std::string::npos)
                     t.insert (at, std::string ((size_t) (1 + r.nextInt (400)), (char) ('0' + r.nextInt (10))));
             });
         } },
        { "span deleted", [] (Bytes& b, juce::Random& r, const Seeds&) {
             editText (b, r, [&] (std::string& t) {
                 // The start lies within the text and the count runs from 0 to everything after
                 // it, so an edit may remove nothing or cut the text off from there.
                 const auto at = pick (r, t.size());
                 t.erase (at, pick (r, t.size() - at + 1));
             });
         } },
        { "span repeated", [] (Bytes& b, juce::Random& r, const Seeds&) {
             editText (b, r, [&] (std::string& t) {
                 // A piece of 1 to 80 characters, shorter if the text ends first, is inserted 1 to
                 // 20 times at its own start, so the copies stand back to back before the
                 // original. A span with a whole child in it gives repeated children, other spans
                 // broken markup.
                 const auto at = pick (r, t.size());
                 const auto span = t.substr (at, 1 + pick (r, 80));
                 for (int n = 1 + r.nextInt (20); --n >= 0;)
                     t.insert (at, span);
             });
         } },
        { "markup inserted", [] (Bytes& b, juce::Random& r, const Seeds&) {
             // Single delimiters and halves of constructs sit beside whole elements and
             // attributes, so an insertion can unbalance the document or leave it well formed with
             // surprising content.
             static const char* const tokens[] = { "<", ">", "/>", "</PARAM>", "<PARAM", "\"", "=", "&", "&#x0;", "&bogus;",
                                                   "<!--", "-->", "<![CDATA[", "]]>", "<?xml", "<!DOCTYPE x [<!ENTITY e \"ee\">]>",
                                                   "<PARAM id=\"BLEED\" value=\"1e30\"/>", "<PARAM id=\"AGE\"/>",
                                                   " value=\"-7\"", " id=\"FUZZ\"", "\x01", "\xe2\x82", "\t\n" };
             editText (b, r, [&] (std::string& t) { t.insert (pick (r, t.size() + 1), tokens[pick (r, std::size (tokens))]); });
         } },
        { "tag renamed", [] (Bytes& b, juce::Random& r, const Seeds&) {
             static const char* const names[] = { "params", "PARAM", "PARAMSX", "", "1", "P A R A M S", "PaRaMs", "x:PARAMS" };
             // The search starts at a random position, so it may find the opening tag or only the
             // closing one, which leaves the two unequal. PARAM also matches the front of PARAMS,
             // so the second round can hit the root as well.
             editText (b, r, [&] (std::string& t) {
                 for (const char* from : { "PARAMS", "PARAM" })
                     if (const auto at = t.find (from, pick (r, t.size())); at != std::string::npos && r.nextBool())
                         t.replace (at, std::strlen (from), names[pick (r, std::size (names))]);
             });
         } },
        { "id changed", [] (Bytes& b, juce::Random& r, const Seeds&) {
             // Swapping in another knob's id gives two children for one knob and none for the
             // other; the remaining names look close to a real id or are empty.
             static const char* const names[] = { "BLEED", "FUZZ", "GRAIN", "AGE", "bleed", "", "BLEED ", "byps" };
             editText (b, r, [&] (std::string& t) {
                 // The +4 steps over id=" to the first character of the id, and the replacement
                 // stops before the closing quote.
                 if (const auto at = t.find ("id=\"", pick (r, t.size())); at != std::string::npos)
                     if (const auto end = t.find ('"', at + 4); end != std::string::npos)
                         t.replace (at + 4, end - at - 4, names[pick (r, std::size (names))]);
             });
         } },
        { "spliced with another blob", [] (Bytes& b, juce::Random& r, const Seeds& seeds) {
             // The front part comes from the damaged blob and the rest from an untouched seed, cut
             // at independent places. Either part may be empty, and the seam can fall inside a
             // header, a tag or a value.
             const auto& other = seeds[pick (r, seeds.size())];
             Bytes spliced (b.begin(), b.begin() + (std::ptrdiff_t) pick (r, b.size() + 1));
             spliced.insert (spliced.end(), other.begin() + (std::ptrdiff_t) pick (r, other.size() + 1), other.end());
             b = std::move (spliced);
         } },
    };

    struct KnobCheck
    {
        // True from the start, so that a default-constructed result means the check passed.
        bool ok = true;
        // Filled only when ok is false.
        std::string problem;
    };

    // Reads the raw values in percent, not the normalised ones. The tests compare two such
    // readings exactly, without a tolerance.
    std::vector<float> knobValues (MurkmoorAudioProcessor& p)
    {
        std::vector<float> v;
        for (const char* id : ids)
            v.push_back (p.apvts.getRawParameterValue (id)->load());
        return v;
    }

    // Looks at both places a knob's value is held: the raw one in percent and the parameter's own,
    // normalised to 0..1. It stops at the first knob that breaks the rule and names it.
    KnobCheck checkKnobs (MurkmoorAudioProcessor& p)
    {
        for (const char* id : ids)
        {
            const float raw = p.apvts.getRawParameterValue (id)->load();
            const float normalised = p.apvts.getParameter (id)->getValue();
            // Stated as the negation of what is allowed, because any comparison with NaN is false:
            // a NaN in the normalised value fails the condition and is reported, although isfinite
            // is asked only of the raw one.
            if (! (std::isfinite (raw) && raw >= 0.0f && raw <= 100.0f && normalised >= 0.0f && normalised <= 1.0f))
                return { false, std::string (id) + " = " + std::to_string (raw) + " (normalised " + std::to_string (normalised) + ")" };
        }
        return {};
    }

    // Makes a blob readable in a log: printable ASCII stays, other bytes become \x and two hex
    // digits, so a zero shows as \x00. Only the first 200 bytes are shown, to keep messages short
    // for the longer blobs.
    std::string hexPrefix (const Bytes& b)
    {
        std::string s;
        for (size_t i = 0; i < b.size() && i < 200; ++i)
            s += (b[i] >= 32 && b[i] < 127) ? std::string (1, (char) b[i]) : "\\x" + juce::String::toHexString ((int) b[i]).paddedLeft ('0', 2).toStdString();
        return s;
    }

    // A load that hangs fails the test at once, with the blob that hung it,
    // instead of waiting for the test's timeout.
    class HangWatch
    {
    public:
        HangWatch()
            : watcher ([this] {
                  // The lock is held through the whole loop except while wait_for sleeps, so the
                  // description, start time and flags are read as one consistent set.
                  std::unique_lock lock (mutex);
                  while (! stopping)
                  {
                      const auto limit = std::chrono::seconds (20);
                      // The condition is looked at about every 200 ms, so the abort comes slightly
                      // after the limit, not exactly on it. A steady clock is used since a change
                      // of the system time must not look like a hang.
                      if (loading && std::chrono::steady_clock::now() - started > limit)
                      {
                          std::cerr << "A state load has not returned after 20 s: " << current << std::endl;
                          // The hung load runs on the test's own thread and cannot be stopped from
                          // here, so ending the process is the way out. The message has to be
                          // written first.
                          std::abort();
                      }
                      // Sleeping releases the mutex, which lets begin and end get in. A wake-up
                      // without cause does no harm: the loop just checks again.
                      wake.wait_for (lock, std::chrono::milliseconds (200));
                  }
              })
        {
        }

        ~HangWatch()
        {
            {
                // The inner scope gives the mutex back before join. The watcher needs it to see
                // the flag, so joining with it held would deadlock.
                const std::lock_guard lock (mutex);
                stopping = true;
            }
            wake.notify_all();
            // A std::thread that is still joinable when destroyed terminates the program, and the
            // thread uses the members of this object, so it must have finished before they go.
            watcher.join();
        }

        // Call just before a load and pair with end. Loads are not nested: a second begin would
        // replace the description and start time of the first.
        void begin (std::string description)
        {
            // The three writes share one lock, so the watcher cannot see loading set together with
            // the start time of an earlier load.
            const std::lock_guard lock (mutex);
            current = std::move (description);
            started = std::chrono::steady_clock::now();
            loading = true;
        }

        // Clears only the flag; the old description and start time may stay, because the watcher
        // reads them only while loading is true.
        void end()
        {
            const std::lock_guard lock (mutex);
            loading = false;
        }

    private:
        // Guards current, started, loading and stopping, which the test thread writes and the
        // watcher reads.
        std::mutex mutex;
        std::condition_variable wake;
        std::string current;
        std::chrono::steady_clock::time_point started;
        bool loading = false, stopping = false;
        std::thread watcher; // last: starts once the rest exists
    };

    // A live audio path beside the loading: whatever was loaded must process finitely.
    bool processesFinitely (MurkmoorAudioProcessor& p)
    {
        // Two channels of 64 samples match what the fuzz test passed to prepareToPlay; the
        // processor must have been prepared before this is called.
        juce::AudioBuffer<float> buffer (2, 64);
        juce::MidiBuffer midi;
        // A sine at half of full scale, shifted by one radian between the channels so that they
        // differ. The input is finite, so a bad sample afterwards comes from the processing.
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 64; ++i)
                buffer.setSample (c, i, 0.5f * (float) std::sin (0.1 * i + c));
        // Works in place: afterwards the same buffer holds the output that is checked below.
        p.processBlock (buffer, midi);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 64; ++i)
                if (! std::isfinite (buffer.getSample (c, i)))
                    return false;
        return true;
    }
}

// One processor takes every blob in turn, so each load meets whatever state the earlier ones left
// behind. A case may therefore depend on those before it, and the whole sequence has to be run to
// repeat it.
TEST (StateFuzz, MutatedBlobsLeaveEveryKnobFiniteWithinItsRange)
{
#if defined(__SANITIZE_ADDRESS__)
    // A load costs about fifteen times as much under AddressSanitizer; a sixth
    // of the cases, drawn afresh, still meets every mutation thousands of times.
    constexpr int numCases = 20000;
#else
    constexpr int numCases = 120000;
#endif
    const auto seeds = seedBlobs();
    MurkmoorAudioProcessor p;
    // prepareToPlay does not itself store the rate and block size in the AudioProcessor base
    // class, so they are set there first, as a host wrapper does.
    p.setRateAndBufferSizeDetails (48000.0, 64);
    p.prepareToPlay (48000.0, 64);
    // Adding the number of cases gives the shorter run a sequence of its own rather than the
    // beginning of the longer one. The seed is constant, so a failing case comes back on the next
    // run.
    juce::Random random (20240612 + numCases);

    HangWatch watch;
    int mutatorUse[std::size (mutators)] {};
    double slowestMs = 0.0;
    int failures = 0, changed = 0;

    // Ten failures end the run, since one defect could otherwise fill the log with thousands of
    // blobs.
    for (int n = 0; n < numCases && failures < 10; ++n)
    {
        // A copy, because the mutators change it in place and the seeds must stay intact for later
        // cases and for splicing.
        auto blob = seeds[pick (random, seeds.size())];
        std::string applied;
        // One to four mutations are stacked, each working on the result of the one before; the
        // same one may come up twice.
        for (int k = 1 + random.nextInt (4); --k >= 0;)
        {
            const auto m = pick (random, std::size (mutators));
            mutators[m].apply (blob, random, seeds);
            ++mutatorUse[m];
            applied += std::string (applied.empty() ? "" : ", ") + mutators[m].name;
        }

        const auto knobsBefore = knobValues (p);
        // The description is built before the load, because after a hang there would be no chance
        // to do it.
        watch.begin ("case " + std::to_string (n) + " (" + applied + "), " + hexPrefix (blob));
        const auto start = std::chrono::steady_clock::now();
        // data() of an empty vector may or may not be null, so the empty case passes null
        // explicitly and behaves the same everywhere.
        p.setStateInformation (blob.empty() ? nullptr : blob.data(), (int) blob.size());
        watch.end();
        // Only a statistic: it shows whether mutated blobs still get through to the knobs or are
        // all turned away early.
        changed += knobValues (p) != knobsBefore ? 1 : 0;
        slowestMs = juce::jmax (slowestMs, std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count());

        const auto check = checkKnobs (p);
        // The audio check runs on every thousandth case only, and not when the knobs have already
        // failed. In the message below, check.ok being true therefore means that the output was at
        // fault.
        if (! check.ok || (n % 1000 == 0 && ! processesFinitely (p)))
        {
            ++failures;
            ADD_FAILURE() << "case " << n << " (" << applied << "): " << (check.ok ? "non-finite output" : check.problem)
                          << "\n  blob of " << blob.size() << " bytes: " << hexPrefix (blob);
        }

        // What was loaded saves and loads again to the same knobs (up to the
        // range's snapping of a fresh default, which is off its 0.1 grid).
        if (n % 5000 == 0)
        {
            juce::MemoryBlock saved;
            p.getStateInformation (saved);
            // A fresh instance starts from the defaults, so matching values must have come from
            // the saved blob.
            MurkmoorAudioProcessor other;
            other.setStateInformation (saved.getData(), (int) saved.getSize());
            // The tolerance is far below the 0.1 step of the knobs, so a value that is one step
            // off still fails.
            for (const char* id : ids)
                EXPECT_NEAR (other.apvts.getRawParameterValue (id)->load(), p.apvts.getRawParameterValue (id)->load(), 1.0e-4f)
                    << "case " << n << ", " << id;
        }
    }

    std::string uses;
    // Counts applications, not blobs: a case with three mutations adds three to the sum.
    for (size_t m = 0; m < std::size (mutators); ++m)
        uses += std::string (m == 0 ? "" : ", ") + mutators[m].name + " " + std::to_string (mutatorUse[m]);
    std::cout << numCases << " mutated blobs loaded, " << changed << " of them changed knobs; slowest load " << slowestMs
              << " ms; mutations: " << uses << "\n";
    ::testing::Test::RecordProperty ("cases", numCases);
    ::testing::Test::RecordProperty ("cases_changing_knobs", changed);
    ::testing::Test::RecordProperty ("slowest_ms", juce::String (slowestMs, 3).toStdString());
}

// Every blob here must leave the knobs exactly as they were, which is stricter than the fuzz test,
// where a damaged blob may still move them within the range.
TEST (StateFuzz, ForeignAndEmptyDataChangeNothing)
{
    MurkmoorAudioProcessor p;
    // Knobs left as constructed would hide a load that wrongly resets them to their defaults.
    for (auto* parameter : p.getParameters())
        parameter->setValueNotifyingHost (0.123f);
    const auto before = knobValues (p);

    juce::MemoryBlock valid;
    p.getStateInformation (valid);
    const auto validBytes = toBytes (valid);

    std::vector<std::pair<std::string, Bytes>> foreign;
    // From no bytes at all up to a complete header without text, so each possible cut inside the
    // header is covered.
    for (size_t n = 0; n <= 8; ++n)
        foreign.emplace_back ("the first " + std::to_string (n) + " bytes of a valid blob", Bytes (validBytes.begin(), validBytes.begin() + (std::ptrdiff_t) n));
    // Strips the eight header bytes and the closing zero, leaving valid XML that lacks only the
    // header.
    const std::string text (validBytes.begin() + 8, validBytes.end() - 1);
    foreign.emplace_back ("the XML text without the binary header", Bytes (text.begin(), text.end()));
    // The child has a real id and a usable value, so the root's name is the only reason to refuse
    // it. If it were loaded, BLEED would go to 99.
    foreign.emplace_back ("another plug-in's root element", blobAround (R"(<?xml version="1.0"?><OTHERSTATE><PARAM id="BLEED" value="99"/></OTHERSTATE>)"));
    foreign.emplace_back ("a PNG header", Bytes { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0x0d, 'I', 'H', 'D', 'R' });
    foreign.emplace_back ("a gzip header", Bytes { 0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 3, 1, 2, 3, 4 });
    foreign.emplace_back ("the magic number and zeros", Bytes { 0x56, 0x43, 0x32, 0x21, 0, 0, 0, 0, 0, 0, 0, 0 });
    // Read low byte first, the length is 0x7fffffff, while only two characters follow.
    foreign.emplace_back ("the magic number and a length beyond the data", Bytes { 0x56, 0x43, 0x32, 0x21, 0xff, 0xff, 0xff, 0x7f, '<', 'a' });
    {
        juce::MemoryOutputStream stream;
        p.apvts.copyState().writeToStream (stream);
        // This pointer belongs to the stream and is good only inside this block; the Bytes built
        // from it is a copy.
        const auto* d = static_cast<const std::uint8_t*> (stream.getData());
        foreign.emplace_back ("the state tree in the framework's binary tree format", Bytes (d, d + stream.getDataSize()));
    }
    {
        std::string nested;
        // The 2000 elements are opened and not closed, and the root's end tag follows while they
        // are still open.
        for (int i = 0; i < 2000; ++i)
            nested += "<PARAM id=\"BLEED\" value=\"1\">";
        foreign.emplace_back ("a root of another name around deeply nested elements", blobAround ("<OTHER>" + nested + "</OTHER>"));
    }
    juce::Random random (5);
    // Nine bytes is the smallest size that goes beyond a bare header.
    for (int n : { 9, 16, 100, 1000, 100000 })
    {
        Bytes b ((size_t) n);
        for (auto& x : b)
            x = (std::uint8_t) random.nextInt (256);
        foreign.emplace_back (std::to_string (n) + " random bytes", b);
    }

    // The blobs go into the same processor one after another, so a change made by one also shows
    // up for those after it; the first name reported is the one to look at.
    for (const auto& [name, bytes] : foreign)
    {
        p.setStateInformation (bytes.empty() ? nullptr : bytes.data(), (int) bytes.size());
        EXPECT_EQ (knobValues (p), before) << name;
    }

    // Sizes a host should never pass, with and without data behind them.
    for (int size : { 0, -1, -9, INT_MIN })
    {
        // Here the size has to be enough to refuse the call, as there is no data to look at.
        // INT_MIN is included because subtracting even one from it overflows an int.
        p.setStateInformation (nullptr, size);
        p.setStateInformation (validBytes.data(), size);
    }
    EXPECT_EQ (knobValues (p), before) << "negative and zero sizes";
}

// BLEED is the witness in each case: a fresh processor has it at 50, and a blob that loads brings
// it to 77. The length field is correct throughout, so the outcome depends on the markup alone.
TEST (StateFuzz, MarkupTheParserCannotSurviveIsIgnoredAndOrdinaryMarkupStillLoads)
{
    // What the framework's XML reader mishandles: it loops forever on a
    // processing instruction followed by text inside an element, overflows the
    // stack on deep nesting (at about 1000 levels on a 256 KiB thread stack),
    // reads past the end of its text after a malformed UTF-8 sequence or an
    // '&' it cannot resolve, overflows an int on a ten-digit exponent, and
    // keeps both values of a repeated attribute. Such blobs are ignored;
    // markup a hand-edited state may hold still loads.
    const std::string declaration = R"(<?xml version="1.0" encoding="UTF-8"?> )";
    const std::string bleed = R"(<PARAM id="BLEED" value="77"/>)";
    const auto repeated = [] (const std::string& s, int n) {
        std::string r;
        for (int i = 0; i < n; ++i)
            r += s;
        return r;
    };

    struct Case
    {
        const char* name;
        std::string xml;
        // True if the markup must still load, false if the whole blob must be ignored, including a
        // valid BLEED child in it.
        bool loads;
    };
    // Several cases come in pairs around a limit: 20 levels of nesting load and 100000 do not, 201
    // children load and 300 do not. The exponent with nine digits, 0.077e000000003, is 0.077 times
    // 1000 and so gives 77, while one with ten digits is refused.
    const Case cases[] = {
        { "an instruction followed by text", declaration + "<PARAMS>" + bleed + "<?x?>text</PARAMS>", false },
        { "an instruction, a space and text", declaration + "<PARAMS> <?pi data?> t" + bleed + "</PARAMS>", false },
        { "an instruction before an element", declaration + "<PARAMS><?x?>" + bleed + "</PARAMS>", false },
        { "100000 nested elements", declaration + "<PARAMS>" + bleed + repeated ("<a>", 100000), false },
        { "100000 nested elements under another root", declaration + "<OTHER>" + repeated ("<PARAMS>", 100000), false },
        { "300 unknown children", "<PARAMS>" + bleed + repeated ("<X/>", 299) + "</PARAMS>", false },
        { "a document type with entities", declaration + R"(<!DOCTYPE PARAMS [<!ENTITY e "<a>&e;</a>">]><PARAMS>)" + bleed + "&e;</PARAMS>", false },
        { "a UTF-8 sequence cut short before markup", declaration + "<PARAMS>" + bleed + "\xe2\x82<X/></PARAMS>", false },
        { "a UTF-8 lead byte at the very end", declaration + "<PARAMS>" + bleed + "</PARAMS>\xf0", false },
        { "an '&' before markup, up to a later reference", declaration + "<PARAMS>" + bleed + "&<X><X>&#x0;</PARAMS>", false },
        { "a reference without its ';'", declaration + "<PARAMS>" + bleed + "&#x41</PARAMS>", false },
        { "a ten-digit exponent", declaration + R"(<PARAMS><PARAM id="BLEED" value="1e8888888888"/></PARAMS>)", false },
        { "a repeated attribute", declaration + R"(<PARAMS><PARAM id="BLEED" value="77" value="5"/></PARAMS>)", false },
        { "the declaration after white space", "\n  " + declaration + "<PARAMS>" + bleed + "</PARAMS>", true },
        { "no declaration", "<PARAMS>" + bleed + "</PARAMS>", true },
        { "a comment", declaration + "<PARAMS><!-- edited by hand -->" + bleed + "</PARAMS>", true },
        { "text and character data", declaration + "<PARAMS>text<![CDATA[<<>>]]>" + bleed + "</PARAMS>", true },
        { "references and UTF-8 text", declaration + "<PARAMS note=\"a &amp; b &#x41; &#66; \xc3\xa9 \xe2\x82\xac\">" + bleed + "</PARAMS>", true },
        { "an exponent", declaration + R"(<PARAMS><PARAM id="BLEED" value="0.077e000000003"/></PARAMS>)", true },
        { "a few levels of nesting", declaration + "<PARAMS>" + bleed + repeated ("<a>", 20) + repeated ("</a>", 20) + "</PARAMS>", true },
        { "200 unknown children", declaration + "<PARAMS>" + bleed + repeated (R"(<X id="Y"/>)", 200) + "</PARAMS>", true },
    };

    HangWatch watch;
    for (const auto& c : cases)
    {
        // A new instance for each case, so that 77 left by an earlier one cannot pass for a load.
        MurkmoorAudioProcessor p;
        const auto blob = blobAround (c.xml);
        watch.begin (c.name);
        p.setStateInformation (blob.data(), (int) blob.size());
        watch.end();
        EXPECT_EQ (p.apvts.getRawParameterValue ("BLEED")->load(), c.loads ? 77.0f : 50.0f) << c.name;
        // Asked of the ignored blobs too: the other three knobs must also be in range, whatever
        // happened to BLEED.
        EXPECT_TRUE (checkKnobs (p).ok) << c.name;
    }
}
