// One exchange at a time and no answer taken for another's: orvex::Controller against orvex-sim
// on a pseudo-terminal when the controller answers late (--reply-delay), slowly (--pace), or
// with a channel-fault entry in its report; watches that stop and keep their own baseline;
// applies that say what they did; and handles sharing one line.

#include "../tools/tool_processes.h"

#include "orvex/controller.hpp"
#include "protocol/commands.h"
#include "client/channel_json.h"
#include "protocol/hex_text.h"
#include "tools/orvex-sim/sim_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using orvex::ErrorKind;

// The failure a call ends with; no failure fails the test.
orvex::Error FailureOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const orvex::Error& error) {
        return error;
    }
    ADD_FAILURE() << "the call did not fail";
    return orvex::Error(ErrorKind::system, "no failure");
}

// Polls a condition until it holds or the deadline passes.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 10s)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

std::string ControlSocket(const std::string& strName)
{
    const std::string strPath = WriteTempFile(strName, "");
    ::unlink(strPath.c_str());
    return strPath;
}

// --- Late answers -------------------------------------------------------------------------------

TEST(LateAnswer, IsNotTakenForTheNextCommand)
{
    CSimProcess sim({"--reply-delay", "300", "--refuse", "2"});
    orvex::Controller controller(sim.Path(), 1, 200ms);
    EXPECT_EQ(FailureOf([&] { controller.set_output(1, true); }).kind(), ErrorKind::timeout);
    // The 0x64 for channel 1 arrives while channel 2 waits; channel 2's own answer is late too.
    EXPECT_EQ(FailureOf([&] { controller.set_output(2, true); }).kind(), ErrorKind::timeout);
    controller.set_timeout(1000ms);
    const orvex::Error refused = FailureOf([&] { controller.set_output(2, true); });
    EXPECT_EQ(refused.kind(), ErrorKind::refused);
    EXPECT_EQ(refused.channel(), 2);
    controller.set_output(3, true);
}

TEST(LateAnswer, ADeviceReadGetsItsOwnReport)
{
    CSimProcess sim({"--address", "1,2", "--reply-delay", "600"});
    orvex::Controller controller(sim.Path(), 1, 500ms);
    EXPECT_EQ(FailureOf([&] { controller.read_config(); }).kind(), ErrorKind::timeout);
    controller.use_device(2);
    controller.set_timeout(1500ms);
    EXPECT_EQ(controller.read_config().device_number, 2);
}

TEST(LateAnswer, AReportNamingAnotherDeviceIsMalformed)
{
    // Without the settle time, only the report's device number keeps device 1's late report
    // from passing for device 2's.
    CSimProcess sim({"--address", "1,2", "--reply-delay", "600"});
    orvex::Controller controller(sim.Path(), 1, 500ms);
    controller.set_settle_time(0ms);
    EXPECT_EQ(FailureOf([&] { controller.read_config(); }).kind(), ErrorKind::timeout);
    controller.use_device(2);
    controller.set_timeout(1500ms);
    const orvex::Error error = FailureOf([&] { controller.read_config(); });
    EXPECT_EQ(error.kind(), ErrorKind::malformed);
    EXPECT_NE(std::string(error.what()).find("names device 1"), std::string::npos) << error.what();
}

TEST(LateAnswer, ScanNamesOnlyDevicesThatAnsweredForThemselves)
{
    // Every device answers after the timeout: none counts, and no late report is taken for the
    // next number's (the scan does not wait for the line to settle between its reads).
    CSimProcess sim({"--address", "1,2", "--reply-delay", "500"});
    orvex::Controller controller(sim.Path(), 1, 450ms);
    EXPECT_EQ(controller.scan(), std::vector<int>{});
    // Given the time, each device answers for itself.
    controller.set_timeout(1000ms);
    controller.use_device(2);
    EXPECT_EQ(controller.read_config().device_number, 2);
}

TEST(LateAnswer, TheRestOfASlowReportDoesNotAcceptTheNextCommand)
{
    // The report takes 440 ms on the wire after 100 ms: the read fails part way, and the rest of
    // the report holds many 0x64 bytes (a duration of 100 us).
    CSimProcess sim({"--pace", "--reply-delay", "100", "--refuse", "1"});
    orvex::Controller controller(sim.Path(), 1, 500ms);
    EXPECT_NE(FailureOf([&] { controller.read_config(); }).kind(), ErrorKind::refused);
    const orvex::Error refused = FailureOf([&] { controller.set_trigger(1, orvex::Trigger{}); });
    EXPECT_EQ(refused.kind(), ErrorKind::refused) << refused.what();
}

// A controller on a pseudo-terminal of this process, so that a test can put another program's
// bytes on the line exactly when it needs them: BeforeAnswer runs as each whole command has come
// in, before its answer goes out.
class CLineWithOthers {
public:
    using CClock = std::chrono::steady_clock;
    using CBeforeAnswer = std::function<void(int nMaster, int nCommand)>;

    CLineWithOthers(const CChannelTable& table, CBeforeAnswer beforeAnswer)
        : m_device(table, 1, SSimFaults{}), m_beforeAnswer(std::move(beforeAnswer))
    {
        if (::openpty(&m_nMaster, &m_nSlave, m_szName, nullptr, nullptr) != 0)
            throw std::runtime_error("no pseudo-terminal");
        m_line = std::thread([this] { Serve(); });
    }
    ~CLineWithOthers()
    {
        m_bStop = true;
        m_line.join();
        ::close(m_nSlave);
        ::close(m_nMaster);
    }

    const char* Path() const { return m_szName; }
    int Commands() const { return m_nCommands; }
    CClock::time_point FirstCommandAt() const { return m_firstCommandAt.load(); }

    // Another program's bytes, waiting in the line's input queue when this returns.
    void PutWaiting(const std::vector<uint8_t>& bytes)
    {
        int nBefore = 0;
        ::ioctl(m_nSlave, FIONREAD, &nBefore);
        ASSERT_EQ(::write(m_nMaster, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ASSERT_TRUE(Eventually([&] {
            int nQueued = 0;
            ::ioctl(m_nSlave, FIONREAD, &nQueued);
            return nQueued >= nBefore + static_cast<int>(bytes.size());
        }));
    }

private:
    void Serve()
    {
        while (!m_bStop) {
            pollfd pfd{m_nMaster, POLLIN, 0};
            if (::poll(&pfd, 1, 10) <= 0)
                continue;
            uint8_t chunk[64];
            const ssize_t n = ::read(m_nMaster, chunk, sizeof chunk);
            const CClock::time_point arrived = CClock::now();
            for (ssize_t i = 0; i < n; ++i) {
                if (m_nFrameBytes++ == 0)
                    m_frameStart = arrived;
                const std::vector<uint8_t> answer = m_device.OnByte(chunk[i]);
                if (answer.empty())
                    continue;
                if (++m_nCommands == 1)
                    m_firstCommandAt = arrived;
                // A frame written at once still takes its wire time to reach a controller.
                std::this_thread::sleep_until(m_frameStart + BYTE_TIME * m_nFrameBytes);
                m_nFrameBytes = 0;
                m_beforeAnswer(m_nMaster, m_nCommands);
                (void)!::write(m_nMaster, answer.data(), answer.size());
            }
        }
    }

    CSimController m_device;
    CBeforeAnswer m_beforeAnswer;
    int m_nMaster = -1;
    int m_nSlave = -1;
    char m_szName[256] = {};
    static constexpr std::chrono::microseconds BYTE_TIME{521};  // 19200 baud, ten bits a byte
    int m_nFrameBytes = 0;
    CClock::time_point m_frameStart{};
    std::atomic<int> m_nCommands{0};
    std::atomic<CClock::time_point> m_firstCommandAt{};
    std::atomic<bool> m_bStop{false};
    std::thread m_line;
};

// The rest of a configuration report (seen so on a loaded machine): 0x64 and 0x84 bytes among
// its values, and the tail of its frame.
const std::vector<uint8_t> REPORT_REST = {
    0x32, 0x12, 0x0F, 0x00, 0x00, 0x13, 0x0F, 0x00, 0x00, 0x14, 0x0F, 0x00, 0x0A, 0x15, 0x0F, 0x00, 0x00,
    0x16, 0x0F, 0x00, 0x64, 0x20, 0x0F, 0x00, 0x00, 0x21, 0x0F, 0x00, 0x64, 0x30, 0x10, 0x00, 0x00, 0x01,
    0x10, 0x00, 0x00, 0x02, 0x10, 0x00, 0x00, 0x05, 0x10, 0x01, 0x90, 0x10, 0x10, 0x00, 0x00, 0x11, 0x10,
    0x00, 0x32, 0x12, 0x10, 0x00, 0x00, 0x13, 0x10, 0x00, 0x00, 0x14, 0x10, 0x00, 0x0A, 0x15, 0x10, 0x00,
    0x00, 0x16, 0x10, 0x00, 0x64, 0x20, 0x10, 0x00, 0x00, 0x21, 0x10, 0x00, 0x64, 0x65, 0x68, 0x84};

CChannelTable TableWithCurrent234()
{
    CChannelTable table;
    ResetTable(table);
    table[2].nCurrent = 234;
    return table;
}

TEST(FreshLine, AReadThatAnotherProcesssTailSpoiledIsSentOnceMore)
{
    // Another process gave up on its read and ended while the report still came. The rest of
    // it paused as this process's read went out, then ran on into the answer; a 0x64 in it
    // starts a frame that swallows the real report's head, so nothing in the bytes checks. A
    // read is sent once more after the line has settled, and its clean answer is the one told.
    CLineWithOthers line(TableWithCurrent234(), [](int nMaster, int nCommand) {
        if (nCommand == 1) {
            // Past the command's own wire time (5.7 ms).
            std::this_thread::sleep_for(20ms);
            (void)!::write(nMaster, REPORT_REST.data(), REPORT_REST.size());
        }
    });
    orvex::Controller controller(line.Path(), 1, 1000ms);
    controller.set_settle_time(100ms);
    std::optional<orvex::Configuration> config;
    try {
        config = controller.read_config();
    } catch (const orvex::Error& e) {
        ADD_FAILURE() << "the read failed: " << e.what();
    }
    EXPECT_EQ(line.Commands(), 2);
    if (config) {
        EXPECT_EQ(config->channel(3).current_ma, 234);
    }
}

// The first command on a line just opened, with another program's bytes on it: already waiting
// (the line is settled before anything goes out: at the default settle time, a short one and
// none), or arriving as the command goes out (too early to be its answer: a read is sent again
// once the line has settled, a setting never is, and says that whether it was taken is unknown).
struct SFreshCase {
    const char* pszName;
    bool bWaiting;  // the bytes wait before the command; otherwise they come as it goes out
    bool bRead;
    int nCommands;    // what the controller received
    bool bSucceeds;
    // The settle time set; none: the library's default.
    std::optional<std::chrono::milliseconds> settle = 100ms;
};
void PrintTo(const SFreshCase& c, std::ostream* os) { *os << c.pszName; }

class FreshLineOthersBytes : public ::testing::TestWithParam<SFreshCase> {};

TEST_P(FreshLineOthersBytes, AreNeverTakenForTheAnswer)
{
    const SFreshCase& c = GetParam();
    CLineWithOthers line(TableWithCurrent234(), [](int, int) {});
    orvex::Controller controller(line.Path(), 1, 1000ms);
    if (c.settle)
        controller.set_settle_time(*c.settle);
    const std::chrono::milliseconds settle = c.settle.value_or(orvex::Controller::default_settle_time);
    CLineWithOthers::CClock::time_point waitingSince{};
    bool bPut = false;
    if (c.bWaiting) {
        line.PutWaiting(REPORT_REST);
        waitingSince = CLineWithOthers::CClock::now();
    } else {
        // Just before the frame is written: the bytes are there when the wait for its answer
        // begins, well inside the command's own wire time (the setting is a trigger frame of
        // 35 bytes, 18 ms, so that a busy machine cannot stretch the one into the other).
        controller.set_trace([&](const char* pszDirection, const std::vector<uint8_t>&) {
            if (!bPut && std::string(pszDirection) == "TX") {
                bPut = true;
                line.PutWaiting(REPORT_REST);
            }
        });
    }
    std::string strFailure;
    try {
        if (c.bRead)
            EXPECT_EQ(controller.read_config().channel(3).current_ma, 234);
        else
            controller.set_trigger(1, orvex::Trigger{});
    } catch (const orvex::Error& e) {
        strFailure = e.what();
        EXPECT_EQ(e.kind(), ErrorKind::malformed) << strFailure;
        EXPECT_NE(strFailure.find("whether it was taken is not known"), std::string::npos) << strFailure;
    }
    EXPECT_EQ(strFailure.empty(), c.bSucceeds) << strFailure;
    EXPECT_TRUE(Eventually([&] { return line.Commands() >= c.nCommands; }, 2s));
    EXPECT_EQ(line.Commands(), c.nCommands);
    if (c.bWaiting) {
        EXPECT_GE(line.FirstCommandAt() - waitingSince, settle) << "sent before the line had settled";
    }
}

const SFreshCase FRESH_CASES[] = {
    {"SettingWithBytesWaiting", true, false, 1, true},
    {"SettingWithBytesWaitingAtTheDefaultSettle", true, false, 1, true, std::nullopt},
    {"ReadWithBytesWaiting", true, true, 1, true},
    {"ReadWithBytesWaitingAndNoSettleTime", true, true, 1, true, 0ms},
    {"SettingWithBytesAsItGoesOut", false, false, 1, false},
    {"ReadWithBytesAsItGoesOut", false, true, 2, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, FreshLineOthersBytes, ::testing::ValuesIn(FRESH_CASES),
                         [](const ::testing::TestParamInfo<SFreshCase>& p) { return std::string(p.param.pszName); });

TEST(Timeout, TooShortForTheAnswerIsRefusedBeforeSending)
{
    CSimProcess sim({"--pace"});
    orvex::Controller controller(sim.Path(), 1, 300ms);
    const orvex::Error error = FailureOf([&] { controller.read_config(); });
    EXPECT_EQ(error.kind(), ErrorKind::invalid_argument);
    // The read and its report: (11 + 843) bytes x 10 / 19200 baud = 444.8 ms.
    EXPECT_NE(std::string(error.what()).find("445 ms on the wire"), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("the shortest timeout that works is 445 ms"), std::string::npos)
        << error.what();
    EXPECT_EQ(FailureOf([&] { controller.scan(); }).kind(), ErrorKind::invalid_argument);
    EXPECT_TRUE(sim.LogLines().empty());
    // Both edges: 1 ms short is refused unsent; the shortest that works sends.
    controller.set_timeout(444ms);
    EXPECT_EQ(FailureOf([&] { controller.read_config(); }).kind(), ErrorKind::invalid_argument);
    EXPECT_TRUE(sim.LogLines().empty());
    controller.set_timeout(445ms);
    try {
        controller.read_config();
    } catch (const orvex::Error& e) {
        EXPECT_NE(e.kind(), ErrorKind::invalid_argument) << e.what();
    }
    EXPECT_EQ(sim.LogLines(), std::vector<std::string>{HexText(ReadConfiguration(1))});
    // A single-byte answer fits a short timeout.
    controller.set_timeout(20ms);
    // The read at the edge may have ended part way; the rest of its report must pass first.
    controller.set_settle_time(100ms);
    controller.set_output(1, true);
    EXPECT_EQ(sim.LogLines(), (std::vector<std::string>{HexText(ReadConfiguration(1)), HexText(SetOutputSwitch(1, 1, true))}));
}

TEST(Timeout, AWriteTheLineDoesNotTakeIsATimeoutAndClosesThePort)
{
    // A pseudo-terminal whose output is held, as by an XOFF from the far end: nothing drains.
    int nMaster = -1, nSlave = -1;
    char szName[256] = {};
    ASSERT_EQ(::openpty(&nMaster, &nSlave, szName, nullptr, nullptr), 0);
    ASSERT_EQ(::tcflow(nSlave, TCOOFF), 0);
    orvex::Controller controller(szName, 1, 200ms);
    const orvex::Error failure = FailureOf([&] { controller.set_output(1, true); });
    EXPECT_EQ(failure.kind(), ErrorKind::timeout);
    EXPECT_STREQ(failure.what(), "channel 1 output: the port did not take the command within 206 ms; it was closed");
    EXPECT_FALSE(controller.is_open());
    EXPECT_EQ(FailureOf([&] { controller.set_output(1, true); }).kind(), ErrorKind::closed);
    ::close(nSlave);
    ::close(nMaster);
}

// --- Channel faults in reports ------------------------------------------------------------------

TEST(ChannelFault, IsReportedPerChannelAndTheReadSucceeds)
{
    CSimProcess sim({"--channel-fault", "4", "--lamp", "9=short", "--address", "5"});
    orvex::Controller controller(sim.Path(), 5);
    controller.set_current(12, 77);
    const orvex::Configuration config = controller.read_config();
    for (const orvex::Channel& c : config.channels)
        EXPECT_EQ(c.channel_fault, c.number == 4) << "channel " << c.number;
    // Decoding went on after the fault entry.
    EXPECT_EQ(config.channel(9).lamp, orvex::Lamp::short_circuit);
    EXPECT_EQ(config.channel(12).current_ma, 77);
    EXPECT_EQ(config.device_number, 5);
    // The fifteen numbers that do not answer each cost a timeout: the shortest a report fits in.
    controller.set_timeout(500ms);
    EXPECT_EQ(controller.scan(), std::vector<int>{5});

    SConfiguration dumped;
    ASSERT_EQ(ParseConfiguration(controller.dump(), dumped), "");
    for (int n = 1; n <= CHANNEL_COUNT; ++n)
        EXPECT_EQ(dumped.channelFault[n - 1], n == 4) << "channel " << n;
}

TEST(ChannelFault, WatchTellsOfItAtTheStartAndWhenItComesAndGoes)
{
    const std::string strControl = ControlSocket("exchange-fault.sock");
    CSimProcess sim({"--channel-fault", "2", "--control", strControl});
    orvex::Controller controller(sim.Path());
    std::vector<orvex::Event> seen;
    for (const orvex::Event& event : controller.watch(10ms)) {
        seen.push_back(event);
        if (seen.size() == 1) {
            EXPECT_EQ(SimControl(strControl, "channel-fault 6 on"), "ok");
        }
        if (seen.size() == 2) {
            EXPECT_EQ(SimControl(strControl, "channel-fault 2 off"), "ok");
        }
        if (seen.size() == 3)
            break;
    }
    ASSERT_EQ(seen.size(), 3u);
    const struct {
        orvex::Event::Kind kind;
        int nChannel;
        int nNew;
    } expected[] = {{orvex::Event::Kind::channel_fault, 2, 1},
                    {orvex::Event::Kind::channel_fault, 6, 1},
                    {orvex::Event::Kind::channel_fault_cleared, 2, 0}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].kind, expected[i].kind) << i;
        EXPECT_EQ(seen[i].channel, expected[i].nChannel) << i;
        EXPECT_EQ(seen[i].field, orvex::Field::channel_fault) << i;
        EXPECT_EQ(seen[i].new_value, expected[i].nNew) << i;
    }
}

// --- Watches ------------------------------------------------------------------------------------

TEST(Watch, AStopBeforeTheWatchStartsWins)
{
    CSimProcess sim({"--lamp", "3=open"});
    orvex::Controller controller(sim.Path());
    controller.stop_watch();
    std::atomic<bool> bReturned{false};
    std::thread watcher([&] {
        controller.watch(10ms, [](const orvex::Event&) { return true; });
        bReturned = true;
    });
    const bool bEnded = Eventually([&] { return bReturned.load(); }, 5s);
    if (!bEnded)
        controller.stop_watch();
    watcher.join();
    EXPECT_TRUE(bEnded) << "the stop given before the watch started was lost";
    EXPECT_TRUE(sim.LogLines().empty());
    // The stop was used up: the next watch runs.
    orvex::Watch events = controller.watch(10ms);
    auto it = events.begin();
    ASSERT_NE(it, events.end());
    EXPECT_EQ(it->channel, 3);
}

TEST(Watch, TwoWatchesOnOneHandleKeepTheirOwnBaseline)
{
    CSimProcess sim({"--lamp", "3=open"});
    orvex::Controller controller(sim.Path());
    orvex::Watch first = controller.watch(10ms);
    auto it = first.begin();
    ASSERT_NE(it, first.end());
    EXPECT_EQ(it->kind, orvex::Event::Kind::lamp_fault);
    controller.set_current(7, 120);

    orvex::Watch second = controller.watch(10ms);
    auto other = second.begin();
    ASSERT_NE(other, second.end());
    EXPECT_EQ(other->kind, orvex::Event::Kind::lamp_fault);
    controller.set_current(8, 5);

    // The first watch still compares with its own last read: channel 7's change is news to it.
    ++it;
    ASSERT_NE(it, first.end());
    EXPECT_EQ(it->channel, 7);
    EXPECT_EQ(it->field, orvex::Field::current);
    EXPECT_EQ(it->new_value, 120);
}

// --- Apply --------------------------------------------------------------------------------------

std::string Document(std::initializer_list<int> channels)
{
    std::string strItems;
    for (int n : channels) {
        strItems += std::string(strItems.empty() ? "" : ",") + R"({"channel": )" + std::to_string(n) +
                    R"(, "output": true, "current": 10, "max_current": 400, "max_current_auto": false,
                    "trigger": false, "source": "internal", "frequency": 50, "mode": "level", "polarity": "high",
                    "delay": 10, "delay_unit": "us", "duration": 100, "duration_unit": "us", "boost": false,
                    "boost_percent": 100})";
    }
    return R"({"address": 1, "channels": [)" + strItems + "]}";
}

TEST(Apply, AFailureSaysWhichChannelsWereAppliedAndWhichStepFailed)
{
    CSimProcess sim({"--refuse", "3"});
    orvex::Controller controller(sim.Path());
    try {
        controller.apply(Document({1, 2, 3, 4}));
        FAIL() << "the apply did not fail";
    } catch (const orvex::ApplyError& error) {
        EXPECT_EQ(error.kind(), ErrorKind::refused);
        EXPECT_EQ(error.channel(), 3);
        EXPECT_EQ(error.applied_channels(), (std::vector<int>{1, 2}));
        EXPECT_EQ(error.failed_step(), "channel 3 maximum current");
        EXPECT_NE(std::string(error.what()).find("channels 1, 2"), std::string::npos) << error.what();
    }
}

TEST(Apply, ADryRunListsTheFramesAnApplySendsAndSendsNothing)
{
    CSimProcess sim;
    orvex::Controller controller(sim.Path(), 4);
    const std::string strDocument = Document({2, 5});
    const std::vector<orvex::PlannedCommand> plan = controller.apply_dry_run(strDocument);
    EXPECT_TRUE(sim.LogLines().empty());
    ASSERT_EQ(plan.size(), 10u);
    EXPECT_EQ(plan[0].step, "channel 2 maximum current");
    EXPECT_EQ(plan[9].step, "channel 5 boost");

    CSimProcess other({"--address", "4"});
    orvex::Controller target(other.Path(), 4);
    target.apply(strDocument);
    std::vector<std::string> planned;
    for (const orvex::PlannedCommand& command : plan)
        planned.push_back(HexText(command.frame));
    EXPECT_EQ(other.LogLines(), planned);
}

// --- Several controllers on one line ------------------------------------------------------------

TEST(SharedLine, TwoThreadsServingTwoDevicesDoNotRace)
{
    CSimProcess sim({"--address", "1,2", "--noise"});
    orvex::Controller first(sim.Path(), 1);
    orvex::Controller second = first.for_device(2);
    constexpr int COMMANDS = 30;
    auto worker = [](orvex::Controller& controller, int nChannel) {
        for (int i = 0; i < COMMANDS; ++i) {
            controller.set_current(nChannel, i);
            if (i % 10 == 0) {
                EXPECT_EQ(controller.read_config().channel(nChannel).current_ma, i);
            }
        }
    };
    std::thread a(worker, std::ref(first), 1);
    std::thread b(worker, std::ref(second), 2);
    a.join();
    b.join();
    std::vector<std::string> toFirst, toSecond;
    for (const std::string& line : sim.LogLines())
        if (line.rfind("64 06 10 01 02", 0) == 0)
            toFirst.push_back(line);
        else if (line.rfind("64 06 10 02 02", 0) == 0)
            toSecond.push_back(line);
    ASSERT_EQ(toFirst.size(), size_t{COMMANDS});
    ASSERT_EQ(toSecond.size(), size_t{COMMANDS});
    for (int i = 0; i < COMMANDS; ++i) {
        EXPECT_EQ(toFirst[static_cast<size_t>(i)], HexText(SetCurrent(1, 1, i)));
        EXPECT_EQ(toSecond[static_cast<size_t>(i)], HexText(SetCurrent(2, 2, i)));
    }
    EXPECT_EQ(first.read_config().device_number, 1);
    EXPECT_EQ(second.read_config().device_number, 2);

    // The line stays open while any handle holds it.
    first.close();
    EXPECT_TRUE(second.is_open());
    second.set_output(1, true);
}

} // namespace

namespace {

// --- The trace callback ---------------------------------------------------------------------------

TEST(Trace, ACallFromTheTraceFailsClearlyInsteadOfWaitingForItself)
{
    CSimProcess sim;
    orvex::Controller controller(sim.Path(), 1, 1000ms);
    orvex::Controller neighbour = controller.for_device(2);
    std::vector<std::string> failures;
    controller.set_trace([&](const char*, const std::vector<uint8_t>&) {
        for (orvex::Controller* p : {&controller, &neighbour}) {
            try {
                p->set_output(2, true);
                failures.push_back("no failure");
            } catch (const orvex::Error& error) {
                EXPECT_EQ(error.kind(), ErrorKind::invalid_argument);
                failures.push_back(error.what());
            }
        }
    });
    controller.set_output(1, true);
    ASSERT_EQ(failures.size(), 4u);  // TX and RX, each trying both handles on the line
    for (const std::string& strFailure : failures)
        EXPECT_NE(strFailure.find("cannot be used from its trace callback"), std::string::npos) << strFailure;
    // Nothing but the traced command went out, and the line serves calls as before.
    controller.set_trace(nullptr);
    controller.set_output(3, true);
    EXPECT_EQ(sim.LogLines(), (std::vector<std::string>{HexText(SetOutputSwitch(1, 1, true)), HexText(SetOutputSwitch(1, 3, true))}));
}

// --- A stop while other handles' reads are queued on the line ---------------------------------------

// The watch's handle is closed (as orvex_free and Python's close() do) or stopped while two other
// handles keep reads queued on a paced line: the watch ends within the exchange in progress, not
// after the queued reads. Counted in exchanges that begin after the stop.
class WatchStopOnABusyLine : public ::testing::TestWithParam<bool> {};

TEST_P(WatchStopOnABusyLine, EndsWithinOneExchange)
{
    const bool bClose = GetParam();
    CSimProcess sim({"--pace"});
    orvex::Controller watched(sim.Path(), 1, 1000ms);
    std::atomic<int> nSent{0};
    watched.set_trace([&](const char* pszDirection, const std::vector<uint8_t>&) {
        if (std::string(pszDirection) == "TX")
            ++nSent;
    });
    orvex::Controller first = watched.for_device(1);
    orvex::Controller second = watched.for_device(1);
    std::atomic<bool> bBusy{true};
    const auto keepReading = [&](orvex::Controller& c) {
        while (bBusy)
            c.read_config();
    };
    std::atomic<int> nEvents{0};
    std::atomic<int> nSentAtEnd{-1};
    std::thread watcher([&] {
        orvex::Watch events = watched.watch(0ms);
        while (events.next())
            ++nEvents;
        nSentAtEnd = nSent.load();
    });
    ASSERT_TRUE(Eventually([&] { return nSent >= 1; }));
    std::thread a(keepReading, std::ref(first));
    std::thread b(keepReading, std::ref(second));
    // Both readers are queued behind whoever holds the line.
    ASSERT_TRUE(Eventually([&] { return nSent >= 4; }, 20s));
    const int nSentAtStop = nSent;
    if (bClose)
        watched.close();
    else
        watched.stop_watch();
    ASSERT_TRUE(Eventually([&] { return nSentAtEnd >= 0; }, 20s));
    bBusy = false;
    a.join();
    b.join();
    watcher.join();
    // The exchange that began just before the stop may still be the watch's; no later one is.
    EXPECT_LE(nSentAtEnd - nSentAtStop, 1) << "the watch waited for the reads queued on the line";
}

INSTANTIATE_TEST_SUITE_P(CloseOrStop, WatchStopOnABusyLine, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Close" : "StopWatch"; });

} // namespace

namespace {

// --- Scan's wait --------------------------------------------------------------------------------

// scan() takes a number as absent when its report has not begun scan_answer_start after the read
// went out, whatever the timeout: a controller that begins well inside that is found, one that
// begins well after it is not (the read itself would still get it).
struct SScanStart {
    int nReplyDelayMs;
    bool bFound;
};

class ScanAnswerStart : public ::testing::TestWithParam<SScanStart> {};

TEST_P(ScanAnswerStart, FollowsTheReadsWireTimeNotTheTimeout)
{
    CSimProcess sim({"--address", "3", "--reply-delay", std::to_string(GetParam().nReplyDelayMs)});
    orvex::Controller controller(sim.Path(), 1, orvex::Controller::default_timeout);
    controller.set_settle_time(0ms);
    EXPECT_EQ(controller.scan(), GetParam().bFound ? std::vector<int>{3} : std::vector<int>{});
    EXPECT_EQ(sim.LogLines().size(), 16u);
    controller.use_device(3);
    EXPECT_EQ(controller.read_config().device_number, 3);
}

INSTANTIATE_TEST_SUITE_P(Edges, ScanAnswerStart, ::testing::Values(SScanStart{50, true}, SScanStart{450, false}),
                         [](const ::testing::TestParamInfo<SScanStart>& param) {
                             return param.param.bFound ? "BeginsInTime" : "BeginsTooLate";
                         });

} // namespace

namespace {

// --- A probe's wait -------------------------------------------------------------------------------

// probe() gives up when the report has not begun scan_answer_start after sending: a controller
// that begins well inside it is read, one that begins well after it is a timeout that names the
// wait; a silence that long leaves the line trusted, so the next command goes out at once even
// with the default settle time.
struct SProbeStart {
    int nReplyDelayMs;
    bool bRead;
};

class ProbeAnswerStart : public ::testing::TestWithParam<SProbeStart> {};

TEST_P(ProbeAnswerStart, CostsAControllersStartNotATimeout)
{
    CSimProcess sim({"--pace", "--reply-delay", std::to_string(GetParam().nReplyDelayMs)});
    orvex::Controller controller(sim.Path());
    if (GetParam().bRead) {
        EXPECT_EQ(controller.probe().device_number, 1);
        return;
    }
    const orvex::Error error = FailureOf([&] { controller.probe(); });
    EXPECT_EQ(error.kind(), ErrorKind::timeout);
    EXPECT_NE(std::string(error.what()).find("began within 306 ms"), std::string::npos) << error.what();
    // The late report still comes; a silent controller's would not. What counts here is that the
    // next command was not held for a settle time: the report began after the probe gave up.
    EXPECT_EQ(sim.LogLines().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Edges, ProbeAnswerStart, ::testing::Values(SProbeStart{50, true}, SProbeStart{600, false}),
                         [](const ::testing::TestParamInfo<SProbeStart>& param) {
                             return param.param.bRead ? "BeginsInTime" : "BeginsTooLate";
                         });

TEST(Probe, ASilentControllerLeavesTheLineTrusted)
{
    CSimProcess sim({"--pace", "--silent"});
    orvex::Controller controller(sim.Path());
    EXPECT_EQ(FailureOf([&] { controller.probe(); }).kind(), ErrorKind::timeout);
    // A read that times out distrusts the line; a probe's silence does not.
    const auto probed = std::chrono::steady_clock::now();
    EXPECT_EQ(FailureOf([&] { controller.probe(); }).kind(), ErrorKind::timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - probed, orvex::Controller::default_settle_time)
        << "a probe after a probe's silence waited for the line to settle";
    EXPECT_EQ(FailureOf([&] { controller.read_config(); }).kind(), ErrorKind::timeout);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(FailureOf([&] { controller.probe(); }).kind(), ErrorKind::timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - before, orvex::Controller::default_settle_time)
        << "after a read's timeout the line settles first";
    EXPECT_EQ(sim.LogLines().size(), 4u);
}

// --- The echo's hold ----------------------------------------------------------------------------

// A line that echoes, where the adapter hands on the echo's first byte apart from the rest, and
// a controller that refuses. Held a moment (well inside the hold), the head is still taken for
// an echo; held far longer than the hold, it is the answer's under automatic echo, which is why an
// adapter that delivers in bursts is set to echo on, where the echo must be whole.
struct SSplitEcho {
    const char* pszName;
    std::chrono::milliseconds split;  // between the echo's head and the rest
    orvex::Echo echo;
    bool bRefused;                    // told the controller's refusal (else: taken as accepted)
};
void PrintTo(const SSplitEcho& c, std::ostream* os) { *os << c.pszName; }

class SplitEcho : public ::testing::TestWithParam<SSplitEcho> {};

TEST_P(SplitEcho, IsAnEchoWithinTheHoldOrWhenTheLineIsSetToEcho)
{
    const SSplitEcho& c = GetParam();
    const SCommandFrame frame = SetOutputSwitch(1, 2, true);
    CLineWithOthers line(TableWithCurrent234(), [&](int nMaster, int) {
        (void)!::write(nMaster, frame.by, 1);
        std::this_thread::sleep_for(c.split);
        (void)!::write(nMaster, frame.by + 1, static_cast<size_t>(frame.nLength - 1));
        const uint8_t refused = ANSWER_REFUSED;
        (void)!::write(nMaster, &refused, 1);
    });
    orvex::Controller controller;
    controller.set_echo(c.echo);
    controller.open(line.Path(), 1, 500ms);
    std::optional<orvex::Error> failure;
    try {
        controller.set_output(2, true);
    } catch (const orvex::Error& e) {
        failure = e;
    }
    ASSERT_EQ(failure.has_value(), c.bRefused);
    if (failure) {
        EXPECT_EQ(failure->kind(), ErrorKind::refused) << failure->what();
    }
}

// The double answers only after the command's wire time, so the head comes past the command's own
// wire time: the hold is 1 ms from there.
const SSplitEcho SPLIT_ECHOES[] = {
    {"TogetherAuto", 0ms, orvex::Echo::automatic, true},
    {"SplitFarPastTheHoldAutoTakesTheHeadForTheAnswer", 40ms, orvex::Echo::automatic, false},
    {"SplitFarPastTheHoldEchoOn", 40ms, orvex::Echo::on, true},
};
INSTANTIATE_TEST_SUITE_P(Holds, SplitEcho, ::testing::ValuesIn(SPLIT_ECHOES),
                         [](const ::testing::TestParamInfo<SSplitEcho>& p) { return std::string(p.param.pszName); });

}  // namespace

namespace {

TEST(SplitEcho, AReadsOwnFrameHeldApartIsNeverItsReport)
{
    // The echo's head alone, the rest far past the hold: the head is handed on as the report's,
    // the read's own frame then checks whole, and is still its echo; the report after it is read.
    const SCommandFrame read = ReadConfiguration(1);
    CLineWithOthers line(TableWithCurrent234(), [&](int nMaster, int) {
        (void)!::write(nMaster, read.by, 1);
        std::this_thread::sleep_for(40ms);
        (void)!::write(nMaster, read.by + 1, static_cast<size_t>(read.nLength - 1));
    });
    orvex::Controller controller(line.Path(), 1, 1000ms);
    EXPECT_EQ(controller.read_config().channel(3).current_ma, 234);
    EXPECT_EQ(line.Commands(), 1);
}

}  // namespace
