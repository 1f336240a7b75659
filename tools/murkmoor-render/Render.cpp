/*
 * Runs an audio file through the plug-in offline, block by block, and writes the result with the
 * plug-in's latency cut off and its tail kept. render() loads and configures the plug-in, then for
 * each block reads input, applies due knob moves, sets the play head, processes, and passes the
 * samples that remain after the latency to the WAV and the optional pictures. Signal handlers only
 * set a flag, which render() polls per block and once more before committing. Errors leave as
 * Failure exceptions, so the commits at the end are reached only by a complete render.
 */
#include "Render.h"

#include "HostedPlugin.h"
#include "Picture.h"
#include "Progress.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>

namespace murkmoor::render
{
    namespace
    {
        // Holds the number of the signal that arrived, or 0. A handler may do very little safely,
        // so it only stores this value and the render loop acts on it.
        volatile std::sig_atomic_t interruptRequested = 0;

        void requestInterrupt (int signalNumber) { interruptRequested = signalNumber; }

        // A plug-in may claim an endless tail; a bounce still has to end.
        constexpr double longestTailSeconds = 60.0;

        // LV2 has no way to report a tail: the one MURKMOOR's VST3 reports.
        constexpr double lv2TailSeconds = 0.6;

        using KnobParameters = std::array<juce::AudioProcessorParameter*, knobs.size()>;

        KnobParameters findKnobParameters (juce::AudioPluginInstance& instance, const juce::File& bundle)
        {
            KnobParameters found {};
            for (size_t k = 0; k < knobs.size(); ++k)
            {
                // The search does not stop at a match, so if two parameters share a name the later
                // one is used. Each entry is non-null on return, which lets the callers
                // dereference without checking.
                for (auto* parameter : instance.getParameters())
                    if (parameter->getName (64).equalsIgnoreCase (knobs[k].parameterName))
                        found[k] = parameter;

                if (found[k] == nullptr)
                    throw Failure { bundle.getFullPathName() + ": the plug-in has no \"" + juce::String (knobs[k].parameterName)
                                        + "\" parameter; is it MURKMOOR?",
                                    runtimeFailure };
            }
            return found;
        }

        // The knob ranges are linear from 0 to 100 %.
        void setKnob (juce::AudioProcessorParameter& parameter, float percent) { parameter.setValue (percent / 100.0f); }

        juce::String knobSummary (const KnobParameters& parameters)
        {
            juce::StringArray parts;
            for (size_t k = 0; k < knobs.size(); ++k)
            {
                // The knobs move on a 0.1 % grid: one decimal where it is not a whole percent.
                const auto percent = juce::String (parameters[k]->getValue() * 100.0f, 1);
                // The zeros go first and then the point, so "50.0" becomes "50" and "100.0"
                // becomes "100", while "12.5" stays as it is.
                parts.add (juce::String (knobs[k].parameterName) + " " + percent.trimCharactersAtEnd ("0").trimCharactersAtEnd ("."));
            }
            return parts.joinIntoString ("  ");
        }

        juce::String numberText (double value)
        {
            return juce::exactlyEqual (value, std::floor (value)) ? juce::String ((juce::int64) value) : juce::String (value, 2);
        }

        juce::String channelName (int channels) { return channels == 1 ? "mono" : "stereo"; }

        double now() { return juce::Time::getMillisecondCounterHiRes() * 0.001; }
    }

    SteadyTempo::SteadyTempo (double beatsPerMinute, double rate) : bpm (beatsPerMinute), sampleRate (rate) {}

    juce::Optional<juce::AudioPlayHead::PositionInfo> SteadyTempo::getPosition() const
    {
        PositionInfo info;
        const double seconds = (double) position / sampleRate;
        const double beats = seconds * bpm / 60.0;
        info.setBpm (bpm);
        info.setTimeSignature (TimeSignature { 4, 4 });
        info.setTimeInSamples (position);
        info.setTimeInSeconds (seconds);
        info.setPpqPosition (beats);
        // A bar is four beats. At 120 BPM, 5 s is beat 10, which lies in bar 2, and that bar began
        // at beat 8.
        info.setPpqPositionOfLastBarStart (std::floor (beats / 4.0) * 4.0);
        info.setBarCount ((juce::int64) std::floor (beats / 4.0));
        info.setIsPlaying (true);
        return info;
    }

    void stopOnInterrupt()
    {
        for (int signalNumber : { SIGINT, SIGTERM, SIGHUP })
            std::signal (signalNumber, requestInterrupt);
        // A closed terminal or pipe turns into a failed write, not a lost file.
        std::signal (SIGPIPE, SIG_IGN);
    }

    int interruptSignal() { return (int) interruptRequested; }

    juce::int64 tailLengthInSamples (double tailSeconds, double sampleRate)
    {
        // The negated test also sends NaN to 0. An infinite tail passes it and is cut to
        // longestTailSeconds below.
        if (! (tailSeconds > 0.0))
            return 0;
        // Rounded up to whole samples; the allowance keeps 0.6 s × 48 kHz from
        // becoming 28801 when the seconds arrive as 28800 / 48000.
        const double samples = juce::jmin (tailSeconds, longestTailSeconds) * sampleRate;
        return (juce::int64) std::ceil (samples - 1.0e-6);
    }

    RenderResult render (InputAudio& input, const RenderJob& job)
    {
        const auto& options = job.options;
        const double rate = input.getSampleRate();
        const int inChannels = input.getNumChannels();
        // Mono output needs both a mono input and the option; everything else is rendered to
        // stereo.
        const int outChannels = inChannels == 1 && options.monoOutput ? 1 : 2;
        const int blockSize = options.blockSize;

        SteadyTempo playHead (options.bpm, rate); // outlives the instance that points to it
        auto loaded = host::loadPlugin (job.bundle, rate, blockSize, job.format);
        if (loaded.instance == nullptr)
            throw Failure { "cannot load the plug-in: " + loaded.error, runtimeFailure };
        auto& plugin = *loaded.instance;

        const auto inSet = juce::AudioChannelSet::canonicalChannelSet (inChannels);
        const auto outSet = juce::AudioChannelSet::canonicalChannelSet (outChannels);
        if (! host::setMainLayout (plugin, inSet, outSet))
            throw Failure { job.bundle.getFullPathName() + ": the plug-in refuses " + channelName (inChannels) + " in, "
                                + channelName (outChannels) + " out",
                            runtimeFailure };

        const auto parameters = findKnobParameters (plugin, job.bundle);
        // Knobs without a value in the options keep whatever the freshly loaded plug-in has set.
        for (size_t k = 0; k < knobs.size(); ++k)
            if (options.knobPercent[k])
                setKnob (*parameters[k], *options.knobPercent[k]);

        plugin.setPlayHead (&playHead);
        plugin.setNonRealtime (true); // an offline bounce, as a DAW exports
        plugin.prepareToPlay (rate, blockSize);

        RenderResult result;
        result.sampleRate = rate;
        result.outputChannels = outChannels;
        // Asked for after prepareToPlay(), since a plug-in may only know its latency once it has
        // the rate and block size.
        result.latencySamples = juce::jmax (0, plugin.getLatencySamples());
        result.tailSamples = tailLengthInSamples (job.format == host::PluginFormat::lv2 ? lv2TailSeconds : plugin.getTailLengthSeconds(), rate);

        const juce::int64 inputLength = input.getLength();
        const juce::int64 latency = result.latencySamples;
        result.outputSamples = inputLength + result.tailSamples;
        // The plug-in has to run longer than the output by its latency, or the end of the tail
        // would still be inside it. With 480000 samples in, a tail of 28800 and a latency of 64,
        // it processes 508864 and 508800 are kept.
        const juce::int64 processLength = result.outputSamples + latency;

        OutputWav output (job.output, rate, outChannels, options.floatOutput, blockSize);

        std::optional<SignalPicture> inputPicture, outputPicture;
        if (job.plot)
        {
            checkWritable (*job.plot);
            // The input picture is also given the output's length, so both panels share one time
            // scale and the input simply ends earlier.
            inputPicture.emplace (plotColumns, result.outputSamples, rate);
            outputPicture.emplace (plotColumns, result.outputSamples, rate);
        }

        AutomationCursor automation (job.moves, rate);
        // Each knob's steps on the output's timeline, for the picture's automation lanes.
        std::array<std::vector<std::pair<juce::int64, float>>, knobs.size()> steps;
        juce::int64 blockStart = 0;
        // Reads blockStart by reference, so the loop must set it before advancing the automation.
        // The step is drawn earlier by the latency, to match the output it affects, but not before
        // 0.
        auto applyMove = [&] (int knob, float percent) {
            setKnob (*parameters[(size_t) knob], percent);
            if (job.plot)
                steps[(size_t) knob].emplace_back (juce::jmax ((juce::int64) 0, blockStart - latency), percent);
        };
        automation.advanceTo (0, applyMove); // the picture's title shows the knobs as the render starts
        const auto knobTitle = knobSummary (parameters);
        // A knob that has not moved at time 0 gets its current value as first step, so each lane
        // starts at the left edge.
        for (size_t k = 0; k < knobs.size(); ++k)
            if (steps[k].empty())
                steps[k].emplace_back (0, parameters[k]->getValue() * 100.0f);

        juce::AudioBuffer<float> storage (juce::jmax (inChannels, outChannels), blockSize);
        juce::MidiBuffer midi;
        Progress progress (! options.quiet, processLength, rate, options.progressFd);
        const double started = now();

        for (juce::int64 position = 0; position < processLength; position += blockSize)
        {
            if (interruptRequested != 0)
                throw Failure { "interrupted; " + job.outputName + " not written", 128 + (int) interruptRequested };

            const int n = (int) juce::jmin ((juce::int64) blockSize, processLength - position);
            // Borrows the memory of `storage` with a length of n, so the last, shorter block needs
            // no new allocation.
            juce::AudioBuffer<float> block (storage.getArrayOfWritePointers(), storage.getNumChannels(), n);
            // The buffer still holds the previous block's output. Clearing it feeds silence to the
            // plug-in once the input has ended, which lets the tail and the delayed samples come
            // out.
            block.clear();

            // For an input of 1000 samples and blocks of 512 this gives 512, 488 and then 0.
            const int fromInput = (int) juce::jlimit ((juce::int64) 0, (juce::int64) n, inputLength - position);
            if (fromInput > 0)
            {
                input.readNext (block, fromInput);
                // Has to happen before processBlock(), which replaces the input in the same
                // buffer.
                if (inputPicture)
                    inputPicture->add (block, 0, fromInput, inChannels);
            }

            blockStart = position;
            automation.advanceTo (position, applyMove);
            playHead.moveTo (position);
            plugin.processBlock (block, midi);

            // Output sample i is what left the plug-in `latency` samples after input sample i went in.
            const int skip = (int) juce::jlimit ((juce::int64) 0, (juce::int64) n, latency - position);
            // With a latency of 700 and blocks of 512, the first block is skipped whole and the
            // second from 188 on gives 324 samples. Over the whole run exactly outputSamples are
            // written.
            const int count = n - skip;
            if (count > 0)
            {
                output.write (block, skip, count);
                if (outputPicture)
                    outputPicture->add (block, skip, count, outChannels);
            }

            progress.update (position + n);
        }

        progress.clear();
        plugin.releaseResources();
        output.close();

        std::optional<OutputPng> picture;
        if (job.plot)
        {
            // Both pictures still hold back their last half window; it must be flushed before
            // drawPicture() reads the columns.
            inputPicture->finish();
            outputPicture->finish();

            const auto seconds = [&] (juce::int64 samples) { return juce::String ((double) samples / rate, 2) + " s"; };
            PictureText text;
            text.title = "MURKMOOR   " + knobTitle + (job.moves.empty() ? "" : "  (automated)") + "   "
                + numberText (options.bpm) + " BPM   block " + juce::String (blockSize);
            text.inputLabel = "Input   " + job.inputName + "   " + juce::String (juce::roundToInt (rate)) + " Hz " + channelName (inChannels)
                + ", " + seconds (inputLength);
            text.outputLabel = "Output   " + job.outputName + "   " + channelName (outChannels) + ", " + seconds (result.outputSamples)
                + " (latency of " + juce::String (latency) + " samples removed, " + seconds (result.tailSamples) + " tail)";
            for (size_t k = 0; k < knobs.size(); ++k)
            {
                // Only knobs with at least one move get a lane, though `steps` has an entry for
                // each knob.
                const bool automated = std::any_of (job.moves.begin(), job.moves.end(), [k] (const KnobMove& m) { return m.knob == (int) k; });
                if (automated)
                    text.lanes.push_back ({ juce::String (knobs[k].parameterName), steps[k] });
            }
            picture.emplace (*job.plot, drawPicture (*inputPicture, *outputPicture, text).image);
        }

        // A signal may have come during the last block or while the picture was drawn; this is the
        // last check before the files are committed.
        if (interruptRequested != 0)
            throw Failure { "interrupted; " + job.outputName + " not written", 128 + (int) interruptRequested };
        output.commit();
        if (picture)
            picture->commit();

        // Counts single values over the channels, so the RMS is an average over both sides of a
        // stereo output. An empty output gives 0 instead of a division by zero.
        const auto values = (double) result.outputSamples * outChannels;
        result.peak = output.getPeak();
        result.rms = values > 0.0 ? std::sqrt (output.getSumOfSquares() / values) : 0.0;
        result.clippedSamples = output.getClippedSamples();
        result.knobs = knobTitle;
        for (const auto& move : automation.remaining())
            result.warnings.add (job.automationName + ":" + juce::String (move.line) + ": the move at "
                                 + exactText (move.seconds) + " s comes after the end of the render ("
                                 + juce::String ((double) result.outputSamples / rate, 2) + " s) and has no effect");
        result.wallSeconds = now() - started;
        return result;
    }
}
