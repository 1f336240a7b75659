// The vectorised sinf and tanhf against the C library, on every float they
// claim to cover, not a sample: the chain's output is defined by what the
// library returns, so one differing last bit anywhere would change the sound.
// The correctly rounded tanhf is also proven against the exact tanh (double
// tanh rounded to float, MPFR where that is in doubt), so that it is known
// right on a library that computes another tanhf, such as glibc 2.36.

#include "dsp/ExactMath.h"

#include "TanhfReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using ArrayFunction = void (*) (const float*, float*, int) noexcept;

    struct Form
    {
        const char* name;
        ArrayFunction function;
    };

    struct Mismatch
    {
        std::atomic<long> count { 0 };
        std::atomic<std::uint32_t> first { 0 };
    };

    std::string describe (const char* name, const Mismatch& m)
    {
        char text[160];
        const float x = std::bit_cast<float> (m.first.load());
        std::snprintf (text, sizeof text, "%s differs from the library on %ld floats, first %a (0x%08x)", name,
                       m.count.load(), (double) x, m.first.load());
        return text;
    }

    // Every float whose bits lie in [first, last), `stride` apart, through each
    // form and the library, on all hardware threads. The library is called once
    // per argument however many forms are compared.
    template <typename Library>
    std::vector<std::string> compareRange (std::uint32_t first, std::uint64_t last, std::uint32_t stride,
                                           const std::vector<Form>& forms, Library library)
    {
        constexpr int chunk = 4096;
        std::vector<Mismatch> mismatches (forms.size());
        const std::uint64_t span = (std::uint64_t) chunk * stride;
        const unsigned threads = std::max (1u, std::thread::hardware_concurrency());

        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t)
            workers.emplace_back ([&, t] {
                std::vector<float> x (chunk), expected (chunk), got (chunk);
                for (std::uint64_t start = first + t * span; start < last; start += threads * span)
                {
                    int n = 0;
                    for (std::uint64_t bits = start; bits < last && n < chunk; bits += stride)
                        x[(size_t) n++] = std::bit_cast<float> ((std::uint32_t) bits);
                    for (int i = 0; i < n; ++i)
                        expected[(size_t) i] = library (x[(size_t) i]);
                    for (size_t f = 0; f < forms.size(); ++f)
                    {
                        // A NaN no function returns: a lane a form leaves unwritten shows, not the last form's float.
                        std::fill (got.begin(), got.end(), std::bit_cast<float> (0x7fc0deadu));
                        forms[f].function (x.data(), got.data(), n);
                        for (int i = 0; i < n; ++i)
                            if (std::bit_cast<std::uint32_t> (got[(size_t) i]) != std::bit_cast<std::uint32_t> (expected[(size_t) i]))
                            {
                                if (mismatches[f].count++ == 0)
                                    mismatches[f].first = std::bit_cast<std::uint32_t> (x[(size_t) i]);
                            }
                    }
                }
            });
        for (auto& w : workers)
            w.join();

        std::vector<std::string> failures;
        for (size_t f = 0; f < forms.size(); ++f)
            if (mismatches[f].count > 0)
                failures.push_back (describe (forms[f].name, mismatches[f]));
        return failures;
    }

    bool libraryRequested()
    {
        const char* requested = std::getenv ("MURKMOOR_EXACT_MATH");
        return requested != nullptr && std::string (requested) == "library";
    }

    // The replica of the form of sinf the library chose, which the dispatcher must have picked too.
    std::vector<Form> sinfForms()
    {
        std::vector<Form> forms { { "sinfArray", sinfArray } };
        if (exactmath::sinfKernel() == exactmath::Kernel::avx2)
            forms.push_back ({ "sinfAvx2Fma", exactmath::sinfAvx2Fma });
        else if (exactmath::sinfKernel() == exactmath::Kernel::sse2)
            forms.push_back ({ "sinfSse2", exactmath::sinfSse2 });
        return forms;
    }

    constexpr std::uint32_t bitsOf (float x) { return std::bit_cast<std::uint32_t> (x); }
    constexpr std::uint32_t positiveInfinity = 0x7f800000;

    bool avx2Usable()
    {
#if defined(__x86_64__)
        return __builtin_cpu_supports ("avx2");
#else
        return false;
#endif
    }

    // A replica called on 12 floats at a time: long arrays take steps of two
    // groups, so only this reaches its single-group step on every float (and
    // in 8 lanes the padded copy of a partial group).
    template <ArrayFunction f>
    void inTwelves (const float* x, float* y, int count) noexcept
    {
        for (int i = 0; i < count; i += 12)
            f (x + i, y + i, std::min (12, count - i));
    }

    std::vector<Form> glibc236TanhfForms()
    {
        std::vector<Form> forms { { "tanhfSse2", exactmath::tanhfSse2 },
                                  { "tanhfSse2 in twelves", inTwelves<exactmath::tanhfSse2> } };
        if (avx2Usable())
        {
            forms.push_back ({ "tanhfAvx2", exactmath::tanhfAvx2 });
            forms.push_back ({ "tanhfAvx2 in twelves", inTwelves<exactmath::tanhfAvx2> });
        }
        return forms;
    }

    std::vector<Form> correctlyRoundedTanhfForms()
    {
        std::vector<Form> forms { { "tanhfCorrectlyRoundedSse2", exactmath::tanhfCorrectlyRoundedSse2 },
                                  { "tanhfCorrectlyRoundedSse2 in twelves", inTwelves<exactmath::tanhfCorrectlyRoundedSse2> } };
        if (avx2Usable())
        {
            forms.push_back ({ "tanhfCorrectlyRoundedAvx2", exactmath::tanhfCorrectlyRoundedAvx2 });
            forms.push_back ({ "tanhfCorrectlyRoundedAvx2 in twelves", inTwelves<exactmath::tanhfCorrectlyRoundedAvx2> });
        }
        return forms;
    }

    // Which of the two tanhf's this library computes, told by the arguments
    // where they differ: glibc 2.36's (each replica is proven below, the
    // correctly rounded one by itself) or the correctly rounded one.
    exactmath::TanhfAlgorithm libraryTanhfAlgorithm()
    {
        const float* args = nullptr;
        const int n = exactmath::tanhfDistinguishingArguments (&args);
        bool glibc236 = n > 0, correctlyRounded = n > 0;
        for (int i = 0; i < n; ++i)
        {
            float x[8], replica[8];
            std::fill (std::begin (x), std::end (x), args[i]);
            exactmath::tanhfSse2 (x, replica, 8);
            const std::uint32_t library = bitsOf (::tanhf (args[i]));
            glibc236 &= library == bitsOf (replica[0]);
            correctlyRounded &= library == bitsOf (tanhfreference::correctlyRoundedTanhf (args[i]));
        }
        return glibc236        ? exactmath::TanhfAlgorithm::glibc236
            : correctlyRounded ? exactmath::TanhfAlgorithm::correctlyRounded
                               : exactmath::TanhfAlgorithm::library;
    }

    // Every float from +0 to the saturation, then every 4099th up to infinity, and infinity.
    template <typename Reference>
    void proveTanhf (const std::vector<Form>& forms, Reference reference)
    {
        const std::uint32_t saturation = bitsOf (exactmath::tanhfSaturation());
        for (const auto& f : compareRange (0, saturation + 1, 1, forms, reference))
            ADD_FAILURE() << f;
        for (const auto& f : compareRange (saturation, positiveInfinity + 1ull, 4099, forms, reference))
            ADD_FAILURE() << f;
        for (const auto& f : compareRange (positiveInfinity, positiveInfinity + 1ull, 1, forms, reference))
            ADD_FAILURE() << f;
    }
}

TEST (ExactMath, SinfEqualsTheLibraryOnEveryFloatFromZeroTo120)
{
    const auto failures = compareRange (0, bitsOf (exactmath::sinfProvenLimit), 1, sinfForms(),
                                        [] (float x) { return ::sinf (x); });
    for (const auto& f : failures)
        ADD_FAILURE() << f;
}

TEST (ExactMath, SinfPassesEveryOtherArgumentToTheLibrary)
{
    // Negative floats, the rest of the positive ones, infinities and NaNs: a
    // spread of each (every 61st float), which exercises the fallback lanes
    // mixed with covered ones in the same group of four.
    const ArrayFunction f = sinfArray;
    const auto library = [] (float x) { return ::sinf (x); };
    for (const auto& failure : compareRange (bitsOf (exactmath::sinfProvenLimit), 0x100000000ull, 61, { { "sinfArray", f } }, library))
        ADD_FAILURE() << failure;

    // Lengths that leave a partial last group, in place.
    for (int count : { 0, 1, 2, 3, 5, 7 })
    {
        float x[8] = { 0.5f, -1.0f, 200.0f, 3.0f, std::numeric_limits<float>::quiet_NaN(), 6.2831855f, -0.0f, 119.99999f };
        float expected[8];
        for (int i = 0; i < 8; ++i)
            expected[i] = i < count ? ::sinf (x[i]) : x[i];
        sinfArray (x, x, count);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ (bitsOf (x[i]), bitsOf (expected[i])) << "count " << count << " element " << i;
    }
}

TEST (ExactMath, SinfFollowsTheFormTheLibraryChose)
{
    if (libraryRequested())
        GTEST_SKIP() << "MURKMOOR_EXACT_MATH=library";
#if ! defined(__x86_64__) || ! defined(__GLIBC__)
    GTEST_SKIP() << "the replicas are of glibc on x86-64";
#else
    // The library's two forms differ on these arguments, so they show which one it runs.
    const float* args = nullptr;
    const int n = exactmath::sinfDistinguishingArguments (&args);
    ASSERT_GT (n, 0);

    const auto equalsLibrary = [&] (ArrayFunction f) {
        for (int i = 0; i < n; ++i)
        {
            float y = 0.0f;
            f (args + i, &y, 1);
            if (bitsOf (y) != bitsOf (::sinf (args[i])))
                return false;
        }
        return true;
    };
    const bool sse2 = equalsLibrary (exactmath::sinfSse2);
    const bool fma = exactmath::cpuHasAvx2Fma() && equalsLibrary (exactmath::sinfAvx2Fma);
    ASSERT_NE (sse2, fma) << "exactly one replica equals the library on the arguments where its forms differ";
    // MURKMOOR_EXACT_MATH=sse2 leaves a library in its FMA form with its own sinf.
    const char* requested = std::getenv ("MURKMOOR_EXACT_MATH");
    const bool capped = requested != nullptr && std::string (requested) == "sse2";
    EXPECT_EQ (exactmath::sinfKernel(), fma ? (capped ? exactmath::Kernel::library : exactmath::Kernel::avx2) : exactmath::Kernel::sse2);
#endif
}

TEST (ExactMath, TanhfArrayEqualsTheLibraryOnEveryFloatUpToItsSaturation)
{
    // tanhfArray, and both widths of the replica of the tanhf this library
    // computes: each must return the library's floats.
    std::vector<Form> forms { { "tanhfArray", tanhfArray } };
    const auto algorithm = libraryTanhfAlgorithm();
    if (algorithm != exactmath::TanhfAlgorithm::library)
        for (const auto& f : algorithm == exactmath::TanhfAlgorithm::glibc236 ? glibc236TanhfForms() : correctlyRoundedTanhfForms())
            forms.push_back (f);
    proveTanhf (forms, [] (float x) { return ::tanhf (x); });
}

TEST (ExactMath, CorrectlyRoundedTanhfIsExactOnEveryFloatUpToItsSaturation)
{
    // Against the exact tanh rounded to nearest, whatever the library: the
    // replica needs no library to be right. The saturation is the same float.
    const auto reference = [] (float x) { return tanhfreference::correctlyRoundedTanhf (x); };
    EXPECT_EQ (reference (exactmath::tanhfSaturation()), 1.0f);
    EXPECT_LT (reference (std::nextafter (exactmath::tanhfSaturation(), 0.0f)), 1.0f);
    proveTanhf (correctlyRoundedTanhfForms(), reference);
}

TEST (ExactMath, TanhfPassesNegativeAndNanArgumentsToTheLibrary)
{
    std::vector<Form> forms { { "tanhfArray", tanhfArray } };
    for (const auto& list : { glibc236TanhfForms(), correctlyRoundedTanhfForms() })
        forms.insert (forms.end(), list.begin(), list.end());
    const auto library = [] (float x) { return ::tanhf (x); };
    for (const auto& f : compareRange (positiveInfinity + 1, 0x100000000ull, 997, forms, library))
        ADD_FAILURE() << f;
}

TEST (ExactMath, TanhfArrayGivesTheLibrarysFloatsAtAnyLengthInPlace)
{
    // Partial last groups of 4 and 8 lanes, groups with a negative or NaN
    // lane, and a hard argument (its tanh lies 5 units from a midpoint).
    const float source[] = { 0.5f, 0x1.86fbc4p-10f, 3.0f, 1.0e-30f, 0x1p-7f, 9.5f, 0.0f, 2.0f,
                             0.25f, -1.5f, 0x1.000012p+0f, 7.0f, std::numeric_limits<float>::quiet_NaN(),
                             0x1.dc0accp-2f, 1.0e-3f, 8.0f, 0.75f };
    constexpr int size = (int) (sizeof source / sizeof source[0]);
    for (int count : { 0, 1, 2, 3, 5, 7, 8, 9, 12, 15, 17 })
    {
        float x[size];
        std::copy (std::begin (source), std::end (source), x);
        tanhfArray (x, x, count);
        for (int i = 0; i < size; ++i)
        {
            const float expected = i < count ? ::tanhf (source[i]) : source[i];
            EXPECT_EQ (bitsOf (x[i]), bitsOf (expected)) << "count " << count << " element " << i;
        }
    }
}

TEST (ExactMath, TanhfReplicasComputeShortCountsThemselves)
{
    // A replica that handed counts below a full group to the library would
    // pass a load-time check made one argument at a time on any library. On
    // the arguments where the two tanhf's differ, one of the two families
    // differs from whatever library this is, so a fallback shows.
    const float* args = nullptr;
    const int n = exactmath::tanhfDistinguishingArguments (&args);
    std::vector<Form> forms = glibc236TanhfForms();
    for (const auto& f : correctlyRoundedTanhfForms())
        forms.push_back (f);
    for (const auto& form : forms)
        for (int a = 0; a < n; ++a)
        {
            float x[8], full[8];
            std::fill (std::begin (x), std::end (x), args[a]);
            form.function (x, full, 8);
            for (int count = 1; count < 8; ++count)
            {
                float y[8] = {};
                form.function (x, y, count);
                EXPECT_EQ (bitsOf (y[count - 1]), bitsOf (full[0])) << form.name << " count " << count << " at " << args[a];
            }
        }
}

TEST (ExactMath, FormsInUseFollowTheLibraryAndTheSwitch)
{
    // Guards against a dispatcher that silently falls back to the library
    // everywhere (which would pass every test above and lose the speed), and
    // against one that takes a replica of another library's tanhf.
    using exactmath::Kernel;
    using exactmath::TanhfAlgorithm;
    const char* requested = std::getenv ("MURKMOOR_EXACT_MATH");
    const std::string request = requested != nullptr ? requested : "";
    if (request == "library")
    {
        EXPECT_EQ (exactmath::sinfKernel(), Kernel::library);
        EXPECT_EQ (exactmath::tanhfKernel(), Kernel::library);
        EXPECT_EQ (exactmath::tanhfAlgorithm(), TanhfAlgorithm::library);
        return;
    }
#if defined(__x86_64__) && defined(__GLIBC__)
    const bool capped = request == "sse2";
    const auto expected = libraryTanhfAlgorithm();
    EXPECT_EQ (exactmath::tanhfAlgorithm(), expected) << "this library's tanhf is " << exactmath::algorithmName (expected);
    const Kernel lanes = avx2Usable() && ! capped ? Kernel::avx2 : Kernel::sse2;
    EXPECT_EQ (exactmath::tanhfKernel(), expected == TanhfAlgorithm::library ? Kernel::library : lanes);

    // glibc 2.36 and 2.41 have the same sinf; the capped run may keep the
    // library's FMA form, which has no SSE2 replica (SinfFollowsTheFormTheLibraryChose says which).
    if (capped)
        EXPECT_NE (exactmath::sinfKernel(), Kernel::avx2);
    else
        EXPECT_NE (exactmath::sinfKernel(), Kernel::library);
#else
    GTEST_SKIP() << "the replicas are of glibc on x86-64";
#endif
}
