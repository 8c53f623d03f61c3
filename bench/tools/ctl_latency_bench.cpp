// Prints how long `orvexctl read` and `orvexctl output` take against `orvex-sim --pace`, as whole
// processes and as the exchange alone, next to the time their bytes need on a 19200-baud line.

#include "protocol/commands.h"
#include "tools/orvex-sim/sim_controller.h"
#include "client/client_session.h"
#include "transport/comm_com.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int RUNS = 15;
constexpr double BYTE_MS = 10.0 * 1000.0 / 19200.0;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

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

double RunCtlMs(const std::string& strPort, const std::vector<std::string>& command)
{
    std::vector<std::string> args = {ORVEXCTL_BIN, "--port", strPort};
    args.insert(args.end(), command.begin(), command.end());
    const int nNull = ::open("/dev/null", O_WRONLY);
    const Clock::time_point start = Clock::now();
    const pid_t pid = Spawn(args, nNull);
    int nStatus = 0;
    ::waitpid(pid, &nStatus, 0);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ::close(nNull);
    if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0)
        std::fprintf(stderr, "orvexctl failed\n");
    return ms;
}

double ExchangeMs(CClientSession& session, const SCommandFrame& frame)
{
    SAnswer answer;
    const Clock::time_point start = Clock::now();
    session.Exchange(frame, answer);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (answer.kind != EAnswer::Accepted && answer.kind != EAnswer::Report)
        std::fprintf(stderr, "exchange failed\n");
    return ms;
}

void Print(const char* pszWhat, int nBytes, double processMs, double exchangeMs)
{
    const double wireMs = nBytes * BYTE_MS;
    std::printf("%-22s wire %7.2f ms | process %7.2f ms (x%.3f) | exchange %7.2f ms (x%.3f)\n", pszWhat, wireMs,
                processMs, processMs / wireMs, exchangeMs, exchangeMs / wireMs);
}

} // namespace

int main()
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return 1;
    const pid_t sim = Spawn({ORVEX_SIM_BIN, "--pace"}, pipeFds[1]);
    ::close(pipeFds[1]);
    std::string strPort;
    char c = 0;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n')
        strPort += c;
    ::close(pipeFds[0]);

    std::vector<double> readProcess, outputProcess, readExchange, outputExchange;
    for (int i = 0; i < RUNS; ++i) {
        readProcess.push_back(RunCtlMs(strPort, {"read"}));
        outputProcess.push_back(RunCtlMs(strPort, {"output", "1", i % 2 ? "on" : "off"}));
    }
    {
        CCommCOM port;
        port.m_strPort = strPort;
        port.m_dwBaudRate = 19200;
        port.m_byByteSize = 8;
        port.m_dwTimeout = 1000;
        if (port.Open() != COMM_OK)
            return 1;
        CClientSession session(port);
        for (int i = 0; i < RUNS; ++i) {
            readExchange.push_back(ExchangeMs(session, ReadConfiguration(1)));
            outputExchange.push_back(ExchangeMs(session, SetOutputSwitch(1, 1, i % 2 != 0)));
        }
    }
    ::kill(sim, SIGTERM);
    ::waitpid(sim, nullptr, 0);

    std::printf("orvexctl against orvex-sim --pace, median of %d runs (goal: under x1.15 of the wire time)\n", RUNS);
    Print("read (11 + 843 bytes)", 11 + SIM_REPORT_LENGTH, Median(readProcess), Median(readExchange));
    Print("output (11 + 1 bytes)", 11 + 1, Median(outputProcess), Median(outputExchange));
    return 0;
}
