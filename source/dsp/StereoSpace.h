#pragma once

#include "Primitives.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// A run of floats inside a larger allocation, read and written as a
// std::vector<float> of its own would be.
struct FloatRun
{
    float* first = nullptr;
    std::size_t count = 0;

    float* data() const noexcept { return first; }
    std::size_t size() const noexcept { return count; }
    float* begin() const noexcept { return first; }
    float* end() const noexcept { return first + count; }
    float& operator[] (std::size_t i) const noexcept { return first[i]; }
    friend bool operator== (const FloatRun& a, const FloatRun& b) noexcept
    {
        return std::equal (a.begin(), a.end(), b.begin(), b.end());
    }
};

// Last sound-shaping stage: a diffuse stereo room. A 10 ms pre-delay and a
// four-stage allpass diffuser per channel feed a network of 16 modulated,
// damped delay lines, each with an allpass in its loop, coupled by a
// Hadamard matrix. Even lines take and give the left channel, odd lines the
// right. The frame that comes back is fully wet.
class StereoSpace
{
public:
    static constexpr int numLines = 16;

    // The buffers point into the instance's own arena: a copy would share
    // it, a move keeps it.
    StereoSpace() = default;
    StereoSpace (const StereoSpace&) = delete;
    StereoSpace& operator= (const StereoSpace&) = delete;
    StereoSpace (StereoSpace&&) noexcept = default;
    StereoSpace& operator= (StereoSpace&&) noexcept = default;

    // Samples at 44.1 kHz; all primes, so that no two lines share a resonance.
    static constexpr std::array<int, numLines> baseLength { 661, 691, 719, 751, 787, 821, 853, 883,
                                                            919, 953, 991, 1021, 1061, 1091, 1129, 1163 };
    static constexpr std::array<int, numLines> loopApBase { 181, 197, 211, 227, 241, 257, 271, 283,
                                                            307, 317, 331, 347, 359, 373, 389, 401 };
    // Milliseconds: left diffuser stages 0-3, then right.
    static constexpr std::array<float, 8> allpassMs { 4.77f, 3.6f, 8.73f, 6.31f, 5.11f, 3.94f, 9.36f, 5.71f };
    static constexpr std::array<float, numLines> lfoRate { 0.51f, 0.64f, 0.73f, 0.86f, 0.97f, 1.09f, 1.18f, 1.31f,
                                                           1.43f, 1.56f, 1.67f, 1.79f, 1.91f, 2.04f, 2.17f, 2.29f };
    static constexpr std::array<float, numLines> injectSign { 1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, 1.0f, -1.0f,
                                                              1.0f, -1.0f, 1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f };

    void prepare (double newSampleRate);
    void setDamping (float age) noexcept;
    void processFrame (float* frame, int numChannels) noexcept;
    // processFrame on numFrames successive frames of channels[0][i] and, with
    // two channels or more, channels[1][i]. Below two channels, including
    // none, the space runs in mono on channels[0]; without it, not at all.
    void process (float* const* channels, int numChannels, int numFrames) noexcept;

    // The feedback matrix: 0.25 × the 16-point Sylvester–Hadamard matrix, applied
    // in place as a fast Walsh–Hadamard transform (orthonormal, so the loop
    // gains alone set the decay).
    static void feedbackMatrix (std::array<float, numLines>& v) noexcept;

private:
    template <typename>
    friend struct StereoSpaceView; // the tests' and benchmarks' view of the state

    double sampleRate = 44100.0;
    // Every buffer below lies in this one allocation, in the order a frame
    // visits them, each from a cache line of its own: with many instances
    // running, a block then finds its delay memory in one place.
    std::vector<float> arena;
    std::array<FloatRun, numLines> lines;
    std::array<int, numLines> lineDelay {};
    std::array<int, numLines> lineSize {};
    std::array<int, numLines> lineMask {};
    int shortestLineMask = 0;
    // The frames every line has taken since preparation, modulo 2^32: a
    // line's write position is this within its length, a power of two.
    std::uint32_t framesWritten = 0;
    std::array<float, numLines> lineGain {};
    std::array<float, numLines> lfoPhase {};
    // The lines' damping, a one-pole low-pass each: the states side by side
    // for the lanes, and the coefficient they share.
    std::array<float, numLines> dampState {};
    float dampCoef = 0.5f;
    // Chunks of up to this many frames take the short paths (planChunk, diffuseInput, feedLines).
    static constexpr int shortChunkFrames = 16;
    // Each loop allpass's ring is followed by room for a short chunk's
    // slots (see feedLines): a run that reaches the ring's end runs on there.
    static constexpr int loopApSpare = shortChunkFrames;
    std::array<FloatRun, numLines> loopAp;
    std::array<int, numLines> loopApLen {};
    std::array<int, numLines> loopApPos {};
    std::array<std::array<FloatRun, 4>, 2> inAp;
    int inApLen[2][4] = {};
    int inApPos[2][4] = {};
    DcBlocker dcBlock[2];
    std::array<FloatRun, 2> preDelay;
    int preDelaySamples = 1;
    int preDelaySize = 8;
    int preDelayMask = 7;
    int preDelayPos = 0;
    float highKeep = 0.72f;

    // What setDamping derives from a clamped age at a rate, kept for the
    // next call with the same two.
    struct DampingSettings
    {
        std::uint32_t ageBits = 0;
        std::uint64_t rateBits = 0;
        bool valid = false;
        float coef = 0.5f, highKeep = 0.72f;
    };
    DampingSettings lastDamping;

    // Per-frame constants, formed as processFrame would form them.
    std::array<float, numLines> lfoIncrement {}; // lfoRate × 2π / rate
    std::array<float, numLines> injection {};    // 0.4 × injectSign
    float modulationDepth = 20.0f;               // rate / 44100 × 20

private:
    // The frames of left[i] and right[i] (right untouched, and possibly null, in mono).
    void processPair (float* left, float* right, int numFrames, int numChannels) noexcept;

    // A chunk of frames in phases. Every delay is longer than the chunk, so
    // each buffer's reads in a chunk meet only samples from before it: the
    // modulated reads of all lines, the pre-delay and each diffuser stage,
    // and each line's loop allpass run over the chunk's frames at once. Only
    // the damping and the output's DC blockers step frame by frame.
    struct ChunkPlan
    {
        static constexpr int maxFrames = 64;
        alignas (32) float sine[maxFrames][numLines]; // each line's modulator phase, then its sine
        alignas (32) float tap[maxFrames][numLines];  // each line's cubic read, then damped
        // The same sines and reads a line at a time, frames in the lanes.
        alignas (32) float sineByLine[numLines][maxFrames];
        alignas (32) float tapByLine[numLines][maxFrames];
        // What each line sends on: damped, through its loop allpass, then mixed by the matrix.
        alignas (32) float feedback[numLines][maxFrames];
        alignas (32) float diffused[2][maxFrames]; // the input after pre-delay and diffuser, left and right
        alignas (16) int writeSlot[numLines];      // each line's slot for a short chunk's first frame
    };

    // Frames a chunk may hold: no more than the shortest delay, less the
    // cubic's reach, nor than the pre-delay, the shortest diffuser stage or
    // loop allpass at the rate prepared, so that no read in a chunk reaches
    // a sample the chunk itself writes.
    int chunkFrames = ChunkPlan::maxFrames;

    // Places every buffer in the arena, silent, once their lengths are set.
    void layOutArena();
    // One chunk through every phase. With fixedCount above 0 the chunk holds
    // exactly that many frames, known to the compiler, so that the phases'
    // small loops run without runtime trip counts; 0 takes count as given.
    template <int fixedCount>
    void processChunk (ChunkPlan& plan, float* left, float* right, int count, bool stereo) noexcept;
    // The chunk's modulated reads of every line, in plan.tap and plan.tapByLine.
    template <int fixedCount>
    void planChunk (ChunkPlan& plan, int count) noexcept;
    // Line i's cubic reads over the chunk's count frames, run on to padded (a
    // multiple of 8), into plan.tapByLine[i], as many frames at once as Floats has lanes;
    // what the next chunk's window adds is prefetched, windowAhead slots on from this one's.
    template <typename Floats, typename Ints>
    void readLine (ChunkPlan& plan, int i, int count, int padded, int windowAhead) const noexcept;
    // The pre-delay and the diffusers over the chunk, into plan.diffused.
    template <int fixedCount>
    void diffuseInput (ChunkPlan& plan, const float* left, const float* right, int count, bool stereo) noexcept;
    // Damping, loop allpasses, matrix and the lines' writes.
    template <int fixedCount>
    void feedLines (ChunkPlan& plan, int count, bool stereo) noexcept;
    // The chunk's output frames into left and, in stereo, right.
    template <int fixedCount>
    void writeOutput (const ChunkPlan& plan, float* left, float* right, int count, bool stereo) noexcept;
};
