// orvex-sim's line behaviours from the client's end of a real pseudo-terminal: every byte of the
// echo and the answer arrives in order, no sooner than the line model says (a wire's time, an
// adapter's chunk held back) and not long after it (an answer at once is at once).

#include "tests/tools/sim_line_schedule.h"
#include "tool_processes.h"
#include "tools/orvex-sim/sim_controller.h"

#include "protocol/commands.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// How late a byte may come after its time on a loaded machine. Less than the trigger command's
// wire time at 1200 baud, so that an answer that waits for the command's wire time is caught.
constexpr milliseconds LATE_MAX{250};
// Long enough for a byte the line should not deliver at all to show.
constexpr milliseconds SURPLUS_WAIT{100};

SCommandFrame TriggerCommand()
{
    return SetTriggerTiming(1, 2, STriggerTiming{false, false, 150, false, false, false, 5000, false, 100});
}
static_assert(LATE_MAX < CLineTiming(1200, 8, false, 2).WireTime(MAX_COMMAND_FRAME), "a wait for the wire must show");

struct SArrived {
    SimTime at;
    uint8_t by;
};

// Every byte the line delivers until nBytes have come or the deadline passes.
std::vector<SArrived> ReadArrivals(int fd, size_t nBytes, SimTime deadline)
{
    std::vector<SArrived> arrived;
    while (arrived.size() < nBytes) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - SimClock::now()).count();
        if (left <= 0)
            break;
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) <= 0)
            continue;
        uint8_t buf[1024];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        const SimTime at = SimClock::now();
        for (ssize_t i = 0; i < n; ++i)
            arrived.push_back({at, buf[i]});
    }
    return arrived;
}

struct SPtyCase {
    const char* pszName;
    std::vector<std::string> args;
    std::vector<std::string> names;  // the behaviours the arguments make
    uint32_t dwBaud;
    bool bTrigger = false;  // the trigger command (answered 0x64) instead of a configuration read
};

void PrintTo(const SPtyCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class SimLine : public ::testing::TestWithParam<SPtyCase> {};

TEST_P(SimLine, DeliversEveryByteInOrderAtItsTimeOnTheLine)
{
    const SPtyCase& c = GetParam();
    SSimLineBehaviour behaviour;
    ASSERT_EQ(ParseLineBehaviours(c.names, behaviour), "");
    const CLineTiming timing(c.dwBaud, 8, false, 2);
    const SCommandFrame frame = c.bTrigger ? TriggerCommand() : ReadConfiguration(1);
    const std::vector<uint8_t> command(frame.by, frame.by + frame.nLength);
    CChannelTable table;
    ResetTable(table);
    CSimController controller(table, 1, SSimFaults{});
    std::vector<uint8_t> answer;
    for (uint8_t by : command)
        answer = controller.OnByte(by);
    ASSERT_FALSE(answer.empty());
    std::vector<SArrived> expected;
    for (const SSimDelivery& delivery : ScheduleOf(behaviour, timing, command, answer))
        for (uint8_t by : delivery.bytes)
            expected.push_back({SimTime{} + delivery.at, by});

    CSimProcess sim(c.args);
    const int fd = ::open(sim.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << sim.Path() << ": " << std::strerror(errno);
    const SimTime written = SimClock::now();
    ASSERT_EQ(::write(fd, command.data(), command.size()), static_cast<ssize_t>(command.size()));
    std::vector<SArrived> got =
        ReadArrivals(fd, expected.size(), written + timing.WireTime(static_cast<int64_t>(expected.size())) + std::chrono::seconds(2));
    const std::vector<SArrived> surplus = ReadArrivals(fd, 1, SimClock::now() + SURPLUS_WAIT);
    got.insert(got.end(), surplus.begin(), surplus.end());
    ::close(fd);

    ASSERT_EQ(got.size(), expected.size());
    int nEarly = 0;
    int nLate = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].by, expected[i].by) << "byte " << i;
        const nanoseconds due = expected[i].at - SimTime{};
        const nanoseconds at = got[i].at - written;
        if (at < due && nEarly++ == 0)
            ADD_FAILURE() << "byte " << i << " came after " << at.count() << " ns, due no sooner than " << due.count();
        if (at > due + LATE_MAX && nLate++ == 0)
            ADD_FAILURE() << "byte " << i << " came after " << at.count() << " ns, due after " << due.count();
    }
    EXPECT_EQ(nEarly, 0);
    EXPECT_EQ(nLate, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Behaviours, SimLine,
    ::testing::Values(SPtyCase{"None", {}, {}, 19200}, SPtyCase{"Usb", {"--line", "usb"}, {"usb"}, 19200},
                      SPtyCase{"Uart", {"--line", "uart"}, {"uart"}, 19200}, SPtyCase{"Pace", {"--pace"}, {"uart"}, 19200},
                      SPtyCase{"UartAt38400", {"--line", "uart", "--baud", "38400"}, {"uart"}, 38400},
                      SPtyCase{"Echo", {"--line", "echo"}, {"echo"}, 19200},
                      SPtyCase{"EchoUart", {"--line", "echo,uart"}, {"echo", "uart"}, 19200},
                      SPtyCase{"UsbEcho", {"--line", "usb", "--line", "echo"}, {"usb", "echo"}, 19200},
                      SPtyCase{"Burst", {"--line", "burst"}, {"burst"}, 19200},
                      SPtyCase{"BurstUart", {"--line", "burst", "--pace"}, {"burst", "uart"}, 19200},
                      SPtyCase{"BurstEcho", {"--line", "burst,echo"}, {"burst", "echo"}, 19200},
                      SPtyCase{"BurstEchoUart", {"--line", "uart,echo,burst"}, {"uart", "echo", "burst"}, 19200},
                      // A command whose wire time is longer than a byte may be late: no wait for it.
                      SPtyCase{"NoneAt1200", {"--baud", "1200"}, {}, 1200, true},
                      SPtyCase{"UsbAt1200", {"--line", "usb", "--baud", "1200"}, {"usb"}, 1200, true},
                      SPtyCase{"EchoAt1200", {"--line", "echo", "--baud", "1200"}, {"echo"}, 1200, true},
                      SPtyCase{"BurstEchoUartAt1200", {"--line", "burst,echo,uart", "--baud", "1200"},
                               {"burst", "echo", "uart"}, 1200, true}),
    [](const ::testing::TestParamInfo<SPtyCase>& p) { return std::string(p.param.pszName); });

struct SRefusedCase {
    const char* pszName;
    std::vector<std::string> args;
    std::string strErr;
};

void PrintTo(const SRefusedCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class SimLineRefused : public ::testing::TestWithParam<SRefusedCase> {};

TEST_P(SimLineRefused, EndsWithStatus1AndSaysWhy)
{
    const SCtlRun run = RunProgram(SimulatorProgram(), GetParam().args);
    EXPECT_EQ(run.nStatus, 1);
    EXPECT_EQ(run.strOut, "");
    EXPECT_EQ(run.strErr, GetParam().strErr);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SimLineRefused,
    ::testing::Values(
        SRefusedCase{"UartAndUsb", {"--line", "uart,usb"}, "orvex-sim: --line: a line is uart or usb, not both (--pace is uart)\n"},
        SRefusedCase{"PaceAndUsb", {"--pace", "--line", "usb"}, "orvex-sim: --line: a line is uart or usb, not both (--pace is uart)\n"},
        SRefusedCase{"UsbThenUart", {"--line", "usb,echo", "--line", "uart"},
                     "orvex-sim: --line: a line is uart or usb, not both (--pace is uart)\n"},
        SRefusedCase{"Unknown", {"--line", "echo,rs485"}, "orvex-sim: --line: unknown line behaviour rs485 (uart, usb, burst, echo)\n"}),
    [](const ::testing::TestParamInfo<SRefusedCase>& p) { return std::string(p.param.pszName); });

TEST(SimLineBaud, OnlyALineSpeedIsTaken)
{
    const SCtlRun run = RunProgram(SimulatorProgram(), {"--baud", "19201"});
    EXPECT_NE(run.nStatus, 0);
    EXPECT_NE(run.strErr.find("--baud"), std::string::npos) << run.strErr;
}

}  // namespace
