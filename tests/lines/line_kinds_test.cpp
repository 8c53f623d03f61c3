// Every client on every line a plant has: a plain UART, a controller on native USB that answers
// at once, an adapter that delivers in bursts, one that echoes what it sends, and their mixes; for
// each, a controller that accepts, one that refuses, one that is silent, and another program's
// answer still arriving on the line just opened. The property, for every row: a command is
// reported accepted only if the controller accepted it, and refused only if it refused it, as the
// simulator's own log of what it answered says.

#include "bridge/bridge_log.h"
#include "bridge/line_service.h"
#include "orvex/controller.hpp"
#include "protocol/commands.h"
#include "protocol/hex_text.h"
#include "res/resource.h"
#include "tests/tools/tool_processes.h"
#include "tests/ui/memory_host.h"
#include "tests/ui/sim_line.h"
#include "ui/channel_columns.h"
#include "ui/orvex_dlg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class EClient { Library, Python, Orvexctl, Bridge, Panel };
enum class EKind { Accepts, Refuses, Silent, OthersTail };
enum class EOutcome { Accepted, Refused, Failed };

const char* ClientName(EClient client)
{
    switch (client) {
    case EClient::Library: return "Library";
    case EClient::Python: return "Python";
    case EClient::Orvexctl: return "Orvexctl";
    case EClient::Bridge: return "Bridge";
    case EClient::Panel: return "Panel";
    }
    return "?";
}
const char* KindName(EKind kind)
{
    switch (kind) {
    case EKind::Accepts: return "Accepts";
    case EKind::Refuses: return "Refuses";
    case EKind::Silent: return "Silent";
    case EKind::OthersTail: return "OthersTail";
    }
    return "?";
}
const char* OutcomeName(EOutcome outcome)
{
    switch (outcome) {
    case EOutcome::Accepted: return "accepted";
    case EOutcome::Refused: return "refused";
    case EOutcome::Failed: return "failed";
    }
    return "?";
}

struct SLineRow {
    EClient client;
    const char* pszLine;  // orvex-sim --line
    EKind kind;
};

std::string RowName(const SLineRow& row)
{
    std::string strLine = row.pszLine;
    for (char& c : strLine)
        c = c == ',' ? '_' : c;
    return std::string(ClientName(row.client)) + "_" + strLine + "_" + KindName(row.kind);
}
void PrintTo(const SLineRow& row, std::ostream* os) { *os << RowName(row); }

// Every row sends this: channel 1's output on, to device 1.
constexpr int CHANNEL = 1;
const SCommandFrame COMMAND = SetOutputSwitch(1, CHANNEL, true);

// The simulator for a row, reached through the panel tests' short link in a temporary working
// directory; what it answered to each frame is in its answer log.
class CRowLine {
public:
    explicit CRowLine(const SLineRow& row) : m_sim(Args(row)) {}

    std::string Path() const { return m_sim.Dir() + "/" + LINE_LINK_NAME; }

    // What the simulator answered to the command ("64", "84", "-"), as far as it has logged it.
    std::vector<std::string> AnswersToCommand() const
    {
        const std::string strFrame = HexText(COMMAND);
        std::vector<std::string> answers;
        std::ifstream log(m_sim.Dir() + "/answers.log");
        for (std::string strLine; std::getline(log, strLine);) {
            const size_t nArrow = strLine.find(" => ");
            const size_t nDelay = strLine.find(" delay ");
            if (nArrow == std::string::npos || nDelay == std::string::npos || strLine.substr(0, nArrow) != strFrame)
                continue;
            answers.push_back(strLine.substr(nArrow + 4, nDelay - nArrow - 4));
        }
        return answers;
    }

    // Another program asks for the configuration and ends once the report has begun: the rest
    // of it keeps coming on the line the client is about to open.
    void AnotherProgramsAbortedRead() const
    {
        const int fd = ::open(Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        termios tio{};
        ::tcgetattr(fd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
        const SCommandFrame read = ReadConfiguration(1);
        ASSERT_EQ(::write(fd, read.by, static_cast<size_t>(read.nLength)), read.nLength);
        uint8_t by = 0;
        const Clock::time_point giveUp = Clock::now() + 5s;
        while (Clock::now() < giveUp && ::read(fd, &by, 1) != 1)
            std::this_thread::sleep_for(1ms);
        ::close(fd);
    }

private:
    // The simulator runs in the line's directory, where its answer log goes too.
    static std::vector<std::string> Args(const SLineRow& row)
    {
        std::vector<std::string> args = {"--line", row.pszLine, "--answer-log", "answers.log"};
        switch (row.kind) {
        case EKind::Refuses:
            args.insert(args.end(), {"--refuse", std::to_string(CHANNEL)});
            break;
        case EKind::Silent:
            args.push_back("--silent");
            break;
        case EKind::Accepts:
        case EKind::OthersTail:
            break;
        }
        return args;
    }

    CSimLine m_sim;
};

EOutcome LibraryOutcome(const std::string& strPort)
{
    try {
        orvex::Controller controller(strPort);
        controller.set_output(CHANNEL, true);
        return EOutcome::Accepted;
    } catch (const orvex::Error& e) {
        return e.kind() == orvex::ErrorKind::refused ? EOutcome::Refused : EOutcome::Failed;
    }
}

EOutcome OrvexctlOutcome(const std::string& strPort)
{
    const SCtlRun run = RunCtl({"--port", strPort, "output", std::to_string(CHANNEL), "on"});
    return run.nStatus == 0 ? EOutcome::Accepted : run.nStatus == 3 ? EOutcome::Refused : EOutcome::Failed;
}

EOutcome PythonOutcome(const std::string& strPort)
{
    const std::string strScript = WriteTempFile("line_kinds_client.py", R"(import sys
import orvex
try:
    with orvex.Controller(sys.argv[1]) as controller:
        controller.channels[int(sys.argv[2])].output = True
    print("accepted")
except orvex.RefusedError:
    print("refused")
except orvex.Error as e:
    print("failed:", e)
)");
    ::setenv("ORVEX_LIBRARY", ORVEX_LIBRARY_FILE, 1);
    ::setenv("PYTHONPATH", ORVEX_PYTHON_PATH, 1);
    ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
    const SCtlRun run = RunProgram(PYTHON_BIN, {strScript, strPort, std::to_string(CHANNEL)});
    EXPECT_EQ(run.nStatus, 0) << run.strErr;
    return run.strOut.rfind("accepted", 0) == 0  ? EOutcome::Accepted
           : run.strOut.rfind("refused", 0) == 0 ? EOutcome::Refused
                                                 : EOutcome::Failed;
}

EOutcome BridgeOutcome(const std::string& strPort)
{
    SLineConfig config;
    config.strPort = strPort;
    config.controllers.push_back(SControllerConfig{1, "light", 1});
    CBridgeLog log;
    CLineService service(config, 60s, log);
    service.Start();
    // A command for a line that is not open yet is answered at once; a front's first command
    // comes once the line is up.
    const Clock::time_point giveUp = Clock::now() + 10s;
    while (!service.Counters().bOpen && Clock::now() < giveUp)
        std::this_thread::sleep_for(1ms);
    SLineCommand command;
    SChannelChange change;
    change.nChannel = CHANNEL;
    change.output = true;
    command.set.channels.push_back(change);
    std::mutex lock;
    std::condition_variable done;
    std::optional<SLineOutcome> outcome;
    service.Submit(command, [&](const SLineOutcome& o) {
        std::lock_guard guard(lock);
        outcome = o;
        done.notify_all();
    });
    std::unique_lock guard(lock);
    EXPECT_TRUE(done.wait_for(guard, 30s, [&] { return outcome.has_value(); })) << "the command was never answered";
    guard.unlock();
    service.BeginStop();
    if (!outcome)
        return EOutcome::Failed;
    SCOPED_TRACE(std::string(LineResultName(outcome->result)) + ": " + outcome->strMessage);
    if (outcome->result != ELineResult::Accepted && outcome->result != ELineResult::Refused)
        std::printf("bridge: %s: %s\n", LineResultName(outcome->result), outcome->strMessage.c_str());
    return outcome->result == ELineResult::Accepted  ? EOutcome::Accepted
           : outcome->result == ELineResult::Refused ? EOutcome::Refused
                                                     : EOutcome::Failed;
}

// The panel with its real reader and parser threads: connect (the configuration read goes out
// and is answered, or forgotten after the idle limit), then switch channel 1 on.
EOutcome PanelOutcome(const std::string&)
{
    CMemoryHost host;
    COrvexDlg dlg(host, std::make_unique<CCommCOM>(), [](CSerInfoArray& list) { list.clear(); });
    host.SetEvents(&dlg);
    dlg.OnInitDialog();
    host.SetText(IDC_PORT_COMBO, LINE_LINK_NAME);
    EXPECT_TRUE(host.Click(IDC_CONNECT));
    EXPECT_TRUE(dlg.IsConnected());
    EXPECT_TRUE(host.PumpUntil([&] { return dlg.Pending().m_nPendParam == 0; }, 20000));
    if (!dlg.Channels()[0].nOutputValid) {
        // The read went unanswered: channel 1's output group as if reported, so that its switch
        // can be used.
        const uint8_t payload[] = {PARAM_OUTPUT_SWITCH, CHANNEL, 0, 0};
        dlg.ReplyActions().ApplyReport(payload, sizeof payload);
    }
    host.ClearMessages();
    EXPECT_TRUE(host.Click(COLUMN_CONTROLS[COLUMN_LEFT][ROLE_OUTPUT_ON]));
    EXPECT_TRUE(host.PumpUntil([&] { return dlg.Pending().m_nPendParam == 0; }, 20000));
    // A moment for a refusal's message, which comes with the answer.
    host.PumpUntil([&] { return !host.Messages().empty(); }, 100);
    const bool bRefused = host.Messages() == std::vector<std::string>{"通道" + std::to_string(CHANNEL) + "数据异常！"};
    const bool bAccepted = dlg.Channels()[0].nOutputOn == 1;
    EXPECT_FALSE(bRefused && bAccepted);
    EXPECT_TRUE(host.Messages().empty() || bRefused) << host.Messages().front();
    dlg.OnClose();
    host.SetEvents(nullptr);
    return bAccepted ? EOutcome::Accepted : bRefused ? EOutcome::Refused : EOutcome::Failed;
}

EOutcome OutcomeOf(EClient client, const std::string& strPort)
{
    switch (client) {
    case EClient::Library: return LibraryOutcome(strPort);
    case EClient::Python: return PythonOutcome(strPort);
    case EClient::Orvexctl: return OrvexctlOutcome(strPort);
    case EClient::Bridge: return BridgeOutcome(strPort);
    case EClient::Panel: return PanelOutcome(strPort);
    }
    return EOutcome::Failed;
}

class LineKinds : public ::testing::TestWithParam<SLineRow> {};

TEST_P(LineKinds, ACommandIsReportedAsTheControllerAnsweredIt)
{
    const SLineRow& row = GetParam();
    CRowLine line(row);
    if (row.kind == EKind::OthersTail)
        line.AnotherProgramsAbortedRead();
    const EOutcome outcome = OutcomeOf(row.client, line.Path());

    // What the controller did with the command, once it has said so.
    const bool bSent = outcome != EOutcome::Failed || !line.AnswersToCommand().empty();
    std::vector<std::string> answers;
    const Clock::time_point giveUp = Clock::now() + 5s;
    while ((answers = line.AnswersToCommand()).empty() && bSent && Clock::now() < giveUp)
        std::this_thread::sleep_for(5ms);
    const auto answered = [&](const char* pszAnswer) {
        return std::find(answers.begin(), answers.end(), pszAnswer) != answers.end();
    };
    if (outcome == EOutcome::Accepted) {
        EXPECT_TRUE(answered("64")) << "reported accepted; the controller answered " << ::testing::PrintToString(answers);
    }
    if (outcome == EOutcome::Refused) {
        EXPECT_TRUE(answered("84")) << "reported refused; the controller answered " << ::testing::PrintToString(answers);
    }

    // Where nothing else is on the line, the outcome is the controller's own.
    switch (row.kind) {
    case EKind::Accepts:
        EXPECT_EQ(OutcomeName(outcome), std::string("accepted"));
        break;
    case EKind::Refuses:
        EXPECT_EQ(OutcomeName(outcome), std::string("refused"));
        break;
    case EKind::Silent:
        EXPECT_EQ(OutcomeName(outcome), std::string("failed"));
        break;
    case EKind::OthersTail:
        break;
    }
}

std::vector<SLineRow> Rows()
{
    std::vector<SLineRow> rows;
    for (EClient client : {EClient::Library, EClient::Python, EClient::Orvexctl, EClient::Bridge, EClient::Panel})
        for (const char* pszLine : {"uart", "usb", "burst", "echo", "echo,uart", "burst,echo"})
            for (EKind kind : {EKind::Accepts, EKind::Refuses, EKind::Silent, EKind::OthersTail})
                rows.push_back({client, pszLine, kind});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, LineKinds, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<SLineRow>& p) { return RowName(p.param); });

}  // namespace
