/*
 * Reduces an audio signal to one record per pixel column while it streams past, then paints two
 * such records as waveforms and spectrograms. Samples enter through add(), which updates a
 * column's extremes and energy and feeds a mono mix into a ring buffer; overlapping windows of
 * that ring go through the FFT, and their power is summed into the column under the window's
 * centre. finish() has to follow the last add() before drawing, because the final half window is
 * still waiting then. drawPicture() only reads the finished columns, and its helpers share one
 * Labeller that paints text and records where it went.
 */
#include "Picture.h"

#include <array>
#include <cmath>

namespace murkmoor::render
{
    //==============================================================================
    SmallFft::SmallFft (int order) : size (1 << order)
    {
        // Half a circle of factors is enough: perform() reads index k * stride with k below length
        // / 2, which stays below size / 2.
        for (int i = 0; i < size / 2; ++i)
            twiddles.push_back (std::polar (1.0f, (float) (-6.283185307179586 * i / size)));

        bitReversed.resize ((size_t) size);
        for (int i = 0; i < size; ++i)
        {
            // Mirrors the lowest `order` bits of i. With order 10, index 1 becomes 512 and index 3
            // becomes 768.
            int reversed = 0;
            for (int bit = 0; bit < order; ++bit)
                reversed |= ((i >> bit) & 1) << (order - 1 - bit);
            bitReversed[(size_t) i] = reversed;
        }
    }

    void SmallFft::perform (std::vector<std::complex<float>>& data) const
    {
        // Each pair is swapped only from its lower index; swapping again at the higher one would
        // undo it. An index that is its own mirror stays put.
        for (int i = 0; i < size; ++i)
            if (const int j = bitReversed[(size_t) i]; i < j)
                std::swap (data[(size_t) i], data[(size_t) j]);

        // Merges transforms of half the length into longer ones until one spans the whole array.
        // For size 1024 the first pass has half 1 and stride 512, the last has half 512 and stride
        // 1. The result is not scaled.
        for (int length = 2; length <= size; length *= 2)
        {
            const int half = length / 2, stride = size / length;
            for (int start = 0; start < size; start += length)
                for (int k = 0; k < half; ++k)
                {
                    auto& a = data[(size_t) (start + k)];
                    auto& b = data[(size_t) (start + k + half)];
                    const auto t = twiddles[(size_t) (k * stride)] * b;
                    b = a - t;
                    a += t;
                }
        }
    }

    //==============================================================================
    SignalPicture::SignalPicture (int numColumns, juce::int64 timeline, double rate)
        : columns ((size_t) juce::jmax (1, numColumns)), timelineLength (timeline), sampleRate (rate)
    {
        const int n = fft.getSize();
        for (auto& column : columns)
            column.power.assign ((size_t) numBins, 0.0f);

        window.resize ((size_t) n);
        // A Hann window divided by n rather than n - 1, so it is 0 at index 0 and peaks exactly at
        // index n / 2. That peak is the sample analyseFrame() calls the centre.
        for (int i = 0; i < n; ++i)
            window[(size_t) i] = (float) (0.5 - 0.5 * std::cos (6.283185307179586 * i / n));

        history.assign ((size_t) n, 0.0f);
        frame.resize ((size_t) n);

        // At least one frame per column, at most one per half window.
        hop = (int) juce::jlimit ((juce::int64) 1, (juce::int64) (n / 2), timelineLength / (juce::int64) columns.size());

        // Half a window of silence ahead, so that the first frame is centred on sample 0.
        pushed = n / 2;
        // The ring starts out all zero with half of it counted as pushed. The 512th real sample
        // brings `pushed` to 1024, and the first frame then has centre 0.
        historyPos = n / 2;
        sinceFrame = hop - 1;
    }

    int SignalPicture::columnOf (juce::int64 sample) const
    {
        if (timelineLength <= 0)
            return 0;
        // Multiplied before dividing, so the integer division drops only the final fraction. With
        // 1060 columns over 106000 samples, sample 250 gives 2.5 and lands in column 2.
        const auto column = sample * (juce::int64) columns.size() / timelineLength;
        // Samples past the timeline's end are folded into the last column instead of indexing
        // beyond the vector.
        return (int) juce::jlimit ((juce::int64) 0, (juce::int64) columns.size() - 1, column);
    }

    void SignalPicture::add (const juce::AudioBuffer<float>& audio, int startSample, int numSamples, int numChannels)
    {
        for (int i = 0; i < numSamples; ++i)
        {
            auto& column = columns[(size_t) columnOf (received)];
            float mono = 0.0f;

            for (int channel = 0; channel < numChannels; ++channel)
            {
                const float x = audio.getSample (channel, startSample + i);
                // The first value of a column replaces the zero defaults. Otherwise a column lying
                // wholly between 0.2 and 0.3 would be drawn down to 0.
                if (column.samples == 0 && channel == 0)
                    column.minimum = column.maximum = x;
                column.minimum = juce::jmin (column.minimum, x);
                column.maximum = juce::jmax (column.maximum, x);
                // Divided by the channel count here, so that dividing by column.samples alone
                // later gives the mean square over the channels.
                column.sumOfSquares += (double) x * (double) x / numChannels;
                mono += x / (float) numChannels;
            }

            ++column.samples;
            ++received;
            pushSpectrumSample (mono);
        }
    }

    void SignalPicture::finish()
    {
        // Half a window of silence moves the last real samples to the window's centre, so their
        // frames are not lost. The zeros advance `pushed` but not `received`, so an add() after
        // this would have its frames placed 512 samples too late.
        for (int i = 0; i < fft.getSize() / 2; ++i)
            pushSpectrumSample (0.0f);
    }

    void SignalPicture::pushSpectrumSample (float mono)
    {
        history[(size_t) historyPos] = mono;
        historyPos = (historyPos + 1) % fft.getSize();
        ++pushed;

        // sinceFrame keeps counting while the window is still filling, so the first frame comes as
        // soon as it is full; after that one follows every `hop` samples.
        if (++sinceFrame >= hop && pushed >= fft.getSize())
        {
            sinceFrame = 0;
            analyseFrame();
        }
    }

    void SignalPicture::analyseFrame()
    {
        const int n = fft.getSize();
        // The newest sample sits n / 2 - 1 after the centre. After 1500 pushes, 988 of them real,
        // the newest is signal sample 987 and the centre is 476.
        const juce::int64 centre = pushed - n; // in signal samples, the padding ahead taken off
        if (centre < 0 || centre >= received)
            return;

        // historyPos already points at the oldest sample, the next to be overwritten, so reading
        // from there with wrap-around unrolls the ring into time order.
        for (int i = 0; i < n; ++i)
            frame[(size_t) i] = { history[(size_t) ((historyPos + i) % n)] * window[(size_t) i], 0.0f };
        fft.perform (frame);

        auto& column = columns[(size_t) columnOf (centre)];
        // For real input the upper half of the transform mirrors the lower, so bins 0 to 512 hold
        // everything. Powers are only summed here; `frames` is the divisor when drawing.
        for (int bin = 0; bin < numBins; ++bin)
            column.power[(size_t) bin] += std::norm (frame[(size_t) bin]);
        ++column.frames;
    }

    //==============================================================================
    namespace
    {
        double niceTimeStep (double seconds)
        {
            // Takes the smallest step that gives at most twelve intervals. Seven seconds would
            // need 14 steps of 0.5, so the step becomes 1.0. Past twelve hours the two-hour
            // fallback applies and the number of intervals is no longer bounded.
            for (double step : { 0.05, 0.1, 0.2, 0.25, 0.5, 1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0,
                                 1200.0, 1800.0, 3600.0 })
                if (seconds / step <= 12.0)
                    return step;
            return 7200.0;
        }

        // Decimals that show every multiple of `step` exactly: 0.25 needs two.
        int decimalsFor (double step)
        {
            for (int decimals = 0; decimals < 3; ++decimals)
            {
                const double scaled = step * std::pow (10.0, decimals);
                if (std::abs (scaled - std::round (scaled)) < 1.0e-9)
                    return decimals;
            }
            return 3;
        }
    }

    std::vector<TimeTick> timeTicks (double seconds)
    {
        std::vector<TimeTick> ticks;
        // Written as a negation so that NaN is turned away as well as zero and negative lengths.
        if (! (seconds > 0.0))
            return ticks;

        const double step = niceTimeStep (seconds);
        const int decimals = decimalsFor (step);
        // Multiplying i keeps rounding errors from adding up. The small allowance saves the final
        // tick: at 0.3 s, 6 * 0.05 comes out just above 0.3.
        for (int i = 0; i * step <= seconds + 1.0e-9; ++i)
        {
            const double t = i * step;
            if (step >= 60.0)
            {
                const auto total = (juce::int64) std::llround (t);
                ticks.push_back ({ t, juce::String (total / 60) + ":" + juce::String (total % 60).paddedLeft ('0', 2) });
            }
            else
            {
                ticks.push_back ({ t, juce::String (t, decimals) + " s" });
            }
        }
        return ticks;
    }

    namespace
    {
        constexpr int titleHeight = 40, labelHeight = 26, waveHeight = 100, laneGap = 4, spectrumHeight = 180,
                      axisHeight = 22, panelGap = 12, automationLaneHeight = 20, automationGap = 3;
        constexpr int panelHeight = labelHeight + waveHeight + laneGap + spectrumHeight + axisHeight;
        constexpr double lowestFrequency = 20.0, floorDb = -100.0;

        const juce::Colour background { 0xff15171c }, laneBackground { 0xff1e2129 }, textColour { 0xffd8dce4 },
            dimText { 0xff8a91a0 }, gridColour { 0x22ffffff }, automationColour { 0xff9ad48a };

        // Dark violet through magenta and orange to pale yellow.
        juce::Colour heat (float level)
        {
            static const std::array<juce::Colour, 6> stops { juce::Colour (0xff0c0d16), juce::Colour (0xff2c1160),
                                                             juce::Colour (0xff721f81), juce::Colour (0xffb73779),
                                                             juce::Colour (0xfffc8961), juce::Colour (0xfffcfdbf) };
            const float position = juce::jlimit (0.0f, 1.0f, level) * (float) (stops.size() - 1);
            // Level 0.5 gives position 2.5, halfway between stops 2 and 3. Level 1 gives 5, so the
            // index is held at 4 to keep index + 1 inside the array.
            const int index = juce::jmin ((int) position, (int) stops.size() - 2);
            return stops[(size_t) index].interpolatedWith (stops[(size_t) index + 1], position - (float) index);
        }

        // Text goes through draw() so that the label list matches the picture. It uses the font
        // and colour last set on g, and it holds references, so both the Graphics and the vector
        // must outlive it.
        class Labeller
        {
        public:
            Labeller (juce::Graphics& graphics, std::vector<PlacedLabel>& placed) : g (graphics), labels (placed) {}

            void draw (const juce::String& text, juce::Rectangle<int> area, juce::Justification justification)
            {
                g.drawText (text, area, justification);
                labels.push_back ({ text, area });
            }

            juce::Graphics& g;

        private:
            std::vector<PlacedLabel>& labels;
        };

        void drawWaveform (Labeller& out, const SignalPicture& signal, juce::Rectangle<int> area, juce::Colour colour)
        {
            auto& g = out.g;
            g.setColour (laneBackground);
            g.fillRect (area);

            // One pixel less than half the height, so 49 in a lane of 100. The clamp in y() keeps
            // samples beyond full scale at the lane's edge.
            const float middle = (float) area.getCentreY(), half = (float) area.getHeight() * 0.5f - 1.0f;
            auto y = [&] (float value) { return middle - juce::jlimit (-1.0f, 1.0f, value) * half; };

            // The level scale: lines at whole-decibel levels both sides of the centre.
            g.setFont (juce::FontOptions (10.0f));
            for (const int db : { 0, -6, -12 })
            {
                const float level = std::pow (10.0f, (float) db / 20.0f);
                for (const float sign : { 1.0f, -1.0f })
                {
                    const int lineY = juce::roundToInt (y (sign * level));
                    g.setColour (gridColour);
                    g.fillRect (area.getX(), lineY, area.getWidth(), 1);
                    g.setColour (dimText);
                    out.draw (juce::String (db), { area.getX() - 60, lineY - 6, 54, 12 }, juce::Justification::centredRight);
                }
            }
            g.setColour (gridColour);
            g.fillRect (area.getX(), area.getCentreY(), area.getWidth(), 1);
            g.setColour (dimText);
            out.draw ("dBFS", { 0, area.getCentreY() - 6, plotLeft - 30, 12 }, juce::Justification::centredLeft);

            for (int x = 0; x < signal.getNumColumns(); ++x)
            {
                const auto& column = signal.getColumn (x);
                if (column.samples == 0)
                    continue;

                // Pixel y grows downwards, so the maximum gives the top edge. At least one pixel
                // is filled, or silence would leave no trace.
                const float top = y (column.maximum), bottom = y (column.minimum);
                g.setColour (colour.withAlpha (0.55f));
                g.fillRect ((float) (area.getX() + x), top, 1.0f, juce::jmax (1.0f, bottom - top));

                const auto rms = (float) std::sqrt (column.sumOfSquares / (double) column.samples);
                g.setColour (colour);
                g.fillRect ((float) (area.getX() + x), y (rms), 1.0f, juce::jmax (1.0f, y (-rms) - y (rms)));
            }
        }

        void drawSpectrogram (juce::Image& image, juce::Graphics& g, const SignalPicture& signal, juce::Rectangle<int> area)
        {
            g.setColour (heat (0.0f));
            g.fillRect (area);

            const double rate = signal.getSampleRate();
            const double highest = rate * 0.5;
            // numBins - 1 is half the FFT size, so this is rate / 1024: 46.875 Hz at 48 kHz.
            const double binHz = rate / (double) ((SignalPicture::numBins - 1) * 2);
            const int rows = area.getHeight();
            // A full-scale sine through the Hann window peaks at a quarter of the FFT size.
            const double fullScale = std::pow ((double) (SignalPicture::numBins - 1) / 2.0, 2.0);

            // Rows are spaced evenly in log frequency, from half the sample rate at row 0 to 20 Hz
            // at the bottom edge. At 48 kHz, row 90 of 180 is about 693 Hz.
            auto frequencyAt = [&] (double row) { return highest * std::pow (lowestFrequency / highest, row / rows); };

            juce::Image::BitmapData pixels (image, area.getX(), area.getY(), area.getWidth(), rows,
                                            juce::Image::BitmapData::writeOnly);
            const SignalPicture::Column* last = nullptr;

            for (int x = 0; x < signal.getNumColumns(); ++x)
            {
                const auto& column = signal.getColumn (x);
                if (column.frames > 0)
                    last = &column;
                else if (column.samples == 0)
                    last = nullptr; // past the end of the signal
                if (last == nullptr)
                    continue; // a column between frames shows the frame before it

                for (int row = 0; row < rows; ++row)
                {
                    const double top = frequencyAt (row) / binHz, bottom = frequencyAt (row + 1) / binHz;
                    double power = 0.0;

                    // At 48 kHz this holds below about 1.2 kHz. Such a row may contain no whole
                    // bin, so its value is interpolated between the two nearest bins; otherwise
                    // low frequencies would have gaps.
                    if (top - bottom < 1.0)
                    {
                        // The limit of 511.999 keeps `bin` at 511 or less, so that bin + 1 is
                        // still valid.
                        const double centre = juce::jlimit (0.0, (double) SignalPicture::numBins - 1.001, 0.5 * (top + bottom));
                        const int bin = (int) centre;
                        const double t = centre - bin;
                        power = (1.0 - t) * last->power[(size_t) bin] + t * last->power[(size_t) bin + 1];
                    }
                    else
                    {
                        // The whole bins between the row's edges. At 48 kHz the top row spans
                        // 492.2 to 512 and takes bins 493 to 512; the mean of these 20 keeps wide
                        // rows from looking louder just by holding more bins.
                        const int first = (int) std::ceil (bottom), end = juce::jmin (SignalPicture::numBins, (int) top + 1);
                        for (int bin = first; bin < end; ++bin)
                            power += last->power[(size_t) bin];
                        power /= juce::jmax (1, end - first);
                    }

                    // `last` is only set from a column with frames, so the divisor is not zero. A
                    // mean power of 65536 gives 0 dB; the tiny addend turns silence into -200 dB
                    // instead of minus infinity, which heat() clamps to the darkest colour.
                    const double db = 10.0 * std::log10 (power / last->frames / fullScale + 1.0e-20);
                    pixels.setPixelColour (x, row, heat ((float) ((db - floorDb) / -floorDb)));
                }
            }
        }

        // What the spectrogram's colours mean: a bar from 0 dB down to the floor.
        void drawColourScale (Labeller& out, juce::Rectangle<int> spectrum)
        {
            auto& g = out.g;
            const juce::Rectangle<int> bar { spectrum.getRight() + 8, spectrum.getY(), 10, spectrum.getHeight() };
            for (int row = 0; row < bar.getHeight(); ++row)
            {
                g.setColour (heat (1.0f - (float) row / (float) (bar.getHeight() - 1)));
                g.fillRect (bar.getX(), bar.getY() + row, bar.getWidth(), 1);
            }
            g.setFont (juce::FontOptions (10.0f));
            g.setColour (dimText);
            for (const int db : { 0, -25, -50, -75, -100 })
            {
                const int y = bar.getY() + juce::roundToInt ((double) db / floorDb * (bar.getHeight() - 1));
                out.draw (juce::String (db), { bar.getRight() + 4, y - 6, 30, 12 }, juce::Justification::centredLeft);
            }
            out.draw ("dB", { bar.getRight() + 4, bar.getBottom() + 2, 30, 12 }, juce::Justification::centredLeft);
        }

        void drawFrequencyAxis (Labeller& out, juce::Rectangle<int> area, double sampleRate)
        {
            auto& g = out.g;
            const double highest = sampleRate * 0.5;
            g.setFont (juce::FontOptions (11.0f));
            for (double f : { 50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0, 20000.0 })
            {
                if (f >= highest * 0.8) // no label crowding the top edge
                    break;
                // The inverse of frequencyAt() in drawSpectrogram(), so the two must change
                // together. At 48 kHz, 1000 Hz falls 81 pixels below the top.
                const auto y = area.getY() + (int) std::lround (area.getHeight() * std::log (highest / f) / std::log (highest / lowestFrequency));
                g.setColour (gridColour);
                g.fillRect (area.getX(), y, area.getWidth(), 1);
                g.setColour (dimText);
                out.draw (f >= 1000.0 ? juce::String (f / 1000.0, 0) + "k" : juce::String ((int) f),
                          { area.getX() - 60, y - 7, 54, 14 }, juce::Justification::centredRight);
            }
        }

        int timeToX (juce::Rectangle<int> lanes, double t, double seconds)
        {
            return lanes.getX() + (int) std::lround (t / seconds * lanes.getWidth());
        }

        void drawTimeAxis (Labeller& out, juce::Rectangle<int> lanes, int axisY, juce::int64 timeline, double rate)
        {
            auto& g = out.g;
            const double seconds = (double) timeline / rate;
            g.setFont (juce::FontOptions (11.0f));

            for (const auto& tick : timeTicks (seconds))
            {
                const int x = timeToX (lanes, tick.seconds, seconds);
                g.setColour (gridColour);
                g.fillRect (x, lanes.getY(), 1, lanes.getHeight());
                g.setColour (dimText);
                out.draw (tick.label, { x - 40, axisY, 80, axisHeight }, juce::Justification::centred);
            }
        }

        void drawPanel (juce::Image& image, Labeller& out, const SignalPicture& signal, int top,
                        const juce::String& label, juce::Colour colour, juce::int64 inputLength)
        {
            auto& g = out.g;
            const int width = signal.getNumColumns();
            g.setColour (textColour);
            g.setFont (juce::FontOptions (14.0f, juce::Font::bold));
            out.draw (label, { plotLeft, top, width, labelHeight }, juce::Justification::centredLeft);

            const juce::Rectangle<int> wave { plotLeft, top + labelHeight, width, waveHeight };
            const juce::Rectangle<int> spectrum { plotLeft, wave.getBottom() + laneGap, width, spectrumHeight };

            // The lanes are filled first and the axes follow, since the spectrogram overwrites its
            // pixels and would hide grid lines drawn earlier.
            drawWaveform (out, signal, wave, colour);
            drawSpectrogram (image, g, signal, spectrum);
            drawColourScale (out, spectrum);
            drawFrequencyAxis (out, spectrum, signal.getSampleRate());
            drawTimeAxis (out, wave.getUnion (spectrum), spectrum.getBottom(), signal.getTimelineLength(), signal.getSampleRate());

            g.setColour (dimText);
            g.setFont (juce::FontOptions (11.0f));
            out.draw ("Hz", { 0, spectrum.getY() + 2, plotLeft - 6, 14 }, juce::Justification::centredRight);

            // Where the input ends and only the plug-in's tail follows.
            const auto timeline = signal.getTimelineLength();
            if (timeline > 0 && inputLength < timeline)
            {
                const float x = (float) plotLeft + (float) ((double) inputLength / (double) timeline * width);
                g.setColour (juce::Colours::white.withAlpha (0.35f));
                const float dashes[] = { 4.0f, 4.0f };
                g.drawDashedLine ({ x, (float) wave.getY(), x, (float) spectrum.getBottom() }, dashes, 2, 1.0f);
                out.draw ("tail", { (int) x + 4, wave.getY() + 2, 40, 14 }, juce::Justification::centredLeft);
            }
        }

        // Each automated knob as a step line from 0 to 100 %, on the output's time axis.
        void drawAutomation (Labeller& out, const std::vector<AutomationLane>& lanes, int top, int width, juce::int64 timeline)
        {
            auto& g = out.g;
            for (size_t i = 0; i < lanes.size(); ++i)
            {
                const auto& lane = lanes[i];
                const juce::Rectangle<int> area { plotLeft, top + (int) i * (automationLaneHeight + automationGap), width,
                                                  automationLaneHeight };
                g.setColour (laneBackground);
                g.fillRect (area);
                g.setColour (dimText);
                g.setFont (juce::FontOptions (11.0f));
                out.draw (lane.name, { 0, area.getY(), plotLeft - 6, area.getHeight() }, juce::Justification::centredRight);

                auto xOf = [&] (juce::int64 sample) {
                    return timeline > 0 ? (float) area.getX() + (float) ((double) sample / (double) timeline * width) : (float) area.getX();
                };
                auto yOf = [&] (float percent) {
                    return (float) area.getBottom() - 2.0f - juce::jlimit (0.0f, 100.0f, percent) / 100.0f * (float) (area.getHeight() - 4);
                };

                juce::Path path;
                for (size_t s = 0; s < lane.steps.size(); ++s)
                {
                    const auto [sample, percent] = lane.steps[s];
                    // A step first runs level at the old value to its own x, then goes straight up
                    // or down to the new one. Steps past the timeline are held at the right edge.
                    const float x = xOf (juce::jmin (sample, timeline));
                    if (s == 0)
                        path.startNewSubPath (x, yOf (percent));
                    else
                        path.lineTo (x, path.getCurrentPosition().y);
                    path.lineTo (x, yOf (percent));
                }
                // Carries the last value on to the right edge. A lane without steps has no point
                // to continue from.
                if (! lane.steps.empty())
                    path.lineTo (xOf (timeline), path.getCurrentPosition().y);
                g.setColour (automationColour);
                g.strokePath (path, juce::PathStrokeType (1.5f));
            }
        }
    }

    Drawing drawPicture (const SignalPicture& input, const SignalPicture& output, const PictureText& text)
    {
        const int lanesHeight = text.lanes.empty() ? 0 : 6 + (int) text.lanes.size() * (automationLaneHeight + automationGap);
        // Without lanes this is 40 + 2 * 332 + 12 + 8 = 724 pixels; one lane adds 6 + 23.
        const int pictureHeight = titleHeight + 2 * panelHeight + panelGap + lanesHeight + 8;

        Drawing drawing;
        // A software image keeps its pixels in ordinary memory, where drawSpectrogram() writes
        // them while g is still drawing on the same image.
        drawing.image = juce::Image (juce::Image::RGB, pictureWidth, pictureHeight, true, juce::SoftwareImageType());
        juce::Graphics g (drawing.image);
        Labeller out (g, drawing.labels);
        g.fillAll (background);

        g.setColour (textColour);
        g.setFont (juce::FontOptions (17.0f, juce::Font::bold));
        out.draw (text.title, { plotLeft, 0, pictureWidth - plotLeft - plotRight, titleHeight }, juce::Justification::centredLeft);

        const int firstTop = titleHeight;
        const int secondTop = firstTop + panelHeight + panelGap;
        drawPanel (drawing.image, out, input, firstTop, text.inputLabel, juce::Colour (0xff7fb2d6), input.getSignalLength());
        drawPanel (drawing.image, out, output, secondTop, text.outputLabel, juce::Colour (0xffe8a860), input.getSignalLength());
        drawAutomation (out, text.lanes, secondTop + panelHeight + 6, output.getNumColumns(), output.getTimelineLength());
        return drawing;
    }
}
