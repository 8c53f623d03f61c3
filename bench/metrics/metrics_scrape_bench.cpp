// A scrape of a real orvex-bridge at 100 controllers: 7 orvex-sim lines (16 device numbers on
// six, 4 on the seventh) and a real mosquitto, all on 127.0.0.1. Once every controller has been
// read, the polls are an hour apart, so any frame a simulator logs during the scrapes would be
// one the scrapes caused. Prints the scrape times (the goal: under 5 ms) and the frames seen.

#include "bridge/metrics_text.h"
#include "tests/bridge/bridge_test_support.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Into a buffer the caller keeps, as a scraper keeps its buffers from one scrape to the next:
// a fresh half-megabyte string each time would time this process's page faults, not the answer.
void Scrape(int nPort, std::string& strAnswer)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    strAnswer.clear();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string strRequest = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        (void)!::send(fd, strRequest.data(), strRequest.size(), MSG_NOSIGNAL);
        char buffer[65536];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            strAnswer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
}

double CpuSeconds(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string strText;
    std::getline(file, strText);
    // Fields after the command name's closing parenthesis; utime and stime are the 12th and 13th.
    std::istringstream in(strText.substr(strText.rfind(')') + 2));
    std::string strField;
    long long nTicks = 0;
    for (int i = 1; i <= 13 && in >> strField; ++i)
        if (i == 12 || i == 13)
            nTicks += std::stoll(strField);
    return static_cast<double>(nTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

size_t Count(const std::string& strText, const std::string& strPart)
{
    size_t n = 0;
    for (size_t at = strText.find(strPart); at != std::string::npos; at = strText.find(strPart, at + 1))
        ++n;
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"orvex-bridge metrics scrape benchmark"};
    int nControllers = 100, nScrapes = 500;
    app.add_option("--controllers", nControllers, "controllers, 16 to a line")->check(CLI::Range(1, 16 * 32));
    app.add_option("--scrapes", nScrapes, "scrapes timed")->check(CLI::Range(1, 100000));
    CLI11_PARSE(app, argc, argv);

    const std::string strDir = MakeTestDir("metrics_bench");
    CTestBroker broker(strDir);
    broker.Start();
    if (!WaitForListener(broker.Port(), 15s)) {
        std::fprintf(stderr, "mosquitto did not start\n");
        return 1;
    }
    std::vector<std::unique_ptr<CTestSim>> sims;
    std::vector<STestLine> lines;
    for (int nFirst = 0; nFirst < nControllers; nFirst += 16) {
        const int nHere = std::min(16, nControllers - nFirst);
        std::string strAddresses;
        STestLine line;
        for (int d = 1; d <= nHere; ++d) {
            strAddresses += (d == 1 ? "" : ",") + std::to_string(d);
            line.controllers.emplace_back(d, "c" + std::to_string(nFirst + d));
        }
        sims.push_back(std::make_unique<CTestSim>(strDir, "sim" + std::to_string(sims.size()),
                                                  std::vector<std::string>{"--address", strAddresses}));
        line.strPort = sims.back()->LinkPath();
        lines.push_back(line);
    }
    const int nMetricsPort = FreeLoopbackPort();
    nlohmann::json config = nlohmann::json::parse(BridgeConfigText("bench", broker.Port(), lines, "", 3600));
    config["metrics"] = {{"listen", "127.0.0.1:" + std::to_string(nMetricsPort)}};
    WriteTextFile(strDir + "/bridge.json", config.dump(2));
    CChildProcess bridge;
    bridge.Start({ORVEX_BRIDGE_BIN, "--config", strDir + "/bridge.json"}, strDir + "/bridge.log");
    if (!WaitForListener(nMetricsPort, 15s)) {
        std::fprintf(stderr, "the bridge's metrics endpoint did not come:\n%s\n", ReadTextFile(strDir + "/bridge.log").c_str());
        return 1;
    }
    // Every controller read once (its lamp series are there), then the lines fall quiet.
    const auto deadline = Clock::now() + 60s;
    std::string strText;
    while ((Scrape(nMetricsPort, strText), Count(strText, "orvex_lamp_state{")) != static_cast<size_t>(nControllers) * 16) {
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "not every controller was read within 60 s\n");
            return 1;
        }
        std::this_thread::sleep_for(200ms);  // the first reads give no other signal
    }
    size_t nFramesBefore = 0;
    for (const auto& pSim : sims)
        nFramesBefore += pSim->Frames().size();

    const double dCpuBefore = CpuSeconds(bridge.Pid());
    std::vector<double> times;
    size_t nBytes = 0;
    std::string strAnswer;
    for (int i = 0; i < nScrapes; ++i) {
        const auto start = Clock::now();
        Scrape(nMetricsPort, strAnswer);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (strAnswer.rfind("HTTP/1.1 200 OK", 0) != 0) {
            std::fprintf(stderr, "scrape %d failed\n", i);
            return 1;
        }
        nBytes = strAnswer.size();
    }
    const double dBridgeCpu = CpuSeconds(bridge.Pid()) - dCpuBefore;
    size_t nFramesAfter = 0;
    for (const auto& pSim : sims)
        nFramesAfter += pSim->Frames().size();
    std::sort(times.begin(), times.end());
    const auto At = [&](double p) { return times[std::min(times.size() - 1, static_cast<size_t>(p * static_cast<double>(times.size())))]; };
    std::printf("scrape at %d controllers on %zu lines: %zu bytes, %zu series\n", nControllers, sims.size(), nBytes,
                Count(strText, "\norvex_"));
    std::printf("scrape time over %d scrapes: median %.2f ms, p99 %.2f ms, max %.2f ms (goal: under 5 ms)\n", nScrapes,
                At(0.5), At(0.99), times.back());
    std::printf("the bridge's CPU per scrape: %.2f ms\n", dBridgeCpu * 1000 / nScrapes);
    std::printf("frames on the lines during the scrapes: %zu (goal: 0)\n", nFramesAfter - nFramesBefore);
    // The text alone, in this process, from an input of the same size: what a scrape costs
    // before the socket.
    SMetricsInput input;
    input.strVersion = "bench";
    for (int nFirst = 0; nFirst < nControllers; nFirst += 16) {
        SLineMetrics line;
        line.strPort = strDir + "/sim" + std::to_string(nFirst / 16) + ".tty";
        for (int d = 1; d <= std::min(16, nControllers - nFirst); ++d) {
            SControllerMetrics c;
            c.snapshot.strId = "c" + std::to_string(nFirst + d);
            c.snapshot.online = true;
            c.snapshot.lastGoodRead = Clock::now();
            orvex::Configuration known;
            for (auto& channel : known.channels)
                channel.output_known = channel.current_known = true;
            c.snapshot.known = known;
            line.controllers.push_back(c);
        }
        input.lines.push_back(line);
    }
    std::vector<double> textTimes;
    for (int i = 0; i < nScrapes; ++i) {
        const auto start = Clock::now();
        const std::string strAlone = MetricsText(input, Clock::now());
        textTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(textTimes.begin(), textTimes.end());
    std::printf("the text alone (in-process): median %.2f ms, max %.2f ms\n", textTimes[textTimes.size() / 2], textTimes.back());
    bridge.Signal(SIGTERM);
    bridge.Wait();
    return nFramesAfter == nFramesBefore ? 0 : 1;
}
