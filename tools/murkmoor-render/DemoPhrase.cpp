/*
 * Synthesizes the demo phrase note by note into one stereo buffer. makeDemoPhrase sets up a Mix
 * and a Noise and passes both to the instrument functions, which turn beats into sample positions
 * and add their sound to what is already there. Noise starts from a fixed state and is used up in
 * call order, so reordering the calls changes the bursts and thus the sound. Mix::finish comes
 * last: it fades the end, levels the result and gives the buffer away.
 */
#include "DemoPhrase.h"

#include <cmath>
#include <vector>

namespace murkmoor::render
{
    namespace
    {
        constexpr double twoPi = 6.283185307179586;
        constexpr double phraseSeconds = 8.0;
        constexpr double beatSeconds = 60.0 / demoBpm;

        struct Noise
        {
            juce::uint32 state = 0x2545f491u;

            float next() // white, -1 .. 1
            {
                // A xorshift step. It never reaches zero from a nonzero state, and zero would stay
                // zero for good, so the starting state must not be 0.
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                return (float) ((double) state / 2147483647.5 - 1.0);
            }
        };

        class Mix
        {
        public:
            Mix (double rate, int length) : sampleRate (rate), buffer (2, length) { buffer.clear(); }

            double rate() const { return sampleRate; }
            int length() const { return buffer.getNumSamples(); }

            // pan -1 (left) .. 1 (right), constant power.
            void add (int sample, float value, float pan)
            {
                if (sample < 0 || sample >= buffer.getNumSamples())
                    return;
                // Maps pan to an angle from 0 to a quarter turn. Pan -1 gives gains 1 and 0, pan 0
                // gives about 0.707 on both sides, and the squares add up to 1 throughout.
                const double angle = (pan + 1.0) * twoPi / 8.0;
                buffer.addSample (0, sample, value * (float) std::cos (angle));
                buffer.addSample (1, sample, value * (float) std::sin (angle));
            }

            juce::AudioBuffer<float> finish()
            {
                // Fade the last quarter second so the phrase does not end in a click.
                const int fade = (int) (0.25 * sampleRate);
                buffer.applyGainRamp (buffer.getNumSamples() - fade, fade, 1.0f, 0.0f);

                // Measured after the fade and over both channels, so the level is right for what
                // is heard and the stereo balance is kept. A silent buffer is skipped, as it would
                // divide by zero.
                const float peak = buffer.getMagnitude (0, buffer.getNumSamples());
                if (peak > 0.0f)
                    buffer.applyGain (0.7f / peak); // about -3 dBFS
                // The buffer is moved out, so the Mix must not be used after this call.
                return std::move (buffer);
            }

        private:
            double sampleRate;
            juce::AudioBuffer<float> buffer;
        };

        // Karplus-Strong: a noise burst circulating in a delay line one period
        // long, averaged on every pass, so the highs die first as on a string.
        void pluck (Mix& mix, Noise& noise, double beat, int midiNote, float gain, float pan,
                    double ringSeconds, float brightness)
        {
            const double frequency = 440.0 * std::pow (2.0, (midiNote - 69) / 12.0);
            // The two-point average adds half a sample to the loop.
            const int period = juce::jmax (2, (int) std::lround (mix.rate() / frequency - 0.5));
            // Gain for one trip round the loop, of which there are frequency per second. For 440
            // Hz and 1.3 s that is 572 trips at about 0.988 each, which multiply to 0.001.
            const double loss = std::pow (10.0, -3.0 / (ringSeconds * frequency)); // -60 dB after ringSeconds

            std::vector<float> line ((size_t) period);
            float smoothed = 0.0f, mean = 0.0f;
            for (auto& s : line)
            {
                // A one-pole low-pass on the burst: brightness 1 would leave the noise as it is,
                // and smaller values give a duller pluck.
                smoothed += brightness * (noise.next() - smoothed);
                s = smoothed;
                mean += s / (float) period;
            }
            // The averaging does not damp a constant offset, so it is removed before it can
            // circulate and shift the note off centre.
            for (auto& s : line)
                s -= mean;

            const int start = (int) std::lround (beat * beatSeconds * mix.rate());
            const int length = (int) (ringSeconds * 1.2 * mix.rate());
            const int fade = (int) (0.02 * mix.rate());
            // The line is a ring, so the sample before slot 0 is the last one.
            float previous = line.back();

            for (int n = 0; n < length; ++n)
            {
                auto& slot = line[(size_t) (n % period)];
                const float out = slot;
                // Averages this sample with its neighbour as it was before its own update. That is
                // why out is copied first and becomes previous afterwards.
                slot = (float) loss * 0.5f * (slot + previous);
                previous = out;

                // The string still sounds a little at the end of length, so the last 20 ms fall to
                // zero to avoid a click.
                const float fadeGain = n < length - fade ? 1.0f : (float) (length - n) / (float) fade;
                mix.add (start + n, gain * fadeGain * out, pan);
            }
        }

        void strum (Mix& mix, Noise& noise, double beat, std::initializer_list<int> notes, float gain, bool down)
        {
            // 18 ms between neighbouring strings, expressed in beats: 0.036 at 0.5 s per beat.
            const double strumBeats = 0.018 / beatSeconds;
            const int count = (int) notes.size();
            int index = 0;
            for (int note : notes)
            {
                // A down strum starts with the first note of the list, an up strum with the last;
                // with five notes the final string comes 72 ms after the first.
                const int order = down ? index : count - 1 - index;
                // Spreads the strings from -0.4 to 0.1 by place in the list, whatever the strum
                // direction. The jmax keeps a single note from dividing by zero.
                const float pan = -0.4f + 0.5f * (float) index / (float) juce::jmax (1, count - 1);
                pluck (mix, noise, beat + order * strumBeats, note, gain, pan, 2.4, 0.55f);
                ++index;
            }
        }

        void kick (Mix& mix, Noise& noise, double beat, float gain)
        {
            const int start = (int) std::lround (beat * beatSeconds * mix.rate());
            double phase = 0.0;
            for (int n = 0; n < (int) (0.45 * mix.rate()); ++n)
            {
                const double t = n / mix.rate();
                // The pitch drops from 145 Hz towards 45 Hz and is near 82 Hz after 40 ms.
                const double frequency = 45.0 + 100.0 * std::exp (-t / 0.04);
                // The phase is summed step by step because the frequency keeps changing; sin
                // (twoPi * frequency * t) would give the wrong pitch during the drop.
                phase += twoPi * frequency / mix.rate();
                const double body = std::sin (phase) * std::exp (-t / 0.18);
                const double click = 0.3 * noise.next() * std::exp (-t / 0.003);
                mix.add (start + n, gain * (float) (body + click), 0.0f);
            }
        }

        void snare (Mix& mix, Noise& noise, double beat, float gain)
        {
            const int start = (int) std::lround (beat * beatSeconds * mix.rate());
            float previous = 0.0f;
            for (int n = 0; n < (int) (0.3 * mix.rate()); ++n)
            {
                const double t = n / mix.rate();
                const float white = noise.next();
                // The difference of neighbouring noise samples takes out the lows, which leaves a
                // bright rattle over the 190 Hz tone.
                const double rattle = 0.5 * (white - previous) * std::exp (-t / 0.05);
                previous = white;
                const double tone = 0.4 * std::sin (twoPi * 190.0 * t) * std::exp (-t / 0.06);
                mix.add (start + n, gain * (float) (rattle + tone), 0.05f);
            }
        }
    }

    juce::AudioBuffer<float> makeDemoPhrase (double sampleRate)
    {
        Mix mix (sampleRate, (int) std::lround (phraseSeconds * sampleRate));
        Noise noise;

        const std::initializer_list<int> am { 45, 52, 57, 60, 64 }, f { 41, 48, 53, 57, 60 },
            c { 48, 55, 60, 64, 67 }, g { 43, 50, 55, 59, 62 };
        strum (mix, noise, 0.0, am, 0.22f, true);
        strum (mix, noise, 2.0, am, 0.14f, false);
        strum (mix, noise, 4.0, f, 0.22f, true);
        strum (mix, noise, 6.0, f, 0.14f, false);
        strum (mix, noise, 8.0, c, 0.22f, true);
        strum (mix, noise, 10.0, c, 0.14f, false);
        strum (mix, noise, 12.0, g, 0.22f, true);
        strum (mix, noise, 14.0, am, 0.24f, true);

        struct Note
        {
            double beat;
            int midi;
        };
        // Beats count from 0 at the start of the phrase. The note at 15.0 starts at 7.5 s and
        // rings past the end at 8 s, where Mix::add drops the rest.
        const Note melody[] = { { 1.0, 69 }, { 1.5, 72 }, { 2.0, 76 }, { 2.5, 74 }, { 3.0, 72 }, { 3.5, 69 }, { 5.0, 69 }, { 5.5, 72 }, { 6.0, 77 }, { 6.5, 76 }, { 7.0, 72 }, { 7.5, 74 }, { 9.0, 67 }, { 9.5, 72 }, { 10.0, 76 }, { 10.5, 79 }, { 11.0, 76 }, { 11.5, 74 }, { 12.5, 71 }, { 13.0, 74 }, { 13.5, 79 }, { 14.5, 76 }, { 15.0, 81 } };
        for (const auto& note : melody)
            pluck (mix, noise, note.beat, note.midi, 0.35f, 0.3f, 1.3, 0.8f);

        for (int beat = 0; beat < 16; beat += 2)
            kick (mix, noise, beat, 0.5f);
        for (int beat = 1; beat < 16; beat += 2)
            snare (mix, noise, beat, 0.2f);

        return mix.finish();
    }
}
