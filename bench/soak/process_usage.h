#pragma once
// This process's own resource figures, as the soak samples them (Linux).

#include <cstdint>

struct SProcessUsage {
    int64_t nRssKiB = 0;        // resident set
    int64_t nHeapInUse = 0;     // bytes the allocator has handed out and not had back
    double dCpuSeconds = 0;     // user plus system time of all threads
};

SProcessUsage SampleProcessUsage();
