#pragma once

#include <benchmark/benchmark.h>

namespace bench
{
    // The console output as usual, with every run kept for printSummary.
    class SummaryReporter : public benchmark::ConsoleReporter
    {
    public:
        void ReportRuns (const std::vector<Run>& reports) override;
    };
}
