#include "StereoSpace.h"

#include "ExactMath.h"
#include "Prefetch.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>
#include <utility>

namespace
{
    constexpr float diffuserGain[4] = { 0.75f, 0.75f, 0.625f, 0.625f };
    constexpr float loopApGain = 0.6f;
    constexpr float injectGain = 0.4f;
    constexpr float dryInOutput = 0.6f;
    constexpr float tapsInOutput = 0.25f;

    // Reads never come closer than this to the write point (minus the cubic's
    // reach of 2), so the newest sample a read touches is 6 frames old.
    constexpr float minimumDelay = 8.0f;

    // How many chunks ahead the lines' reads and writes are prefetched.
    constexpr int prefetchChunks = 1;

    int roundedLength (double samples, int minimum)
    {
        return std::max (minimum, (int) std::round (samples));
    }

    using FrameLanes = WideLanes;

    // step (k, type) for the frames k of a run of n: as many frames at once
    // as FrameLanes holds, then one by one, the type telling which. Each lane
    // does what the frame's own step would; written out, the lanes need no
    // check that the buffers overlap, which a chunk's few frames cannot repay.
    template <typename Count, typename Step>
    [[gnu::always_inline]] inline void inFrameLanes (Count n, Step&& step) noexcept
    {
        constexpr int width = (int) (sizeof (FrameLanes) / sizeof (float));
        int k = 0;
        for (; k + width <= n; k += width)
            step (k, std::type_identity<FrameLanes> {});
        for (; k < n; ++k)
            step (k, std::type_identity<float> {});
    }

    // step (i) for each i from 0 to n − 1, i a constant, written out: a loop
    // the compiler would keep rolled where its body has a rare branch.
    template <int n, typename Step>
    [[gnu::always_inline]] inline void forEachIndex (Step&& step) noexcept
    {
        [&]<int... i> (std::integer_sequence<int, i...>) __attribute__ ((always_inline))
        {
            (step (std::integral_constant<int, i> {}), ...);
        }
        (std::make_integer_sequence<int, n> {});
    }

    // n floats from one buffer to another that it does not overlap; with n a
    // constant, a few moves of lanes rather than a call of memmove.
    template <typename Count>
    [[gnu::always_inline]] inline void copyInFrameLanes (const float* __restrict from, float* __restrict to, Count n) noexcept
    {
        inFrameLanes (
            n, [&](int k, auto type) __attribute__ ((always_inline)) {
                typename decltype (type)::type v;
                loadLanes (v, from + k);
                storeLanes (to + k, v);
            });
    }

    // Two butterfly stages on the first count frames of four rows r0..r3,
    // each row first scaled by its gain where scaled: (r0, r1) and (r2, r3),
    // then (r0, r2) and (r1, r3), each a + b and a − b.
    template <bool scaled, int fixedCount>
    void butterfliesOfFour (float* const* row, const float* gain, int countGiven) noexcept
    {
        const int count = fixedCount > 0 ? fixedCount : countGiven;
        float* __restrict r0 = row[0];
        float* __restrict r1 = row[1];
        float* __restrict r2 = row[2];
        float* __restrict r3 = row[3];
        for (int k = 0; k < count; ++k)
        {
            float x0 = r0[k], x1 = r1[k], x2 = r2[k], x3 = r3[k];
            if constexpr (scaled)
            {
                x0 = x0 * gain[0];
                x1 = x1 * gain[1];
                x2 = x2 * gain[2];
                x3 = x3 * gain[3];
            }
            const float a0 = x0 + x1, a1 = x0 - x1, a2 = x2 + x3, a3 = x2 - x3;
            r0[k] = a0 + a2;
            r1[k] = a1 + a3;
            r2[k] = a0 - a2;
            r3[k] = a1 - a3;
        }
    }

    // The count slots of a ring of size from slot start on, as at most two
    // contiguous runs: run (slot, frame, n) with frame the run's first frame
    // of the count. Count is at most size. With fixedCount above 0 the run
    // that does not wrap, nearly every one, gets its n as a constant, so that
    // a chunk's short loops become straight code.
    template <int fixedCount, typename Run>
    [[gnu::always_inline]] inline void forEachRun (int start, int size, int countGiven, Run&& run) noexcept
    {
        const int count = fixedCount > 0 ? fixedCount : countGiven;
        if (count <= size - start) [[likely]]
        {
            if constexpr (fixedCount > 0)
                run (start, 0, std::integral_constant<int, fixedCount> {});
            else
                run (start, 0, count);
            return;
        }
        const int first = size - start;
        run (start, 0, first);
        if (first < count)
            run (0, first, count - first);
    }

    // An allpass stage (d = b[p]; stored = x − g·d; y = d + g·stored) on count
    // successive frames x[k], in place, at the slots of b from pos on, count
    // at most its length: the slots differ, so no frame waits for another.
    // Returns the position after them.
    // The allpass stage on n frames at contiguous slots.
    template <typename Count>
    [[gnu::always_inline]] inline void allpassSlots (float* slots, float g, float* frames, Count n) noexcept
    {
        inFrameLanes (
            n, [&](int k, auto type) __attribute__ ((always_inline)) {
                typename decltype (type)::type d, in;
                loadLanes (d, slots + k);
                loadLanes (in, frames + k);
                const auto v = in - g * d;
                storeLanes (slots + k, v);
                storeLanes (frames + k, d + g * v);
            });
    }

    template <int fixedCount>
    [[gnu::always_inline]] inline int allpassRun (float* b, int length, int pos, float g, float* x, int countGiven) noexcept
    {
        const int count = fixedCount > 0 ? fixedCount : countGiven;
        auto run = [&](int slot, int frame, auto n) __attribute__ ((always_inline)) { allpassSlots (b + slot, g, x + frame, n); };
        // The runs of forEachRun, the test for a wrap sharing its sum with
        // the position's update.
        const int next = pos + count;
        if (next <= length) [[likely]]
        {
            if constexpr (fixedCount > 0)
                run (pos, 0, std::integral_constant<int, fixedCount> {});
            else
                run (pos, 0, count);
        }
        else
        {
            run (pos, 0, length - pos);
            run (0, length - pos, next - length);
        }
        const int nextPos = next >= length ? next - length : next;
        prefetch::spanAhead<true> (b, nextPos, count); // the next chunk's slots, if as long
        return nextPos;
    }

    // Four rings' positions after a run of count slots from each, as
    // allpassRun leaves them, with bit k of reachesEnd set where ring k's
    // run reaches its end.
    [[gnu::always_inline]] inline IntLanes positionsAfter (const int* pos, const int* length, int count, unsigned& reachesEnd) noexcept
    {
        const IntLanes lengths = loadLanes (length);
        const IntLanes next = loadLanes (pos) + count;
        const IntLanes ends = next >= lengths;
        reachesEnd = laneBits (ends);
        return next - (ends & lengths);
    }

    // allpassRun of a run whose slots follow one another from pos, short of
    // its ring's end or on into slots after it, without the test; the
    // position has moved on already.
    template <int fixedCount>
    [[gnu::always_inline]] inline void allpassRunShort (float* b, int pos, float g, float* x) noexcept
    {
        float* const slots = b + pos;
        allpassSlots (slots, g, x, std::integral_constant<int, fixedCount> {});
        prefetch::spanAhead<true> (slots, fixedCount, fixedCount); // the next chunk's slots, if as long
    }

    // The rows × cols floats at src (rows apart by srcStride) turned into cols
    // rows at dst (dstStride apart), in blocks of 4 × 4; rows and cols multiples of 4.
    void transposeBlocks (const float* src, int srcStride, float* dst, int dstStride, int rows, int cols) noexcept
    {
        for (int r = 0; r < rows; r += 4)
            for (int c = 0; c < cols; c += 4)
            {
                const FloatLanes block[4] = { loadLanes (src + r * srcStride + c), loadLanes (src + (r + 1) * srcStride + c),
                                              loadLanes (src + (r + 2) * srcStride + c),
                                              loadLanes (src + (r + 3) * srcStride + c) };
                FloatLanes t0, t1, t2, t3;
                transposeLanes (block, t0, t1, t2, t3);
                storeLanes (dst + c * dstStride + r, t0);
                storeLanes (dst + (c + 1) * dstStride + r, t1);
                storeLanes (dst + (c + 2) * dstStride + r, t2);
                storeLanes (dst + (c + 3) * dstStride + r, t3);
            }
    }
}

void StereoSpace::prepare (double newSampleRate)
{
    sampleRate = newSampleRate;
    const double ratio = sampleRate / 44100.0;
    const int depthInt = (int) ((float) ratio * 20.0f);

    for (int i = 0; i < numLines; ++i)
    {
        lineDelay[(size_t) i] = (int) std::round (baseLength[(size_t) i] * ratio);
        lineSize[(size_t) i] = nextPowerOfTwo (lineDelay[(size_t) i] + depthInt + 8);
        lineMask[(size_t) i] = lineSize[(size_t) i] - 1;

        loopApLen[(size_t) i] = roundedLength (loopApBase[(size_t) i] * ratio, 4);
    }
    shortestLineMask = *std::min_element (lineMask.begin(), lineMask.end());

    for (int c = 0; c < 2; ++c)
    {
        for (int k = 0; k < 4; ++k)
        {
            inApLen[c][k] = roundedLength ((double) allpassMs[(size_t) (4 * c + k)] * 0.001 * sampleRate, 4);
            inApPos[c][k] = 0;
        }
        dcBlock[c].prepare (sampleRate);
    }

    setDamping (0.0f);

    preDelaySamples = roundedLength (sampleRate * 0.01, 1);
    preDelaySize = nextPowerOfTwo (preDelaySamples + 8);
    preDelayMask = preDelaySize - 1;
    preDelayPos = 0;
    layOutArena();

    // 60 dB per 0.6 s of loop time, counting the loop allpass as part of the loop.
    const float fs = (float) sampleRate;
    for (int i = 0; i < numLines; ++i)
    {
        const float loopSamples = (float) (lineDelay[(size_t) i] + loopApLen[(size_t) i]);
        lineGain[(size_t) i] = ::powf (10.0f, -3.0f * loopSamples / (0.6f * fs));
    }

    modulationDepth = fs / 44100.0f * 20.0f; // ±20 samples at 44.1 kHz
    for (int i = 0; i < numLines; ++i)
    {
        lfoIncrement[(size_t) i] = lfoRate[(size_t) i] * dspconst::twoPi / fs;
        injection[(size_t) i] = injectGain * injectSign[(size_t) i];
    }

    // Frame k of a chunk reads no newer than write − d + 2, d at least the
    // shortest delay less the full depth (or the floor of 8), so that k + 1 ≤ d − 2
    // keeps its reads off the chunk's own writes; one sample spare for rounding.
    const int shortest = *std::min_element (lineDelay.begin(), lineDelay.end());
    const float lowestDelay = std::max (minimumDelay, (float) shortest - modulationDepth);
    // The pre-delay, each diffuser stage and each loop allpass run over a
    // chunk at once where none reads a slot the same chunk writes.
    int shortestBuffer = std::min (preDelaySamples, *std::min_element (loopApLen.begin(), loopApLen.end()));
    for (const auto& stages : inApLen)
        shortestBuffer = std::min (shortestBuffer, *std::min_element (std::begin (stages), std::end (stages)));
    chunkFrames = std::clamp (std::min ((int) lowestDelay - 3, shortestBuffer), 1, (int) ChunkPlan::maxFrames);

    framesWritten = 0;
    for (int i = 0; i < numLines; ++i)
    {
        dampState[(size_t) i] = 0.0f;
        loopApPos[(size_t) i] = 0;
        lfoPhase[(size_t) i] = 0.41f * (float) i; // spread so that no two lines move together
    }
}

void StereoSpace::layOutArena()
{
    constexpr std::size_t cacheLine = 64 / sizeof (float);
    auto rounded = [] (int n) { return ((std::size_t) n + cacheLine - 1) / cacheLine * cacheLine; };

    std::size_t total = 2 * rounded (preDelaySize);
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 4; ++k)
            total += rounded (inApLen[c][k]);
    for (int i = 0; i < numLines; ++i)
        total += rounded (lineSize[(size_t) i]) + rounded (loopApLen[(size_t) i] + loopApSpare);

    // The same size as before allocates nothing; every buffer starts silent.
    arena.assign (total + cacheLine, 0.0f);
    const auto misalignment = (reinterpret_cast<std::uintptr_t> (arena.data()) / sizeof (float)) % cacheLine;
    float* next = arena.data() + (misalignment == 0 ? 0 : cacheLine - misalignment);
    auto take = [&] (FloatRun& run, int n, int spare = 0) {
        run = { next, (std::size_t) n };
        next += rounded (n + spare);
    };

    take (preDelay[0], preDelaySize);
    take (preDelay[1], preDelaySize);
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 4; ++k)
            take (inAp[(size_t) c][(size_t) k], inApLen[c][k]);
    for (int i = 0; i < numLines; ++i)
    {
        take (lines[(size_t) i], lineSize[(size_t) i]);
        take (loopAp[(size_t) i], loopApLen[(size_t) i], loopApSpare);
    }
}

void StereoSpace::setDamping (float age) noexcept
{
    const float a = std::clamp (age, 0.0f, 1.0f);

    const auto ageBits = bitsOf (a);
    auto& last = lastDamping;
    if (! (last.valid && last.ageBits == ageBits && last.rateBits == bitsOf (sampleRate)))
    {
        const float fc = 4000.0f * ::powf (0.35f, a); // 4 kHz down to 1.4 kHz
        // All 16 lines share the cutoff, and so the coefficient.
        OnePole shared;
        shared.setCutoff (fc, sampleRate);
        last = { ageBits, bitsOf (sampleRate), true, shared.coef, 0.72f + (0.45f - 0.72f) * a };
    }

    dampCoef = last.coef;
    highKeep = last.highKeep;
}

void StereoSpace::feedbackMatrix (std::array<float, numLines>& v) noexcept
{
    for (int stride = 1; stride < numLines; stride *= 2)
        for (int start = 0; start < numLines; start += 2 * stride)
            for (int j = start; j < start + stride; ++j)
            {
                const float a = v[(size_t) j];
                const float b = v[(size_t) (j + stride)];
                v[(size_t) j] = a + b;
                v[(size_t) (j + stride)] = a - b;
            }

    for (auto& x : v)
        x *= 0.25f;
}

void StereoSpace::processFrame (float* frame, int numChannels) noexcept
{
    processPair (frame, frame + 1, 1, numChannels);
}

void StereoSpace::process (float* const* channels, int numChannels, int numFrames) noexcept
{
    if (channels != nullptr)
        processPair (channels[0], numChannels >= 2 ? channels[1] : nullptr, numFrames, numChannels);
}

void StereoSpace::processPair (float* left, float* right, int numFrames, int numChannels) noexcept
{
    // Mono without a right channel, whatever the count says; a null right is
    // never offset.
    const bool stereo = numChannels >= 2 && right != nullptr;
    if (left == nullptr)
        return;
    ChunkPlan plan;

    for (int start = 0; start < numFrames; start += chunkFrames)
    {
        const int count = std::min (chunkFrames, numFrames - start);
        float* chunkRight = stereo ? right + start : nullptr;
        switch (count)
        {
            case 8: processChunk<8> (plan, left + start, chunkRight, count, stereo); break;
            case 16: processChunk<16> (plan, left + start, chunkRight, count, stereo); break;
            case 32: processChunk<32> (plan, left + start, chunkRight, count, stereo); break;
            case 64: processChunk<64> (plan, left + start, chunkRight, count, stereo); break;
            default: processChunk<0> (plan, left + start, chunkRight, count, stereo); break;
        }
    }
}

template <int fixedCount>
void StereoSpace::processChunk (ChunkPlan& plan, float* left, float* right, int count, bool stereo) noexcept
{
    planChunk<fixedCount> (plan, count);
    diffuseInput<fixedCount> (plan, left, right, count, stereo);
    feedLines<fixedCount> (plan, count, stereo);
    writeOutput<fixedCount> (plan, left, right, count, stereo);
}

template <int fixedCount>
void StereoSpace::planChunk (ChunkPlan& plan, int countGiven) noexcept
{
    const int count = fixedCount > 0 ? fixedCount : countGiven;
    // Where every line reads in each frame of the chunk depends on nothing
    // but time. The modulators' phases of the whole chunk come first, then
    // all their sines in one batch, then each line's reads from them.
    // The phases run on to a multiple of 8 frames, the lanes of a line's
    // reads; the state kept is the one after the chunk's last frame. The
    // phases step eight lines at a time, and a line's reads eight frames,
    // where the build has AVX2; four where not (the widest lanes).
    using Floats = WideLanes;
    using Ints = WideMask;
    constexpr int width = wideLaneCount;
    const int padded = (count + 7) & ~7;
    Floats phase[numLines / width], increment[numLines / width];
    for (int g = 0; g < numLines / width; ++g)
    {
        loadLanes (phase[g], &lfoPhase[(size_t) (width * g)]);
        loadLanes (increment[g], &lfoIncrement[(size_t) (width * g)]);
    }
    // A count known to be whole groups of 8 keeps the phases of its last frame.
    constexpr bool wholeGroups = fixedCount > 0 && fixedCount % 8 == 0;
    for (int k = 0; k < padded; ++k)
    {
        for (int g = 0; g < numLines / width; ++g)
        {
            phase[g] = phase[g] + increment[g];
            phase[g] = phase[g] > dspconst::twoPi ? phase[g] - dspconst::twoPi : phase[g];
            storeLanes (&plan.sine[k][width * g], phase[g]);
        }
        if (! wholeGroups && k == count - 1)
            std::copy (&plan.sine[k][0], &plan.sine[k][0] + numLines, lfoPhase.begin());
    }
    if constexpr (wholeGroups)
        for (int g = 0; g < numLines / width; ++g)
            storeLanes (&lfoPhase[(size_t) (width * g)], phase[g]);
    sinfArray (&plan.sine[0][0], &plan.sine[0][0], padded * numLines);
    transposeBlocks (&plan.sine[0][0], numLines, &plan.sineByLine[0][0], ChunkPlan::maxFrames, padded, numLines);

    // Where every line writes a short chunk's first frame, for its reads and its writes.
    if (padded <= shortChunkFrames)
    {
        const IntLanes frames = IntLanes {} + (int) framesWritten;
        for (int g = 0; g < numLines / 4; ++g)
            storeLanes (&plan.writeSlot[4 * g], frames & loadLanes (&lineMask[(size_t) (4 * g)]));
    }
    // The next window prefetchChunks longest chunks ahead of each read
    // window: it starts count frames later, give or take a slot.
    const int windowAhead = prefetchChunks * chunkFrames + padded + 8 - (count + 1);
    for (int i = 0; i < numLines; ++i)
        readLine<Floats, Ints> (plan, i, count, padded, windowAhead);
    transposeBlocks (&plan.tapByLine[0][0], ChunkPlan::maxFrames, &plan.tap[0][0], numLines, numLines, padded);
}

template <typename Floats, typename Ints>
void StereoSpace::readLine (ChunkPlan& plan, int i, int count, int padded, int windowAhead) const noexcept
{
    constexpr int width = (int) (sizeof (Floats) / sizeof (float));
    const int mask = lineMask[(size_t) i];
    const int firstWrite = padded <= shortChunkFrames ? plan.writeSlot[i] : (int) (framesWritten & (std::uint32_t) mask);
    const float* line = lines[(size_t) i].data();
    Floats nominal;
    toFloatLanes (nominal, Ints {} + lineDelay[(size_t) i]);
    Ints frameOffsets {};
    for (int f = 0; f < width; ++f)
        frameOffsets[f] = f;

    // The delay moves far less than a sample over a chunk, so frame f's first
    // sample lies within a sample of frame 0's plus f: all of them in a window
    // from one sample before frame 0's, and all older than the chunk. The
    // window is as long as the chunk needs, so that a short chunk's window
    // seldom wraps.
    constexpr int windowSize = ChunkPlan::maxFrames + 8;
    const int windowNeeded = padded + 8;
    alignas (32) float wrapped[windowSize];
    const float* window = line;
    int windowStart = 0;

    for (int b = 0; b < padded; b += width)
    {
        // The read position as the scalar code forms it.
        Floats d;
        loadLanes (d, &plan.sineByLine[i][b]);
        d = d * modulationDepth + nominal;
        raiseToLanes (d, minimumDelay);

        const Ints write = (frameOffsets + (firstWrite + b)) & mask;
        Floats writeAt, atFloor;
        toFloatLanes (writeAt, write);
        const Floats pos = writeAt - d;
        Ints n;
        floorLanes (n, pos); // pos is far inside the int range
        toFloatLanes (atFloor, n);
        const Floats t = pos - atFloor;
        // The mask is a modulo that never goes negative, the lines being powers of two long.
        const Ints readStart = (n - 1) & mask;

        if (b == 0)
        {
            windowStart = (readStart[0] - 1) & mask;
            window = line + windowStart;
            if (windowStart + windowNeeded > mask + 1)
            {
                for (int r = 0; r < windowNeeded; ++r)
                    wrapped[r] = line[(windowStart + r) & mask];
                window = wrapped;
            }
            // A short chunk's, once in many passes past the ring's end, not wrapped.
            if (padded <= shortChunkFrames)
                prefetch::spanAhead (line + windowStart, windowAhead, count + 1);
            else
                prefetch::ringAhead (line, mask, windowStart + windowAhead, count + 1);
        }

        // Each frame's first sample as window[f + shift[f]], shift 0, 1 or 2.
        const Ints shift = (readStart - (frameOffsets + (windowStart + b))) & mask;
        const int shift0 = shift[0];
        Floats y0, y1, y2, y3;
        if (allLanesEqual (shift, shift0))
        {
            const float* from = window + b + shift0;
            loadLanes (y0, from);
            loadLanes (y1, from + 1);
            loadLanes (y2, from + 2);
            loadLanes (y3, from + 3);
        }
        else if (! anyLaneAbove (shift, 2))
        {
            Floats z[6];
            for (int j = 0; j < 6; ++j)
                loadLanes (z[j], window + b + j);
            Floats* y[4] = { &y0, &y1, &y2, &y3 };
            for (int j = 0; j < 4; ++j)
            {
                Floats later;
                selectWhereEqual (later, shift, 1, z[j + 1], z[j + 2]);
                selectWhereEqual (*y[j], shift, 0, z[j], later);
            }
        }
        else
        {
            // Not met by any rate the lines are made for; read sample by sample.
            alignas (32) float rows[4][sizeof (Floats) / sizeof (float)];
            for (int f = 0; f < width; ++f)
                for (int j = 0; j < 4; ++j)
                    rows[j][f] = line[(std::size_t) ((readStart[f] + j) & mask)];
            loadLanes (y0, rows[0]);
            loadLanes (y1, rows[1]);
            loadLanes (y2, rows[2]);
            loadLanes (y3, rows[3]);
        }

        const Floats c0 = y1;
        const Floats c1 = 0.5f * (y2 - y0);
        const Floats c2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
        const Floats c3 = 1.5f * (y1 - y2) + 0.5f * (y3 - y0);
        storeLanes (&plan.tapByLine[i][b], ((c3 * t + c2) * t + c1) * t + c0);
    }
}

template <int fixedCount>
void StereoSpace::diffuseInput (ChunkPlan& plan, const float* left, const float* right, int countGiven, bool stereo) noexcept
{
    const int count = fixedCount > 0 ? fixedCount : countGiven;
    // The pre-delay's reads of the chunk are all older than its writes; in
    // mono the right pre-delay takes the left input.
    // Both rings read and write at the same slots: where neither run wraps,
    // as nearly always, one test serves both.
    const int w = preDelayPos;
    const int r = (w - preDelaySamples) & preDelayMask;
    const float* const input[2] = { left, stereo ? right : left };
    bool copied = false;
    if constexpr (fixedCount > 0)
        if (count <= preDelaySize - r && count <= preDelaySize - w) [[likely]]
        {
            for (int c = 0; c < 2; ++c)
            {
                float* ring = preDelay[(size_t) c].data();
                copyInFrameLanes (ring + r, plan.diffused[c], std::integral_constant<int, fixedCount> {});
                copyInFrameLanes (input[c], ring + w, std::integral_constant<int, fixedCount> {});
            }
            copied = true;
        }
    if (! copied)
        for (int c = 0; c < 2; ++c)
        {
            float* ring = preDelay[(size_t) c].data();
            forEachRun<fixedCount> (
                r, preDelaySize, count, [&](int slot, int frame, auto n) __attribute__ ((always_inline)) {
                    copyInFrameLanes (ring + slot, plan.diffused[c] + frame, n);
                });
            forEachRun<fixedCount> (
                w, preDelaySize, count, [&](int slot, int frame, auto n) __attribute__ ((always_inline)) {
                    copyInFrameLanes (input[c] + frame, ring + slot, n);
                });
        }
    preDelayPos = (w + count) & preDelayMask;

    // Each stage over the whole chunk, stage after stage; the right diffuser
    // stands still in mono, where the lines take the left for the right. In
    // a chunk of a few frames a channel's positions move on in lanes, and
    // where none of its stages reaches its ring's end, the stages run without
    // tests of their own.
    for (int c = 0; c < (stereo ? 2 : 1); ++c)
    {
        if constexpr (fixedCount > 0 && fixedCount <= shortChunkFrames)
        {
            unsigned reachesEnd;
            const IntLanes next = positionsAfter (inApPos[c], inApLen[c], count, reachesEnd);
            if (reachesEnd == 0) [[likely]]
            {
                for (int s = 0; s < 4; ++s)
                    allpassRunShort<fixedCount> (inAp[(size_t) c][(size_t) s].data(), inApPos[c][s], diffuserGain[s], plan.diffused[c]);
                storeLanes (inApPos[c], next);
                continue;
            }
        }
        for (int s = 0; s < 4; ++s)
            inApPos[c][s] = allpassRun<fixedCount> (inAp[(size_t) c][(size_t) s].data(), inApLen[c][s], inApPos[c][s], diffuserGain[s],
                                                    plan.diffused[c], count);
    }
}

template <int fixedCount>
void StereoSpace::feedLines (ChunkPlan& plan, int countGiven, bool stereo) noexcept
{
    const int count = fixedCount > 0 ? fixedCount : countGiven;
    // Damping, frame by frame with the lines in the lanes (as many as a
    // frame's lanes hold): the one-pole step, then the high band kept in
    // part. The groups interleave their recursions.
    using Lanes = FrameLanes;
    constexpr int width = (int) (sizeof (Lanes) / sizeof (float));
    constexpr int groups = numLines / width;
    Lanes state[groups];
    for (int g = 0; g < groups; ++g)
        loadLanes (state[g], &dampState[(size_t) (width * g)]);
    const float coef = dampCoef;
    for (int k = 0; k < count; ++k)
        for (int g = 0; g < groups; ++g)
        {
            Lanes tap;
            loadLanes (tap, &plan.tap[k][width * g]);
            state[g] = state[g] + coef * (tap - state[g]);
            storeLanes (&plan.tap[k][width * g], state[g] + highKeep * (tap - state[g]));
        }
    for (int g = 0; g < groups; ++g)
        storeLanes (&dampState[(size_t) (width * g)], state[g]);
    const int padded = (count + 7) & ~7;
    transposeBlocks (&plan.tap[0][0], numLines, &plan.feedback[0][0], ChunkPlan::maxFrames, padded, numLines);

    // Each line's loop allpass over the chunk's frames. In a chunk of a few
    // frames the positions move on in lanes and every run goes straight: one
    // that reaches its ring's end runs on into the spare slots after it,
    // which take a copy of the ring's first slots before and give it back
    // after. In a longer chunk some ring reaches its end in most chunks.
    if constexpr (fixedCount > 0 && fixedCount <= shortChunkFrames)
    {
        static_assert (fixedCount <= loopApSpare);
        IntLanes next[numLines / 4];
        unsigned reachesEnd = 0;
        for (int g = 0; g < numLines / 4; ++g)
        {
            unsigned four;
            next[g] = positionsAfter (&loopApPos[(size_t) (4 * g)], &loopApLen[(size_t) (4 * g)], count, four);
            reachesEnd |= four << (4 * g);
        }
        // The chunk is no longer than any ring, so the copies do not overlap.
        for (unsigned rest = reachesEnd; rest != 0; rest &= rest - 1)
        {
            const auto i = (size_t) std::countr_zero (rest);
            copyInFrameLanes (loopAp[i].data(), loopAp[i].data() + loopApLen[i], std::integral_constant<int, fixedCount> {});
        }
        forEachIndex<numLines> ([&](auto i) __attribute__ ((always_inline)) {
            allpassRunShort<fixedCount> (loopAp[i].data(), loopApPos[i], loopApGain, plan.feedback[i]);
        });
        for (unsigned rest = reachesEnd; rest != 0; rest &= rest - 1)
        {
            const auto i = (size_t) std::countr_zero (rest);
            copyInFrameLanes (loopAp[i].data() + loopApLen[i], loopAp[i].data(), std::integral_constant<int, fixedCount> {});
        }
        for (int g = 0; g < numLines / 4; ++g)
            storeLanes (&loopApPos[(size_t) (4 * g)], next[g]);
    }
    else
        for (int i = 0; i < numLines; ++i)
            loopApPos[(size_t) i] = allpassRun<fixedCount> (loopAp[(size_t) i].data(), loopApLen[(size_t) i], loopApPos[(size_t) i],
                                                            loopApGain, plan.feedback[i], count);

    // The loop gains, then the feedback matrix as in feedbackMatrix, every
    // frame of the chunk at once: butterflies of stride 1 and 2 within each
    // four lines, then of stride 4 and 8 across them (the scale follows with
    // the writes).
    for (int q = 0; q < numLines; q += 4)
    {
        float* row[4] = { plan.feedback[q], plan.feedback[q + 1], plan.feedback[q + 2], plan.feedback[q + 3] };
        butterfliesOfFour<true, fixedCount> (row, &lineGain[(size_t) q], count);
    }
    for (int j = 0; j < 4; ++j)
    {
        float* row[4] = { plan.feedback[j], plan.feedback[j + 4], plan.feedback[j + 8], plan.feedback[j + 12] };
        butterfliesOfFour<false, fixedCount> (row, nullptr, count);
    }

    // Even lines take the left, odd lines the right; each line's writes are
    // contiguous but where its ring wraps. Every line writes from the same
    // frame on, within its own length.
    const std::uint32_t written = framesWritten;
    framesWritten = written + (std::uint32_t) count;
    // The slots prefetchChunks longest chunks ahead of this chunk's first.
    const std::uint32_t ahead = written + (std::uint32_t) (prefetchChunks * chunkFrames);
    const float* right = plan.diffused[stereo ? 1 : 0];
    auto writeRun = [&](int i, const float* __restrict in, int slot, int frame, auto n) __attribute__ ((always_inline))
    {
        const float* __restrict mixed = plan.feedback[i];
        float* __restrict line = lines[(size_t) i].data();
        const float inject = injection[(size_t) i];
        inFrameLanes (
            n, [&](int k, auto type) __attribute__ ((always_inline)) {
                typename decltype (type)::type m, x;
                loadLanes (m, mixed + frame + k);
                loadLanes (x, in + frame + k);
                storeLanes (line + slot + k, m * 0.25f + inject * x);
            });
    };
    auto writeLine = [&](int i, const float* in) __attribute__ ((always_inline))
    {
        const int mask = lineMask[(size_t) i];
        forEachRun<fixedCount> ((int) (written & (std::uint32_t) mask), mask + 1, count,
                                [&](int slot, int frame, auto n) __attribute__ ((always_inline)) { writeRun (i, in, slot, frame, n); });
        prefetch::ringAhead<true> (lines[(size_t) i].data(), mask, (int) (ahead & (std::uint32_t) mask), count);
    };
    if constexpr (fixedCount > 0 && fixedCount <= shortChunkFrames)
    {
        // The rings are powers of two long, each a multiple of the shortest,
        // so a run that does not reach the shortest ring's end reaches no
        // ring's end: then every line writes one run, and its next writes'
        // slots follow it (past the end, for one chunk in a pass of the
        // ring, a prefetch of the memory after it).
        if ((int) (written & (std::uint32_t) shortestLineMask) + count <= shortestLineMask + 1) [[likely]]
        {
            const int aheadSlots = prefetchChunks * chunkFrames;
            forEachIndex<numLines> ([&](auto i) __attribute__ ((always_inline)) {
                const int slot = plan.writeSlot[i];
                writeRun (i, i % 2 == 0 ? plan.diffused[0] : right, slot, 0, std::integral_constant<int, fixedCount> {});
                prefetch::spanAhead<true> (lines[i].data(), slot + aheadSlots, count);
            });
            return;
        }
    }
    // Otherwise each line's run takes the test.
    for (int i = 0; i < numLines; i += 2)
    {
        writeLine (i, plan.diffused[0]);
        writeLine (i + 1, right);
    }
}

template <int fixedCount>
void StereoSpace::writeOutput (const ChunkPlan& plan, float* left, float* right, int countGiven, bool stereo) noexcept
{
    const int count = fixedCount > 0 ? fixedCount : countGiven;
    // Even lines' taps to the left, odd lines' to the right, summed in the
    // order written, frames in the lanes, each channel's rows as constants
    // (the compiler did not make them so in a loop's second pass). A
    // channel's sums start at slot 8, the DC blocker's last input just before.
    constexpr int first = 8;
    alignas (32) float sum[2][first + ChunkPlan::maxFrames];
    auto sumChannel = [&](auto c) __attribute__ ((always_inline))
    {
        inFrameLanes (
            count, [&](int k, auto type) __attribute__ ((always_inline)) {
                using Lanes = typename decltype (type)::type;
                auto row = [&](const float* from) __attribute__ ((always_inline))
                {
                    Lanes v;
                    loadLanes (v, from + k);
                    return v;
                };
                const auto& t = plan.tapByLine;
                storeLanes (sum[c] + first + k,
                            dryInOutput * row (plan.diffused[c])
                                + tapsInOutput
                                    * (row (t[c]) - row (t[c + 2]) + row (t[c + 4]) - row (t[c + 6]) + row (t[c + 8]) - row (t[c + 10])
                                       + row (t[c + 12]) - row (t[c + 14])));
            });
    };

    // The DC blockers, y = (x − x1) + r·y1 as DcBlocker::process forms it:
    // the differences of the chunk's inputs all at once, in lanes, then the
    // recursion frame by frame, the two channels side by side.
    alignas (32) float difference[2][ChunkPlan::maxFrames];
    auto differences = [&](int c) __attribute__ ((always_inline))
    {
        float* const x = sum[c] + first;
        x[-1] = dcBlock[c].x1;
        inFrameLanes (
            count, [&](int k, auto type) __attribute__ ((always_inline)) {
                typename decltype (type)::type now, before;
                loadLanes (now, x + k);
                loadLanes (before, x + k - 1);
                storeLanes (difference[c] + k, now - before);
            });
        dcBlock[c].x1 = x[count - 1];
    };

    sumChannel (std::integral_constant<int, 0> {});
    differences (0);
    float y0 = dcBlock[0].y1;
    const float r0 = dcBlock[0].r;
    if (stereo)
    {
        sumChannel (std::integral_constant<int, 1> {});
        differences (1);
        float y1 = dcBlock[1].y1;
        const float r1 = dcBlock[1].r;
        for (int k = 0; k < count; ++k)
        {
            y0 = difference[0][k] + r0 * y0;
            y1 = difference[1][k] + r1 * y1;
            left[k] = y0;
            right[k] = y1;
        }
        dcBlock[1].y1 = y1;
    }
    else
        for (int k = 0; k < count; ++k)
        {
            y0 = difference[0][k] + r0 * y0;
            left[k] = y0;
        }
    dcBlock[0].y1 = y0;
}
