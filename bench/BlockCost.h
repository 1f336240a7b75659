#pragma once

// The cost of a block beyond its frames, from per-frame times measured at
// several block sizes: time per frame = per frame + overhead ÷ block.

#include <array>
#include <vector>

namespace bench::blockCost
{
    // The sizes the whole processBlock is timed at, and each stage's pass.
    inline constexpr std::array<int, 7> chainBlocks { 8, 16, 32, 64, 128, 512, 2048 };
    inline constexpr std::array<int, 2> stageBlocks { 8, 512 };

    struct Point
    {
        int block;
        double nsPerFrame;
    };

    struct Fit
    {
        double overheadNs; // per block
        double perFrameNs;
    };

    // Least squares of the per-frame times against 1 ÷ block; every size
    // weighs alike, so that the large blocks' times do not drown the small ones'.
    inline Fit fit (const std::vector<Point>& points)
    {
        double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
        const auto n = (double) points.size();
        for (const auto& p : points)
        {
            const double x = 1.0 / p.block;
            sx += x;
            sy += p.nsPerFrame;
            sxx += x * x;
            sxy += x * p.nsPerFrame;
        }
        const double spread = n * sxx - sx * sx;
        if (points.size() < 2 || spread <= 0.0)
            return { 0.0, n > 0.0 ? sy / n : 0.0 };
        const double overhead = (n * sxy - sx * sy) / spread;
        return { overhead, (sy - overhead * sx) / n };
    }
}
