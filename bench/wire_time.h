#pragma once
// What the benchmarks measure against: the time bytes need on the controller's line, the sizes of
// the two exchanges the library's benchmark times, and the median and percentiles of their runs.

#include "protocol/line_timing.h"

#include <algorithm>
#include <chrono>
#include <vector>

constexpr int RUNS = 21;
constexpr double BYTE_MS = CONTROLLER_LINE.WireMs(1);
constexpr int COMMAND_BYTES = 11 + 1;  // one-entry frame, one-byte answer
constexpr int READ_BYTES = 11 + 843;   // the read and the simulator's full report

inline double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The p-th percentile (0 to 100) of the runs; 0 for none.
inline double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(values.size())))];
}
