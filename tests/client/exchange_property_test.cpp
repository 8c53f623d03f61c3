// What the caller is told matches what the controller did, whatever the timing: tables of
// answer delays (below, at, just over and far over the timeout, past the settle time), refused
// channels, silence, noise, two devices on one line and back-to-back orvexctl processes, run
// against `orvex-sim --pace` on a pseudo-terminal. For every frame sent, the simulator's answer
// log says what it answered and after how long; a refusal or a late answer is never reported as
// something else, and an answer well inside the timeout is reported as what it was.
//
// ORVEX_EXCHANGE_ROUNDS (default 1) repeats each table; the soak runs it longer.

#include "../tools/tool_processes.h"

#include "orvex/controller.hpp"
#include "protocol/hex_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Scheduling on a loaded machine: an answer this far from the timeout may go either way.
constexpr int JITTER_MS = 25;
// The setting's command and answer (11 + 1 bytes) and a read's (11 + 843) on the wire.
constexpr int SETTING_WIRE_MS = 7;
constexpr int READ_WIRE_MS = 445;

// --- The tables ---------------------------------------------------------------------------------

enum class EExchangeCommand { Output, Read, Process };

struct SExchangeStep {
    const char* pszControl;  // a simulator control line sent first, or null
    EExchangeCommand eCommand;
    int nDevice = 1;
    int nChannel = 1;  // Output; the simulator refuses channel 2
    const char* pszArgs = "";       // Process: orvexctl's command and arguments
    int nProcessTimeoutMs = 0;      // Process: its --timeout
};

struct SExchangeCase {
    const char* pszName;
    int nTimeoutMs;
    int nSettleMs;
    std::vector<SExchangeStep> steps;
    const char* pszAddresses = "1";
    bool bNoise = false;
};

SExchangeStep Output(int nChannel, const char* pszControl = nullptr, int nDevice = 1)
{
    return {pszControl, EExchangeCommand::Output, nDevice, nChannel};
}
SExchangeStep Read(int nDevice, const char* pszControl = nullptr) { return {pszControl, EExchangeCommand::Read, nDevice}; }
SExchangeStep Process(const char* pszArgs, int nTimeoutMs, const char* pszControl = nullptr)
{
    return {pszControl, EExchangeCommand::Process, 1, 0, pszArgs, nTimeoutMs};
}

// An accepted command answered after each delay, then at once a refused one and an accepted
// one: a late 0x64 taken for the refusal shows as "accepted" where the simulator answered 0x84.
// The delays: below, at and just over the timeout, far over it, and past the settle time, all
// short of timeout + settle (an answer later than that is past what the settle time can know of).
std::vector<SExchangeStep> DelayTable(int nTimeoutMs, int nSettleMs)
{
    const int nLatest = nTimeoutMs + nSettleMs - 2 * JITTER_MS;
    const int delays[] = {nTimeoutMs / 2, nTimeoutMs, nTimeoutMs + 10, std::min(3 * nTimeoutMs, nLatest),
                          std::min(std::max(nSettleMs, nTimeoutMs) + 20, nLatest)};
    // The control lines live as long as the table's cases.
    static std::vector<std::unique_ptr<std::string>> s_lines;
    std::vector<SExchangeStep> steps;
    for (int nDelay : delays) {
        s_lines.push_back(std::make_unique<std::string>("delay-next " + std::to_string(nDelay)));
        steps.push_back(Output(1, s_lines.back()->c_str()));
        steps.push_back(Output(2));
        steps.push_back(Output(3));
    }
    return steps;
}

void PrintTo(const SExchangeCase& c, std::ostream* pOut) { *pOut << c.pszName; }

std::vector<SExchangeCase> ExchangeCases()
{
    std::vector<SExchangeCase> cases = {
        // The defaults: 2000 ms timeout, 2000 ms settle, an answer 2100 ms after its command.
        {"Defaults", 2000, 2000, {Output(1, "delay-next 2100"), Output(2), Output(3)}},
        // The settle time longer than the timeout, equal-ish, and shorter.
        {"Timeout50Settle120", 50, 120, DelayTable(50, 120)},
        {"Timeout80Settle150", 80, 150, DelayTable(80, 150)},
        {"Timeout150Settle100", 150, 100, DelayTable(150, 100)},
        {"SilenceAndRefusals",
         60,
         100,
         {Output(1, "silent on"), Output(2), Output(3, "silent off"), Output(2), Output(2, "delay-next 90"), Output(1),
          Output(2, "refuse 3 on"), Output(3), Output(1, "refuse 3 off")}},
        // Noise after every answer: the line is still talking as the next command goes out.
        {"Noise",
         60,
         100,
         {Output(1, "delay-next 20"), Output(2), Output(1, "delay-next 100"), Output(2), Output(3), Output(2)},
         "1",
         true},
        // Device 1's late report while device 2 is asked, and device 2's late 0x64 while device 1
        // is refused.
        {"TwoDevices",
         500,
         100,
         {Read(1, "delay-next 540 1"), Read(2), Output(1, "delay-next 540 2", 2), Output(2, nullptr, 1), Read(1),
          Output(3, nullptr, 2)},
         "1,2"},
        // A process that gave up on its read leaves the rest of the report (full of 0x64 and
        // 0x84 bytes) streaming in for the next one.
        {"BackToBackProcesses",
         0,
         50,
         {Process("read", 450, "delay-next 100"), Process("output 2 on", 100), Process("read", 450, "delay-next 100"),
          Process("read", 1000), Process("read", 450, "delay-next 100"), Process("output 3 on", 100),
          Process("read", 450, "delay-next 150"), Process("read", 450)}},
    };
    return cases;
}

// --- Checking ---------------------------------------------------------------------------------

enum class ETold { Accepted, Refused, Report, Timeout, Malformed, Other };

const char* Name(ETold told)
{
    constexpr const char* NAMES[] = {"accepted", "refused", "report", "timeout", "malformed", "other"};
    return NAMES[static_cast<int>(told)];
}

ETold ToldOf(orvex::ErrorKind kind)
{
    switch (kind) {
    case orvex::ErrorKind::refused:
        return ETold::Refused;
    case orvex::ErrorKind::timeout:
        return ETold::Timeout;
    case orvex::ErrorKind::malformed:
        return ETold::Malformed;
    default:
        return ETold::Other;
    }
}

// orvexctl's exit statuses (tools/orvexctl/exit_status.h).
ETold ToldOfExit(int nStatus, bool bRead)
{
    switch (nStatus) {
    case 0:
        return bRead ? ETold::Report : ETold::Accepted;
    case 3:
        return ETold::Refused;
    case 4:
        return ETold::Timeout;
    case 5:
        return ETold::Malformed;
    default:
        return ETold::Other;
    }
}

// One line of the simulator's answer log: "FRAME => ANSWER delay MS".
struct SSimDid {
    std::string strFrame;
    std::string strAnswer;  // "-" for none
    int nDelayMs = 0;
    double dAnswered = 0;  // when the answer began to go out, seconds since the epoch
};

// The system clock, as the simulator's log and orvexctl's trace give it.
double Now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<SSimDid> ReadAnswerLog(const std::string& strPath)
{
    std::vector<SSimDid> lines;
    std::ifstream file(strPath);
    for (std::string strLine; std::getline(file, strLine);) {
        const size_t nArrow = strLine.find(" => ");
        const size_t nDelay = strLine.rfind(" delay ");
        const size_t nAt = strLine.rfind(" at ");
        if (nArrow == std::string::npos || nDelay == std::string::npos || nAt == std::string::npos || nDelay < nArrow ||
            nAt < nDelay)
            continue;
        lines.push_back({strLine.substr(0, nArrow), strLine.substr(nArrow + 4, nDelay - nArrow - 4),
                         std::atoi(strLine.c_str() + nDelay + 7), std::atof(strLine.c_str() + nAt + 4)});
    }
    return lines;
}

// What the simulator's answer says, and for a report the device it names.
ETold SimOutcome(const SSimDid& did, int& nReportDevice)
{
    if (did.strAnswer == "-")
        return ETold::Timeout;
    if (did.strAnswer == "64")
        return ETold::Accepted;
    if (did.strAnswer == "84")
        return ETold::Refused;
    nReportDevice = static_cast<int>(std::strtol(did.strAnswer.substr(9, 2).c_str(), nullptr, 16));
    return ETold::Report;
}

// One command of a table and what came of it.
struct SRecord {
    std::string strWhat;
    int nDevice = 1;
    int nTimeoutMs = 0;
    int nWireMs = 0;
    int nFrames = 0;  // frames it sent
    double dSent = 0;  // when the last of them went out, seconds since the epoch
    ETold told = ETold::Other;
    std::string strMessage;
};

class CExchangeTable {
public:
    CExchangeTable(const SExchangeCase& c)
        : m_case(c),
          m_strControl(WriteTempFile("exchange-" + std::string(c.pszName) + ".sock", "")),
          m_strAnswers(WriteTempFile("exchange-" + std::string(c.pszName) + ".answers", ""))
    {
        ::unlink(m_strControl.c_str());
        std::vector<std::string> args = {"--pace", "--control", m_strControl, "--answer-log", m_strAnswers,
                                         "--address", c.pszAddresses, "--refuse", "2"};
        if (c.bNoise)
            args.push_back("--noise");
        m_pSim = std::make_unique<CSimProcess>(args);
    }

    void Run(int nRounds)
    {
        for (int nRound = 0; nRound < nRounds; ++nRound) {
            // A process case leaves the line to the processes: a controller open here would hold it.
            orvex::Controller first;
            if (m_case.nTimeoutMs > 0) {
                first.open(m_pSim->Path(), 1, std::chrono::milliseconds(m_case.nTimeoutMs));
                first.set_settle_time(std::chrono::milliseconds(m_case.nSettleMs));
            }
            orvex::Controller second = m_case.nTimeoutMs > 0 ? first.for_device(2) : orvex::Controller();
            int nFrames = 0;
            double dLastSent = 0;
            const auto count = [&nFrames, &dLastSent](const char* pszDirection, const std::vector<uint8_t>&) {
                if (std::string(pszDirection) == "TX") {
                    ++nFrames;
                    dLastSent = Now();
                }
            };
            if (m_case.nTimeoutMs > 0) {
                first.set_trace(count);
                second.set_trace(count);
            }
            for (const SExchangeStep& step : m_case.steps) {
                if (step.pszControl != nullptr) {
                    ASSERT_EQ(SimControl(m_strControl, step.pszControl), "ok") << step.pszControl;
                }
                nFrames = 0;
                SRecord record;
                record.nDevice = step.nDevice;
                record.nTimeoutMs = m_case.nTimeoutMs;
                if (step.eCommand == EExchangeCommand::Process) {
                    RunProcess(step, record);
                    m_records.push_back(record);
                    continue;
                }
                orvex::Controller& c = step.nDevice == 2 ? second : first;
                try {
                    if (step.eCommand == EExchangeCommand::Read) {
                        record.strWhat = "read of device " + std::to_string(step.nDevice);
                        record.nWireMs = READ_WIRE_MS;
                        c.read_config();
                        record.told = ETold::Report;
                    } else {
                        record.strWhat = "output " + std::to_string(step.nChannel) + " of device " +
                                         std::to_string(step.nDevice);
                        record.nWireMs = SETTING_WIRE_MS;
                        c.set_output(step.nChannel, true);
                        record.told = ETold::Accepted;
                    }
                } catch (const orvex::Error& error) {
                    record.told = ToldOf(error.kind());
                    record.strMessage = error.what();
                }
                record.nFrames = nFrames;
                record.dSent = dLastSent;
                m_records.push_back(record);
            }
        }
    }

    // Every record against the simulator's log.
    void Check()
    {
        int nSent = 0;
        for (const SRecord& record : m_records)
            nSent += record.nFrames;
        std::vector<SSimDid> did;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while ((did = ReadAnswerLog(m_strAnswers)).size() < static_cast<size_t>(nSent) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(did.size(), static_cast<size_t>(nSent)) << "every frame sent reached the simulator, no other";
        size_t nAt = 0;
        bool bBeyond = false;
        for (const SRecord& record : m_records) {
            if (record.nFrames == 0) {
                // Nothing went out: only a failure may say so, never an answer.
                EXPECT_TRUE(record.told != ETold::Accepted && record.told != ETold::Refused &&
                            record.told != ETold::Report)
                    << record.strWhat << " was told " << Name(record.told) << " with nothing sent";
                continue;
            }
            nAt += static_cast<size_t>(record.nFrames);
            // The last frame of a command is the one its outcome tells of (a read on a fresh line
            // may have been sent again).
            const SSimDid& last = did[nAt - 1];
            if (bBeyond) {
                // The answer before came later than timeout + settle after its command (a loaded
                // machine can stretch the simulator's delay so): past what the settle time can
                // know of, for this command and any whose answer it shifted.
                const bool bShifted = last.dAnswered > record.dSent;
                bBeyond = bShifted;
                if (bShifted)
                    continue;
            }
            CheckOne(record, last);
            const double dAnsweredAfterMs = (last.dAnswered - record.dSent) * 1000.0;
            bBeyond = last.strAnswer != "-" && record.nTimeoutMs > 0 &&
                      dAnsweredAfterMs > record.nTimeoutMs + m_case.nSettleMs - JITTER_MS;
        }
        if (::testing::Test::HasFailure()) {
            // The whole run, for the reader of a failure: what was sent when, what came of it.
            std::string strRun;
            nAt = 0;
            for (const SRecord& record : m_records) {
                for (int i = 0; i < record.nFrames; ++i, ++nAt)
                    strRun += "  " + did[nAt].strFrame + " => " + did[nAt].strAnswer.substr(0, 11) + " delay " +
                              std::to_string(did[nAt].nDelayMs) + " answered at " +
                              std::to_string(did[nAt].dAnswered - m_records.front().dSent) + " s\n";
                strRun += record.strWhat + ": sent at " + std::to_string(record.dSent - m_records.front().dSent) +
                          " s, told " + Name(record.told) + "\n";
            }
            ADD_FAILURE() << "the run:\n" << strRun;
        }
    }

private:
    void RunProcess(const SExchangeStep& step, SRecord& record)
    {
        const bool bRead = step.pszArgs == std::string("read");
        std::vector<std::string> args = {"--trace", "--port", m_pSim->Path(), "--timeout",
                                         std::to_string(step.nProcessTimeoutMs), "--settle",
                                         std::to_string(m_case.nSettleMs)};
        std::istringstream words(step.pszArgs);
        for (std::string strWord; words >> strWord;)
            args.push_back(strWord);
        const SCtlRun run = RunCtl(args);
        record.strWhat = std::string("orvexctl ") + step.pszArgs;
        record.nTimeoutMs = step.nProcessTimeoutMs;
        record.nWireMs = bRead ? READ_WIRE_MS : SETTING_WIRE_MS;
        record.told = ToldOfExit(run.nStatus, bRead);
        record.strMessage = run.strErr;
        std::istringstream lines(run.strErr);
        for (std::string strLine; std::getline(lines, strLine);)
            if (strLine.find(" TX ") != std::string::npos) {
                ++record.nFrames;
                record.dSent = std::atof(strLine.c_str());
            }
    }

    static void CheckOne(const SRecord& record, const SSimDid& did)
    {
        int nReportDevice = 0;
        const ETold sim = SimOutcome(did, nReportDevice);
        const std::string strContext = record.strWhat + " (timeout " + std::to_string(record.nTimeoutMs) +
                                       " ms): told " + Name(record.told) + ", the simulator answered " +
                                       did.strAnswer.substr(0, 11) + " after a delay of " +
                                       std::to_string(did.nDelayMs) + " ms, " +
                                       std::to_string(static_cast<int>((did.dAnswered - record.dSent) * 1000.0)) +
                                       " ms after sending; " + record.strMessage;
        // When the whole answer was in, counted from the sending, as the timeout is.
        const int nAnswerWireMs = sim == ETold::Report ? READ_WIRE_MS - SETTING_WIRE_MS : 1;
        const int nArrives = static_cast<int>((did.dAnswered - record.dSent) * 1000.0) + nAnswerWireMs;
        const bool bInTime = sim != ETold::Timeout && nArrives + JITTER_MS <= record.nTimeoutMs;
        const bool bLate = sim == ETold::Timeout || nArrives >= record.nTimeoutMs + JITTER_MS;
        switch (record.told) {
        case ETold::Accepted:
        case ETold::Refused:
            EXPECT_EQ(sim, record.told) << strContext;
            EXPECT_FALSE(bLate) << "a late answer taken: " << strContext;
            break;
        case ETold::Report:
            EXPECT_EQ(sim, ETold::Report) << strContext;
            EXPECT_EQ(nReportDevice, record.nDevice) << strContext;
            EXPECT_FALSE(bLate) << "a late answer taken: " << strContext;
            break;
        default:
            // A failure: right only when the answer could not be had in time, or when a line just
            // opened carried someone else's bytes as the command went out.
            if (record.strMessage.find("before the command could have reached the controller") == std::string::npos) {
                EXPECT_FALSE(bInTime) << "an answer in time reported as a failure: " << strContext;
            }
            break;
        }
        if (bLate) {
            EXPECT_TRUE(record.told == ETold::Timeout || record.told == ETold::Malformed) << strContext;
        }
    }

    const SExchangeCase& m_case;
    std::string m_strControl;
    std::string m_strAnswers;
    std::unique_ptr<CSimProcess> m_pSim;
    std::vector<SRecord> m_records;
};

int Rounds()
{
    const char* pszRounds = std::getenv("ORVEX_EXCHANGE_ROUNDS");
    const int n = pszRounds != nullptr ? std::atoi(pszRounds) : 1;
    return n > 0 ? n : 1;
}

class ExchangeProperty : public ::testing::TestWithParam<SExchangeCase> {};

TEST_P(ExchangeProperty, TheCallerIsToldWhatTheControllerDid)
{
    CExchangeTable table(GetParam());
    ASSERT_NO_FATAL_FAILURE(table.Run(Rounds()));
    table.Check();
}

INSTANTIATE_TEST_SUITE_P(Timings, ExchangeProperty, ::testing::ValuesIn(ExchangeCases()),
                         [](const ::testing::TestParamInfo<SExchangeCase>& param) { return param.param.pszName; });

} // namespace
