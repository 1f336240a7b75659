// The audio thread must not allocate, free or lock. These tests count every
// such call the processor makes while it is inside processBlock or
// processBlockBypassed, across the whole sweep of layouts, rates, block sizes,
// knob moves and tempo changes, and require none.

#include "AllocationCounter.h"
#include "PluginProcessor.h"
#include "RealtimeSweep.h"

#include <gtest/gtest.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace
{
    // Keeps the compiler from removing an allocation whose result is unused.
    template <typename T>
    void keep (T* p)
    {
        // The empty assembly takes the pointer as an input and claims to touch memory, so the
        // optimiser has to produce the pointer and whatever was stored behind it. Compilers may
        // drop a matched new and delete, or malloc and free, whose memory nobody looks at, and
        // such an event would then count as zero.
        asm volatile(""
                     :
                     : "r"(p)
                     : "memory");
    }

    struct CountedEvent
    {
        const char* name;
        std::function<void()> action;
        // Minimums, not exact counts, in the order allocations, deallocations, locks, futex calls.
        // A library call may do more than the entry names without failing the test.
        rtcheck::Counts atLeast;
    };
}

// A counter that counts nothing would pass every test below: prove it counts.
TEST (AllocationCounter, CountsWhatHappensInsideTheScope)
{
    // The three locks live outside the events and are captured by reference, so that constructing
    // them is not part of what an event counts.
    std::mutex mutex;
    std::shared_mutex sharedMutex;
    juce::CriticalSection criticalSection;

    // Two entries need their numbers explained. realloc of a null pointer acts as malloc and the
    // growth to 4096 bytes is a second request, hence 2 allocations against the 1 free at the end.
    // The shared mutex is locked once shared and once exclusively, hence 2 locks. A try_lock has
    // to count too, although it does not block.
    const CountedEvent events[] = {
        { "malloc", [] { auto* p = std::malloc (16); keep (p); std::free (p); }, { 1, 1, 0, 0 } },
        { "calloc", [] { auto* p = std::calloc (4, 4); keep (p); std::free (p); }, { 1, 1, 0, 0 } },
        { "realloc", [] { auto* p = std::realloc (nullptr, 8); keep (p); p = std::realloc (p, 4096); keep (p); std::free (p); }, { 2, 1, 0, 0 } },
        { "posix_memalign", [] { void* p = nullptr; if (posix_memalign (&p, 64, 100) == 0) { keep (p); std::free (p); } }, { 1, 1, 0, 0 } },
        { "aligned_alloc", [] { auto* p = std::aligned_alloc (64, 128); keep (p); std::free (p); }, { 1, 1, 0, 0 } },
        { "new and delete", [] { auto* p = new int (3); keep (p); delete p; }, { 1, 1, 0, 0 } },
        { "new[] and delete[]", [] { auto* p = new float[64]; keep (p); delete[] p; }, { 1, 1, 0, 0 } },
        { "nothrow new", [] { auto* p = new (std::nothrow) double (1.0); keep (p); delete p; }, { 1, 1, 0, 0 } },
        { "aligned new", [] { struct alignas (128) Wide { float x[32]; }; auto* p = new Wide; keep (p); delete p; }, { 1, 1, 0, 0 } },
        { "std::vector growth", [] { std::vector<int> v; v.push_back (1); keep (v.data()); }, { 1, 1, 0, 0 } },
        { "juce::String", [] { juce::String s ("a string too long for any small-string buffer"); keep (s.getCharPointer().getAddress()); }, { 1, 1, 0, 0 } },
        { "std::mutex", [&] { mutex.lock(); mutex.unlock(); }, { 0, 0, 1, 0 } },
        { "std::mutex::try_lock", [&] { if (mutex.try_lock()) mutex.unlock(); }, { 0, 0, 1, 0 } },
        { "std::shared_mutex", [&] { sharedMutex.lock_shared(); sharedMutex.unlock_shared(); sharedMutex.lock(); sharedMutex.unlock(); }, { 0, 0, 2, 0 } },
        { "juce::CriticalSection", [&] { const juce::ScopedLock sl (criticalSection); }, { 0, 0, 1, 0 } },
    };

    for (const auto& e : events)
    {
        rtcheck::Counts counted;
        {
            // The scope encloses nothing but the action and the copying of its counts. The
            // assertions below may build strings when they fail, so they run on the copy after the
            // scope has closed.
            rtcheck::CountingScope scope;
            e.action();
            counted = scope.counts();
        }
        EXPECT_GE (counted.allocations, e.atLeast.allocations) << e.name << ": " << rtcheck::summary (counted);
        EXPECT_GE (counted.deallocations, e.atLeast.deallocations) << e.name << ": " << rtcheck::summary (counted);
        EXPECT_GE (counted.locks, e.atLeast.locks) << e.name << ": " << rtcheck::summary (counted);
        EXPECT_GE (counted.futexCalls, e.atLeast.futexCalls) << e.name << ": " << rtcheck::summary (counted);
        // Catches an entry whose minimums are all zero, which the four comparisons above would let
        // through even if nothing had been counted.
        EXPECT_FALSE (counted.isZero()) << e.name;
    }
}

// The memory benchmarks read the bytes the allocations asked for.
TEST (AllocationCounter, CountsTheBytesAskedFor)
{
    struct Case
    {
        const char* name;
        std::function<void()> action;
        long long bytes;
    };
    // These byte totals are exact. calloc asks for 4 * 6 = 24; realloc adds the full new size to
    // the first one, 8 + 4096 = 4104, not the difference; 64 floats of 4 bytes make 256; Wide is
    // 32 floats, 128 bytes, which its alignment of 128 does not pad.
    const Case cases[] = {
        { "malloc", [] { auto* p = std::malloc (16); keep (p); std::free (p); }, 16 },
        { "calloc", [] { auto* p = std::calloc (4, 6); keep (p); std::free (p); }, 24 },
        { "realloc", [] { auto* p = std::realloc (nullptr, 8); keep (p); p = std::realloc (p, 4096); keep (p); std::free (p); }, 4104 },
        { "new[]", [] { auto* p = new float[64]; keep (p); delete[] p; }, 256 },
        { "aligned new", [] { struct alignas (128) Wide { float x[32]; }; auto* p = new Wide; keep (p); delete p; }, 128 },
        { "a lock", [] { std::mutex m; m.lock(); m.unlock(); }, 0 },
    };

    for (const auto& c : cases)
    {
        rtcheck::CountingScope scope;
        c.action();
        EXPECT_EQ (scope.bytesAllocated(), c.bytes) << c.name;
    }
}

TEST (AllocationCounter, CountsFutexCalls)
{
    // A wait on a word that no longer holds the expected value returns at once.
    int word = 0;
    rtcheck::Counts direct;
    {
        rtcheck::CountingScope scope;
        // The word holds 0 and the call expects 1. Its result is ignored, because the call has to
        // be counted whether or not it puts the thread to sleep.
        syscall (SYS_futex, &word, FUTEX_WAIT_PRIVATE, 1, nullptr, nullptr, 0);
        direct = scope.counts();
    }
    EXPECT_EQ (direct.futexCalls, 1) << rtcheck::summary (direct);

    // std::atomic::wait spins a little before it sleeps on a futex; give the
    // waker time enough that this thread does sleep (longer on a busy machine).
    rtcheck::Counts waited;
    // Stops at the first attempt that counted a futex call. The waker's delay doubles from 20 to
    // 320 ms, so even five attempts sleep for no more than 620 ms in all.
    for (int attempt = 0; attempt < 5 && waited.futexCalls == 0; ++attempt)
    {
        std::atomic<int> flag { 0 };
        std::thread waker;
        {
            rtcheck::CountingScope scope;
            waker = std::thread ([&flag, attempt] {
                std::this_thread::sleep_for (std::chrono::milliseconds (20 << attempt));
                // The store has to come before the notification: a waiter woken while the flag is
                // still 0 would go back to sleep, with no further wake-up to come.
                flag.store (1);
                flag.notify_all();
            });
            flag.wait (0);
            waited = scope.counts();
        }
        // Joining here, before the iteration ends, keeps the flag alive for as long as the waker
        // may use it.
        waker.join();
    }
    EXPECT_GE (waited.futexCalls, 1) << rtcheck::summary (waited);
}

TEST (AllocationCounter, CountsOnlyInsideTheScopeAndOnlyOnItsThread)
{
    auto allocateAndLock = [] {
        static std::mutex mutex;
        const std::lock_guard<std::mutex> lock (mutex);
        auto* p = new int (1);
        keep (p);
        delete p;
    };

    rtcheck::Counts before;
    {
        rtcheck::CountingScope scope;
        before = scope.counts();
    }
    allocateAndLock(); // outside any scope
    {
        rtcheck::CountingScope scope;
        std::thread other;
        other = std::thread (allocateAndLock); // the thread's own events are not ours
        // Starting a std::thread allocates on the calling thread, so the baseline is taken after
        // the start. Locks and futex calls are not compared, since join may itself have to wait.
        const auto afterStart = scope.counts();
        other.join();
        const auto afterJoin = scope.counts();
        EXPECT_EQ (afterJoin.allocations, afterStart.allocations) << rtcheck::summary (afterJoin);
        EXPECT_EQ (afterJoin.deallocations, afterStart.deallocations) << rtcheck::summary (afterJoin);
    }
    EXPECT_TRUE (before.isZero()) << rtcheck::summary (before);

    // Nested scopes both see what happens inside the inner one.
    rtcheck::CountingScope outer;
    {
        // The outer scope stays open across the inner one, and closing the inner one must not
        // reset it. Both expect exactly 1, so anything added here that allocates on this thread
        // changes the result.
        rtcheck::CountingScope inner;
        allocateAndLock();
        EXPECT_EQ (inner.counts().allocations, 1);
        EXPECT_EQ (inner.counts().locks, 1);
    }
    EXPECT_EQ (outer.counts().allocations, 1);
}

namespace
{
    struct SweepResult
    {
        rtcheck::Counts total;
        std::vector<std::string> violations; // the first few blocks that counted anything
        // blocks includes the bypassed ones; the number that went through processBlock is the
        // difference of the two.
        int blocks = 0, bypassedBlocks = 0;
    };

    // The sweep counts only the calls into the processor: moving the knobs and
    // building each block happen outside, as a host's other threads would do them.
    template <typename Processor>
    SweepResult countedSweep()
    {
        // Owns the processors that the create hook makes, and the hook keeps a reference to this
        // vector. It therefore has to outlive runSweep, and the processors are destroyed on
        // return, outside any counting scope.
        std::vector<std::unique_ptr<Processor>> processors;
        SweepResult result;

        auto hooks = realtime_sweep::processorHooks (processors);
        hooks.run = [&] (juce::AudioProcessor& p, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi,
                         const realtime_sweep::Where& where) {
            rtcheck::Counts counted;
            {
                // Counting starts right before the call into the processor and is read right after
                // it. Describing a violation allocates strings, so that has to stay below this
                // block.
                rtcheck::CountingScope scope;
                if (where.block->bypassed)
                    p.processBlockBypassed (buffer, midi);
                else
                    p.processBlock (buffer, midi);
                counted = scope.counts();
            }
            result.total += counted;
            result.bypassedBlocks += where.block->bypassed ? 1 : 0;
            ++result.blocks;
            // Blocks after the twentieth offender are no longer described, but they still add to
            // the total.
            if (! counted.isZero() && result.violations.size() < 20)
                result.violations.push_back (where.describe() + ": " + rtcheck::summary (counted) + ", the last in "
                                             + rtcheck::CountingScope::lastEvent());
        };
        // Runs after each block's counts have been taken. A block of 0 samples has nothing to
        // search, so it gives -1 and passes.
        hooks.check = [] (const juce::AudioBuffer<float>& buffer, const realtime_sweep::Where& where) {
            int channel = 0;
            const int i = realtime_sweep::firstNonFinite (buffer, &channel);
            EXPECT_EQ (i, -1) << where.describe() << ", channel " << channel;
        };

        realtime_sweep::runSweep (hooks);
        return result;
    }

    // Allocates in every processBlock and locks in every processBlockBypassed,
    // and does nothing else.
    struct MisbehavingProcessor : MurkmoorAudioProcessor
    {
        using MurkmoorAudioProcessor::processBlock;
        using MurkmoorAudioProcessor::processBlockBypassed;

        void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
        {
            // The extra element makes a block of 0 samples allocate as well. An empty vector would
            // not, and the exact count expected from this processor would fall short.
            std::vector<float> scratch ((size_t) buffer.getNumSamples() + 1);
            keep (scratch.data());
        }

        void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override
        {
            const juce::ScopedLock sl (lock);
        }

        juce::CriticalSection lock;
    };
}

TEST (RealtimeSafety, TheSweepCountsEveryBlockCallAndNothingElse)
{
    const auto result = countedSweep<MisbehavingProcessor>();
    const int processed = result.blocks - result.bypassedBlocks;
    // The sweep makes 3 * 11 * 10 = 330 calls. The bypass pattern has 4 of 10 entries set and each
    // preparation goes through it once, so 33 * 4 = 132 are bypassed and 198 processed: { 198,
    // 198, 132, 0 }. Nobody else takes the lock, so no futex call is expected.
    EXPECT_EQ (result.total, (rtcheck::Counts { processed, processed, result.bypassedBlocks, 0 })) << rtcheck::summary (result.total);
}

TEST (RealtimeSafety, ProcessBlockNeitherAllocatesNorLocksAnywhereInTheSweep)
{
    const auto result = countedSweep<MurkmoorAudioProcessor>();

    std::string list;
    for (const auto& v : result.violations)
        list += "\n  " + v;
    EXPECT_TRUE (result.total.isZero()) << rtcheck::summary (result.total) << " in " << result.blocks << " blocks:" << list;
    EXPECT_GT (result.bypassedBlocks, 0);
    // 3 layouts, 11 rates and 10 blocks make 330. Without this check a sweep that stopped early or
    // skipped a layout would also report zero events.
    EXPECT_EQ (result.blocks, 3 * (int) std::size (realtime_sweep::sampleRates) * realtime_sweep::blocksPerPreparation);
}
