// liborvex on network lines: ser2net on loopback serving `orvex-sim --pace` as raw TCP and as
// RFC 2217, next to the time the bytes need on a 19200-baud line and to the same figures on the
// simulator's own pseudo-terminal: a single command and a configuration read through the C
// interface.

#include "bench/wire_time.h"
#include "orvex.h"
#include "tests/support/sim_process.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nSize = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &nSize);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A listener on the port in the kernel's table; asked without connecting, which would make
// ser2net open the device.
bool Listens(int nPort)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string strSlot, strLocal, strRemote, strState;
        fields >> strSlot >> strLocal >> strRemote >> strState;
        if (std::stoi(strLocal.substr(strLocal.rfind(':') + 1), nullptr, 16) == nPort && strState == "0A")
            return true;
    }
    return false;
}

struct SFigures {
    double dSingleMs = 0;
    double dReadMs = 0;
};

template <typename Call>
double MedianOf(Call&& call)
{
    std::vector<double> ms;
    for (int i = 0; i < RUNS; ++i) {
        const Clock::time_point start = Clock::now();
        if (!call(i))
            std::fprintf(stderr, "call failed\n");
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return Median(ms);
}

// Opens the line and reads once. A device server lets its device go a moment after the last
// client left and turns new clients away until then: RFC 2217 fails the open, raw TCP is closed
// after the connection was made; either way, it is tried again.
bool Measure(const std::string& strPort, SFigures& figures)
{
    orvex_controller* h = nullptr;
    if (orvex_new(&h) != ORVEX_OK)
        return false;
    orvex_config config{};
    config.size = sizeof config;
    orvex_channel channels[ORVEX_CHANNELS]{};
    channels[0].size = sizeof channels[0];
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (orvex_open(h, strPort.c_str(), 1, 2000) != ORVEX_OK || orvex_read_config(h, &config, channels, ORVEX_CHANNELS) != ORVEX_OK) {
        if (Clock::now() > deadline) {
            orvex_free(h);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    figures.dSingleMs = MedianOf([&](int i) { return orvex_set_output(h, 1, i % 2) == ORVEX_OK; });
    figures.dReadMs = MedianOf([&](int) { return orvex_read_config(h, &config, channels, ORVEX_CHANNELS) == ORVEX_OK; });
    orvex_free(h);
    return true;
}

void Print(const char* pszLine, const char* pszWhat, int nBytes, double dMedian, const char* pszGoal)
{
    const double dWire = nBytes * BYTE_MS;
    std::printf("%-10s %-19s wire %7.2f ms | median %7.2f ms = wire + %5.2f ms (x%.3f) | goal %s\n", pszLine, pszWhat,
                dWire, dMedian, dMedian - dWire, dMedian / dWire, pszGoal);
}

} // namespace

int main()
{
    // No frame log: writing it would cost the paced simulator time of its own.
    const CSimProcess sim({"--pace"}, CSimProcess::ELog::NONE);
    const std::string& strPty = sim.Path();

    // ser2net as installed, and with its wait for more characters before it sends (chardelay,
    // about two character times at 19200 baud) turned off.
    const int nRaw = FreePort();
    const int nTelnet = FreePort();
    const int nRawNoDelay = FreePort();
    const int nTelnetNoDelay = FreePort();
    const std::string strConfig = "/tmp/orvex-network-bench-" + std::to_string(::getpid()) + ".yaml";
    const std::string strConnector = "  connector: serialdev," + strPty + ",19200n81,local\n";
    const std::string strNoDelay = "  options:\n    chardelay: false\n";
    std::ofstream(strConfig) << "connection: &raw\n  accepter: tcp,127.0.0.1," << nRaw << "\n" << strConnector
                             << "connection: &rfc2217\n  accepter: telnet(rfc2217),tcp,127.0.0.1," << nTelnet << "\n"
                             << strConnector << "connection: &rawnd\n  accepter: tcp,127.0.0.1," << nRawNoDelay << "\n"
                             << strConnector << strNoDelay
                             << "connection: &rfc2217nd\n  accepter: telnet(rfc2217),tcp,127.0.0.1," << nTelnetNoDelay
                             << "\n" << strConnector << strNoDelay;
    const int nNull = ::open("/dev/null", O_WRONLY);
    const pid_t server = SpawnProgram({SER2NET_BIN, "-n", "-d", "-c", strConfig}, nNull, nNull);
    ::close(nNull);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (!(Listens(nRaw) && Listens(nTelnet) && Listens(nRawNoDelay) && Listens(nTelnetNoDelay)) &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    struct SLine {
        const char* pszName;
        std::string strPort;
        SFigures figures;
        bool bOk = false;
    };
    SLine lines[] = {
        {"pty", strPty, {}},
        {"tcp", "tcp://127.0.0.1:" + std::to_string(nRaw), {}},
        {"rfc2217", "rfc2217://127.0.0.1:" + std::to_string(nTelnet), {}},
        {"tcp nd", "tcp://127.0.0.1:" + std::to_string(nRawNoDelay), {}},
        {"rfc2217 nd", "rfc2217://127.0.0.1:" + std::to_string(nTelnetNoDelay), {}},
    };
    for (SLine& line : lines)
        line.bOk = Measure(line.strPort, line.figures);

    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    ::unlink(strConfig.c_str());

    std::printf("liborvex against orvex-sim --pace: its pty, and ser2net 4 on loopback (nd: chardelay: false);"
                " %d runs each, medians\n", RUNS);
    for (const SLine& line : lines) {
        if (!line.bOk) {
            std::printf("%-10s cannot open %s\n", line.pszName, line.strPort.c_str());
            continue;
        }
        const bool bNet = line.strPort.find("://") != std::string::npos;
        Print(line.pszName, "single command", COMMAND_BYTES, line.figures.dSingleMs, bNet ? "wire + 2 ms" : "wire + 1 ms");
        Print(line.pszName, "configuration read", READ_BYTES, line.figures.dReadMs, bNet ? "x1.03" : "x1.02");
    }
    return 0;
}
