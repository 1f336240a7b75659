#pragma once

#include <algorithm>

// How many of a block's channels a stage processes: channels 0 and 1 at
// most, and only those with samples behind them. Every stage's process
// starts from it, so that a count or a pointer from a careless caller
// never reaches a line or a filter the stage does not have.
inline int stageChannels (float* const* channels, int numChannels) noexcept
{
    if (channels == nullptr)
        return 0;
    const int count = std::clamp (numChannels, 0, 2);
    if (count >= 1 && channels[0] == nullptr)
        return 0;
    if (count == 2 && channels[1] == nullptr)
        return 1;
    return count;
}
