#pragma once
// What the liborvex benchmarks measure against: the time bytes need on the controller's line, the
// sizes of the two exchanges they time, and the median of their runs.

#include "protocol/line_timing.h"

#include <algorithm>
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
