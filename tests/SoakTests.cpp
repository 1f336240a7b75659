// Ten minutes of a session in one go: the knobs automated before every
// block, the block length changing at random, the tempo drifting. The output
// must stay finite throughout, and the process must not grow: every buffer is
// sized by preparation, so the heap and stacks hold after the first minute
// exactly what they hold at the end.

#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace
{
    // Anonymous resident memory of this process (heap and stacks, not the
    // pages of mapped code, which come in as code paths are first taken), in bytes.
    long long residentBytes()
    {
        long long kib = 0;
        if (std::FILE* f = std::fopen ("/proc/self/status", "r"))
        {
            char line[256];
            while (std::fgets (line, sizeof (line), f) != nullptr)
                if (std::sscanf (line, "RssAnon: %lld kB", &kib) == 1)
                    break;
            std::fclose (f);
        }
        return kib * 1024;
    }

    struct DriftingPlayHead final : juce::AudioPlayHead
    {
        double bpm = 120.0;
        juce::Optional<PositionInfo> getPosition() const override
        {
            PositionInfo info;
            info.setBpm (bpm);
            info.setIsPlaying (true);
            return info;
        }
    };

    // Ten seconds of material to loop: notes with plucked envelopes, a drum-like
    // noise hit every beat, and some silent stretches, where denormals would show.
    std::vector<std::vector<float>> material (double rate)
    {
        const int length = (int) (10.0 * rate);
        std::vector<std::vector<float>> m (2, std::vector<float> ((size_t) length));
        juce::Random random (12);
        const double twoPi = 2.0 * juce::MathConstants<double>::pi;
        for (int i = 0; i < length; ++i)
        {
            const double t = i / rate;
            const double note = 110.0 * std::pow (2.0, (double) ((int) (t * 4.0) * 5 % 12) / 12.0);
            const double sinceNote = std::fmod (t, 0.25), sinceBeat = std::fmod (t, 0.5);
            const bool silent = std::fmod (t, 5.0) > 4.0;
            for (int c = 0; c < 2; ++c)
            {
                double x = 0.4 * std::exp (-5.0 * sinceNote) * std::sin (twoPi * note * (1.0 + 0.002 * c) * t)
                    + 0.3 * std::exp (-40.0 * sinceBeat) * (random.nextDouble() * 2.0 - 1.0);
                m[(size_t) c][(size_t) i] = silent ? 0.0f : (float) x;
            }
        }
        return m;
    }
}

TEST (Soak, TenMinutesOfAutomatedAudioStayFiniteWithFlatMemory)
{
    const double rate = 48000.0;
    const long long total = (long long) (600.0 * rate);
    const long long oneMinute = (long long) (60.0 * rate);
    constexpr int maxBlock = 4096;

    MurkmoorAudioProcessor processor;
    DriftingPlayHead playHead;
    processor.setPlayHead (&playHead);
    processor.setRateAndBufferSizeDetails (rate, 1024);
    processor.prepareToPlay (rate, 1024);

    const auto loop = material (rate);
    const auto loopLength = (long long) loop[0].size();
    juce::AudioBuffer<float> storage (2, maxBlock);
    juce::MidiBuffer midi;
    juce::Random random (2024);
    const auto& parameters = processor.getParameters();
    float knobs[4] = { 0.5f, 0.4f, 0.2f, 0.3f };

    long long done = 0, residentAfterFirstMinute = 0, largestResident = 0;
    int blocks = 0;
    bool finite = true;
    const auto started = std::chrono::steady_clock::now();

    while (done < total && finite)
    {
        // Mostly the sizes hosts use, sometimes anything from 1 sample up.
        const int pickSize = random.nextInt (10);
        int n = pickSize < 6 ? (32 << random.nextInt (7)) : pickSize < 9 ? 1 + random.nextInt (maxBlock)
                                                                         : 1 + random.nextInt (31);
        n = (int) juce::jmin<long long> (n, total - done);

        // Automation: small moves every block, now and then a jump.
        for (int k = 0; k < 4; ++k)
        {
            knobs[k] = random.nextInt (200) == 0 ? random.nextFloat()
                                                 : juce::jlimit (0.0f, 1.0f, knobs[k] + (random.nextFloat() - 0.5f) * 0.02f);
            parameters[k]->setValueNotifyingHost (knobs[k]);
        }
        if (random.nextInt (500) == 0)
            playHead.bpm = 60.0 + random.nextFloat() * 140.0;

        juce::AudioBuffer<float> buffer (storage.getArrayOfWritePointers(), 2, n);
        for (int c = 0; c < 2; ++c)
        {
            float* x = buffer.getWritePointer (c);
            for (int i = 0; i < n; ++i)
                x[i] = loop[(size_t) c][(size_t) ((done + i) % loopLength)];
        }

        processor.processBlock (buffer, midi);

        for (int c = 0; c < 2; ++c)
        {
            const float* y = buffer.getReadPointer (c);
            for (int i = 0; i < n; ++i)
                finite = finite && std::isfinite (y[i]);
        }
        EXPECT_TRUE (finite) << "block " << blocks << " at " << (double) done / rate << " s";

        const bool passedFirstMinute = done < oneMinute && done + n >= oneMinute;
        done += n;
        ++blocks;
        if (passedFirstMinute)
            residentAfterFirstMinute = residentBytes();
        if (done >= oneMinute && blocks % 1000 == 0)
            largestResident = juce::jmax (largestResident, residentBytes());
    }
    largestResident = juce::jmax (largestResident, residentBytes());
    processor.setPlayHead (nullptr);

    const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    const long long growth = largestResident - residentAfterFirstMinute;
    std::cout << (double) done / rate << " s of audio in " << blocks << " blocks took " << seconds << " s ("
              << (double) done / rate / seconds << " x real time); anonymous resident memory "
              << residentAfterFirstMinute / 1024 << " KiB after the first minute, at most " << largestResident / 1024
              << " KiB later, growth " << growth / 1024 << " KiB\n";
    ::testing::Test::RecordProperty ("audio_seconds", juce::String ((double) done / rate).toStdString());
    ::testing::Test::RecordProperty ("resident_growth_bytes", std::to_string (growth));

    EXPECT_EQ (done, total);
    EXPECT_GT (residentAfterFirstMinute, 0);
    EXPECT_EQ (growth, 0) << "the process grew after the first minute of audio";
}
