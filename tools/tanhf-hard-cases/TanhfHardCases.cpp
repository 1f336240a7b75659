// Finds, for the correctly rounded tanhf in source/dsp/ExactMath.cpp, every
// argument in [2^-12, saturation) whose tanh lies within `margin` units (see
// TanhfReference.h) of a midpoint between floats, with its correctly rounded
// result, and prints them as the table that file holds. Also prints the
// saturation (the first float whose tanh rounds to 1), checks that below
// 2^-12 the result is the argument itself, and lists, one per binade, the
// first arguments where this C library's tanhf is not correctly rounded (the
// candidates for the load-time check). Every float of [0, 10] is examined:
// in long double first (tanhl is far more accurate than a unit), exactly
// with MPFR where that leaves less than a unit of doubt.
//
//   murkmoor-tanhf-hard-cases [margin]      (default 64)

#include "TanhfReference.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
    struct HardCase
    {
        std::uint32_t x, y;
        double units;
    };
}

int main (int argc, char** argv)
{
    const double margin = argc > 1 ? std::atof (argv[1]) : 64.0;
    const std::uint32_t tinyBits = std::bit_cast<std::uint32_t> (0x1p-12f);
    const std::uint32_t lastBits = std::bit_cast<std::uint32_t> (10.0f);

    std::mutex lock;
    std::vector<HardCase> hard;
    std::map<int, std::uint32_t> firstLibraryDifference; // binade → argument
    long libraryDifferences = 0, tinyFailures = 0;
    std::uint32_t lastBelowOne = 0;

    const unsigned threads = std::max (1u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back ([&, t] {
            std::vector<HardCase> found;
            std::map<int, std::uint32_t> differences;
            long count = 0, tiny = 0;
            std::uint32_t belowOne = 0;
            for (std::uint64_t bits = t; bits <= lastBits; bits += threads)
            {
                const float x = std::bit_cast<float> ((std::uint32_t) bits);
                const long double precise = tanhl ((long double) x);
                float y = (float) precise;
                if (x >= 0x1p-126f && tanhfreference::unitsFromMidpoint (precise) < margin + 1.0)
                {
                    y = tanhfreference::tanhfByMpfr (x);
                    const double units = tanhfreference::exactUnitsFromMidpoint (x);
                    if (units < margin && bits >= tinyBits && y < 1.0f)
                        found.push_back ({ (std::uint32_t) bits, std::bit_cast<std::uint32_t> (y), units });
                }
                if (bits < tinyBits && y != x)
                    ++tiny;
                if (y < 1.0f)
                    belowOne = std::max (belowOne, (std::uint32_t) bits);
                if (std::bit_cast<std::uint32_t> (::tanhf (x)) != std::bit_cast<std::uint32_t> (y))
                {
                    ++count;
                    const int binade = std::ilogb (x);
                    if (! differences.count (binade) || differences[binade] > bits)
                        differences[binade] = (std::uint32_t) bits;
                }
            }
            const std::lock_guard<std::mutex> guard (lock);
            hard.insert (hard.end(), found.begin(), found.end());
            for (const auto& [binade, bits] : differences)
                if (! firstLibraryDifference.count (binade) || firstLibraryDifference[binade] > bits)
                    firstLibraryDifference[binade] = bits;
            libraryDifferences += count;
            tinyFailures += tiny;
            lastBelowOne = std::max (lastBelowOne, belowOne);
        });
    for (auto& w : workers)
        w.join();

    std::sort (hard.begin(), hard.end(), [] (const HardCase& a, const HardCase& b) { return a.x < b.x; });
    const std::uint32_t saturation = lastBelowOne + 1;
    std::printf ("// saturation: 0x%08x (%a); below 2^-12 the result differs from the argument on %ld floats\n",
                 saturation, (double) std::bit_cast<float> (saturation), tinyFailures);
    std::printf ("// %zu arguments within %g units of a midpoint:\n", hard.size(), margin);
    for (const auto& h : hard)
        std::printf ("{ 0x%08x, 0x%08x }, // tanh (%a) ~ %a, %.2f units\n", h.x, h.y,
                     (double) std::bit_cast<float> (h.x), (double) std::bit_cast<float> (h.y), h.units);
    std::printf ("// this library's tanhf is not correctly rounded on %ld floats of [0, 10]; the first in each binade:\n",
                 libraryDifferences);
    for (const auto& [binade, bits] : firstLibraryDifference)
    {
        const float x = std::bit_cast<float> (bits);
        std::printf ("//   %a (0x%08x): library %a, correctly rounded %a\n", (double) x, bits, (double) ::tanhf (x),
                     (double) tanhfreference::tanhfByMpfr (x));
    }
    return tinyFailures == 0 ? 0 : 1;
}
