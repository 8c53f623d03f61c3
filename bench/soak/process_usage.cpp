#include "bench/soak/process_usage.h"

#include <fstream>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

SProcessUsage SampleProcessUsage()
{
    SProcessUsage usage;
    std::ifstream statm("/proc/self/statm");
    int64_t nPages = 0;
    int64_t nResident = 0;
    if (statm >> nPages >> nResident)
        usage.nRssKiB = nResident * (sysconf(_SC_PAGESIZE) / 1024);

    // Heap in use, counting the large blocks the allocator maps on their own (the ring is one).
    const struct mallinfo2 info = mallinfo2();
    usage.nHeapInUse = static_cast<int64_t>(info.uordblks + info.hblkhd);

    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    usage.dCpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                        static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return usage;
}
