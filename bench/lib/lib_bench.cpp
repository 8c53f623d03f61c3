// liborvex against `orvex-sim --pace`, next to the time the bytes need on a 19200-baud line: a
// single command and a configuration read through the C interface, the CPU the calling process
// spends per exchange, and `orvexctl output` and `read` as whole processes; `orvexctl output`
// again on every line a plant has (a fast controller, an adapter that delivers in bursts, one that
// echoes), against a bare process start in the same runs; and what a dead controller's probe
// costs the line, against a read that waits out its timeout.

#include "bench/wire_time.h"
#include "orvex.h"
#include "orvex/controller.hpp"
#include "tests/support/sim_process.h"
#include "tools/orvex-sim/sim_line_model.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double CpuMs()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// posix_spawn, not fork: the process runs are timed, and this is the cheaper start.
pid_t Spawn(const std::vector<std::string>& args, int nStdout)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, nStdout, 1);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

struct SFigures {
    std::vector<double> wallMs;
    double dCpuMs = 0;
    double dWallTotalMs = 0;
};

// Times one call into the figures.
template <typename Call>
void TimeOnce(SFigures& figures, Call&& call, int i)
{
    const Clock::time_point start = Clock::now();
    if (!call(i))
        std::fprintf(stderr, "call failed\n");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    figures.wallMs.push_back(ms);
    figures.dWallTotalMs += ms;
}

// Times each call; the CPU is this process's over all of them.
template <typename Call>
SFigures Measure(Call&& call)
{
    SFigures figures;
    const double dCpuStart = CpuMs();
    for (int i = 0; i < RUNS; ++i)
        TimeOnce(figures, call, i);
    figures.dCpuMs = CpuMs() - dCpuStart;
    return figures;
}

// Two short calls in turn, run after run, many times: a process start on a shared machine varies
// by more than the figure is about, and its drift then weighs on both alike.
constexpr int RUNS_IN_TURN = 201;
template <typename CallA, typename CallB>
std::pair<SFigures, SFigures> MeasureInTurn(CallA&& callA, CallB&& callB)
{
    std::pair<SFigures, SFigures> figures;
    for (int i = 0; i < RUNS_IN_TURN; ++i) {
        TimeOnce(figures.first, callA, i);
        TimeOnce(figures.second, callB, i);
    }
    return figures;
}

void Print(const char* pszWhat, int nBytes, const SFigures& f, const char* pszGoal)
{
    const double dWire = nBytes * BYTE_MS;
    const double dMedian = Median(f.wallMs);
    char szCpu[32] = "    -";
    if (f.dCpuMs > 0)
        std::snprintf(szCpu, sizeof szCpu, "%5.2f%%", 100.0 * f.dCpuMs / f.dWallTotalMs);
    std::printf("%-28s wire %7.2f ms | median %7.2f ms = wire + %5.2f ms (x%.3f) | CPU %s of wall | goal %s\n", pszWhat,
                dWire, dMedian, dMedian - dWire, dWire > 0 ? dMedian / dWire : 1.0, szCpu, pszGoal);
}

// orvexctl's own share of a whole process: its median less a bare process start's, paired run by
// run, against the time the line itself takes: the command's wire time, or on an adapter that
// delivers in bursts the latency with which it hands the answer on, where that is longer.
void PrintShare(const char* pszLine, const SFigures& ctl, const SFigures& start)
{
    const double dWire = COMMAND_BYTES * BYTE_MS;
    const bool bBurst = std::string(pszLine).find("burst") != std::string::npos;
    const double dLine = bBurst ? std::max(dWire, std::chrono::duration<double, std::milli>(SIM_BURST_LATENCY).count())
                                : dWire;
    const double dShare = Median(ctl.wallMs) - Median(start.wallMs);
    std::printf("orvexctl output, %-10s median %6.2f ms, /bin/true %5.2f ms: share %5.2f ms = %s %5.2f + %5.2f ms "
                "| goal line + 4 ms: %s\n",
                pszLine, Median(ctl.wallMs), Median(start.wallMs), dShare, bBurst ? "burst" : "wire ", dLine,
                dShare - dLine, dShare - dLine <= 4.0 ? "met" : "NOT MET");
}

// What a silent controller costs its line when it is asked, and the command for a healthy one
// that waits behind it: a read that waits out the timeout (and the settle time after it), and a
// probe that gives up when no report has begun.
void PrintDeadController()
{
    const CSimProcess sim({"--silent"}, CSimProcess::ELog::NONE);
    orvex::Controller controller(sim.Path());
    const auto costOf = [&](auto&& ask) {
        std::vector<double> ms;
        for (int i = 0; i < 5; ++i) {
            const Clock::time_point start = Clock::now();
            try {
                ask();
            } catch (const orvex::Error&) {
            }
            // The next exchange, whatever it is, waits for the line to be trusted again.
            try {
                controller.probe();
            } catch (const orvex::Error&) {
            }
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        return Median(ms);
    };
    const double dProbe = costOf([&] { controller.probe(); });
    const double dProbeAlone = dProbe / 2;
    const double dRead = costOf([&] { controller.read_config(); }) - dProbeAlone;
    std::printf("dead controller: a probe costs the line %.0f ms (%lld ms allowed for a report to begin); a read "
                "waiting out the %lld ms timeout and the %lld ms settle cost %.0f ms\n",
                dProbeAlone, static_cast<long long>(orvex::Controller::scan_answer_start.count()),
                static_cast<long long>(orvex::Controller::default_timeout.count()),
                static_cast<long long>(orvex::Controller::default_settle_time.count()), dRead);
}

} // namespace

int main()
{
    // No frame log: writing it would cost the paced simulator time of its own.
    const CSimProcess sim({"--pace"}, CSimProcess::ELog::NONE);
    const std::string& strPort = sim.Path();

    orvex_controller* h = nullptr;
    if (orvex_new(&h) != ORVEX_OK || orvex_open(h, strPort.c_str(), 1, 2000) != ORVEX_OK) {
        std::fprintf(stderr, "cannot open %s\n", strPort.c_str());
        return 1;
    }
    const SFigures single = Measure([&](int i) { return orvex_set_output(h, 1, i % 2) == ORVEX_OK; });
    orvex_config config{};
    config.size = sizeof config;
    orvex_channel channels[ORVEX_CHANNELS]{};
    channels[0].size = sizeof channels[0];
    const SFigures read =
        Measure([&](int) { return orvex_read_config(h, &config, channels, ORVEX_CHANNELS) == ORVEX_OK; });
    orvex_free(h);

    const auto runProcess = [&](const std::vector<std::string>& command) {
        const int nNull = ::open("/dev/null", O_WRONLY);
        const pid_t pid = Spawn(command, nNull);
        int nStatus = 0;
        ::waitpid(pid, &nStatus, 0);
        ::close(nNull);
        return WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
    };
    const auto runCtl = [&](std::vector<std::string> command) {
        command.insert(command.begin(), {ORVEXCTL_BIN, "--port", strPort});
        return runProcess(command);
    };
    // What starting any process costs on this machine now, to read the orvexctl figures against.
    const auto [process, nothing] = MeasureInTurn([&](int i) { return runCtl({"output", "1", i % 2 ? "on" : "off"}); },
                                                  [&](int) { return runProcess({"/bin/true"}); });
    const SFigures processRead = Measure([&](int) { return runCtl({"read"}); });

    std::printf("liborvex against orvex-sim --pace, %d runs each (orvexctl output and /bin/true: %d, in turn)\n",
                RUNS, RUNS_IN_TURN);
    Print("single command (C call)", COMMAND_BYTES, single, "wire + 1 ms; CPU <= 2%");
    Print("configuration read (C call)", READ_BYTES, read, "x1.02; CPU <= 2%");
    // A process run's CPU would be this parent's, no figure of orvexctl: the paired runs show none,
    // and the read's is the parent waiting.
    Print("orvexctl output (process)", COMMAND_BYTES, process, "wire + 5 ms");
    Print("orvexctl read (process)", READ_BYTES, processRead, "-");
    Print("/bin/true (process start)", 0, nothing, "-");

    // Every line a plant has: orvexctl output against a bare process start, in turn.
    const char* const LINES[] = {"uart", "usb", "burst", "echo", "echo,uart", "burst,echo"};
    for (const char* pszLine : LINES) {
        const CSimProcess line({"--line", pszLine}, CSimProcess::ELog::NONE);
        const auto runOn = [&](int i) {
            return runProcess({ORVEXCTL_BIN, "--port", line.Path(), "output", "1", i % 2 ? "on" : "off"});
        };
        const auto [ctl, start] = MeasureInTurn(runOn, [&](int) { return runProcess({"/bin/true"}); });
        PrintShare(pszLine, ctl, start);
    }
    PrintDeadController();
    return 0;
}
