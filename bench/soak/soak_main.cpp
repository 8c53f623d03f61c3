// orvex-soak: runs the soak and prints its figures; exits non-zero when it did not pass.
#include "bench/soak/soak_run.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>

namespace {

void PrintUsage(const char* pszWhen, const SProcessUsage& usage)
{
    std::printf("  %-28s RSS %7lld KiB   heap in use %10lld bytes\n", pszWhen, static_cast<long long>(usage.nRssKiB),
                static_cast<long long>(usage.nHeapInUse));
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Soak: commands through the panel logic against orvex-sim with line noise"};
    SSoakOptions options;
    app.add_option("--commands", options.nCommands, "commands to send (default 10000)")->check(CLI::Range(1, 1000000));
    app.add_option("--idle-seconds", options.nIdleSeconds, "connected idle time to measure (default 10)")
        ->check(CLI::Range(1, 3600));
    CLI11_PARSE(app, argc, argv);

    SSoakFigures f;
    try {
        f = RunSoak(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvex-soak: %s\n", e.what());
        return 2;
    }

    std::printf("soak: %d commands (%d answered by a report) in %.1f s, %.1f ms each\n", f.nCommands, f.nReports,
                f.dSeconds, 1000.0 * f.dSeconds / f.nCommands);
    std::printf("  answers lost %d, doubled %d, message boxes %d\n", f.nLost, f.nDoubled, f.nMessages);
    std::printf("  boost switched on %d times, off %d times\n", f.nBoostOn, f.nBoostOff);
    for (const std::string& strText : f.messageTexts)
        std::printf("    message: %s\n", strText.c_str());
    std::printf("  frames sent %d, frames the simulator received %d\n", f.nFramesSent, f.nSimFrames);
    std::printf("  table after the final read: %s\n",
                f.tableMismatches.empty() ? "equal to the panel's own and to the simulator's state" : "DIFFERS");
    for (const std::string& strMismatch : f.tableMismatches)
        std::printf("    %s\n", strMismatch.c_str());
    PrintUsage("connected, first read", f.start);
    PrintUsage("after the warm-up", f.warm);
    PrintUsage("after the last command", f.end);
    std::printf("  line bytes received %lld (kept in the ring, whose pages RSS counts as they fill)\n",
                static_cast<long long>(f.nLineBytes));
    std::printf("  idle CPU over %d s connected: %.3f %% of one core\n", options.nIdleSeconds, f.dIdleCpuPercent);
    std::printf("soak %s\n", f.Passed() ? "PASSED" : "FAILED");
    return f.Passed() ? 0 : 1;
}
