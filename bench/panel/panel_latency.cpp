// How long the panel takes from a click to the answer being on the window, against orvex-sim
// --pace (every byte at the speed of a 19200-baud line), with the real reader and parser threads.
// Prints medians next to the time the bytes alone need on the wire.

#include "res/resource.h"
#include "tests/ui/memory_host.h"
#include "tests/ui/sim_line.h"
#include "ui/orvex_dlg.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double WIRE_MS_PER_BYTE = CONTROLLER_LINE.WireMs(1);
constexpr int COMMAND_BYTES = 11;
constexpr int REPORT_BYTES = 843;  // device number and thirteen entries per channel
constexpr int READS = 15;
constexpr int COMMANDS = 40;

// Counts the parser's hand-overs once the window thread has finished each.
class CTimingHost : public CMemoryHost {
public:
    void RunOnWindowThread(const std::function<void()>& fn) override
    {
        CMemoryHost::RunOnWindowThread(fn);
        ++m_nDone;
    }
    int Done() const { return m_nDone.load(); }

private:
    std::atomic<int> m_nDone{0};
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Clicks and waits until nHandOvers more hand-overs have finished; returns the milliseconds.
double TimeClick(CTimingHost& host, int nId, int nHandOvers)
{
    const int nTarget = host.Done() + nHandOvers;
    const Clock::time_point start = Clock::now();
    host.Click(nId);
    if (!host.PumpUntil([&] { return host.Done() >= nTarget; }, 10000)) {
        std::fprintf(stderr, "no answer to control %d\n", nId);
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main()
{
    CSimLine sim({"--pace"});
    CTimingHost host;
    COrvexDlg dlg(host, nullptr, [](CSerInfoArray& list) { list.clear(); });
    host.SetEvents(&dlg);
    dlg.OnInitDialog();
    host.SetText(IDC_PORT_COMBO, LINE_LINK_NAME);
    host.Click(IDC_CONNECT);
    if (!dlg.IsConnected() || !host.PumpUntil([&] { return host.Done() >= 2; }, 10000)) {
        std::fprintf(stderr, "the panel could not read the simulator's configuration\n");
        return 1;
    }

    // A configuration read ends with two hand-overs: the table reset and the report applied.
    std::vector<double> reads;
    for (int i = 0; i < READS; ++i)
        reads.push_back(TimeClick(host, IDC_REFRESH_CONFIG, 2));

    // A single-byte answer ends with one: the page taken in and shown again.
    std::vector<double> commands;
    for (int i = 0; i < COMMANDS; ++i)
        commands.push_back(TimeClick(host, i % 2 ? IDC_L_OUTPUT_OFF : IDC_L_OUTPUT_ON, 1));

    const double dReadWire = (COMMAND_BYTES + REPORT_BYTES) * WIRE_MS_PER_BYTE;
    const double dCommandWire = (COMMAND_BYTES + 1) * WIRE_MS_PER_BYTE;
    std::printf("configuration read, click to shown:    median %7.1f ms, wire %6.1f ms, ratio %.2f (goal <= 1.10)\n",
                Median(reads), dReadWire, Median(reads) / dReadWire);
    std::printf("single command, click to committed:    median %7.1f ms, wire %6.1f ms, + %.1f ms (goal <= wire + 45 ms)\n",
                Median(commands), dCommandWire, Median(commands) - dCommandWire);
    dlg.OnClose();
    host.SetEvents(nullptr);
    return 0;
}
