#include "bench/soak/soak_run.h"

#include "res/resource.h"
#include "tests/ui/memory_host.h"
#include "tests/ui/sim_line.h"
#include "client/channel_json.h"
#include "ui/channel_columns.h"
#include "ui/orvex_dlg.h"
#include "ui/page_buttons.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int AWAIT_MS = 20000;        // bounds a hang, never a speed
constexpr int WARM_UP_COMMANDS = 500;  // the allocator's and the host's steady state
constexpr int COMMANDS_PER_PAGE = 10;
constexpr int MAX_AUTO_EVERY = 50;
// Allocator bookkeeping may move a little; a leak of even a few bytes per command would not fit.
constexpr int64_t HEAP_SLACK_BYTES = 4096;
constexpr size_t MESSAGES_KEPT = 5;

// Kept apart so that no current ever exceeds a maximum and the page never lowers one.
constexpr int CURRENT_SPAN = 200;      // 0 to 199 mA
constexpr int MAX_MANUAL_FIRST = 200;  // 200 to 499 mA
constexpr int MAX_MANUAL_SPAN = 300;

// The in-memory host, counting the worker threads' hand-overs: every answer the parser acts on
// is exactly one (accepted page, applied report), the configuration read two (reset, apply).
class CCountingHost : public CMemoryHost {
public:
    void RunOnWindowThread(const std::function<void()>& fn) override
    {
        ++m_nHandOvers;
        CMemoryHost::RunOnWindowThread(fn);
    }
    int HandOvers() const { return m_nHandOvers.load(); }

private:
    std::atomic<int> m_nHandOvers{0};
};

struct SFieldName {
    int32_t SChannelSettings::*pField;
    const char* pszName;
};
constexpr SFieldName FIELD_NAMES[] = {
    {&SChannelSettings::nOutputValid, "nOutputValid"},   {&SChannelSettings::nLampState, "nLampState"},
    {&SChannelSettings::nOutputOn, "nOutputOn"},         {&SChannelSettings::nCurrentValid, "nCurrentValid"},
    {&SChannelSettings::nMaxCurrent, "nMaxCurrent"},     {&SChannelSettings::nMaxCurrentAuto, "nMaxCurrentAuto"},
    {&SChannelSettings::nCurrent, "nCurrent"},           {&SChannelSettings::nTriggerValid, "nTriggerValid"},
    {&SChannelSettings::nTriggerOn, "nTriggerOn"},       {&SChannelSettings::nTriggerSource, "nTriggerSource"},
    {&SChannelSettings::nTriggerMode, "nTriggerMode"},   {&SChannelSettings::nTriggerPolarity, "nTriggerPolarity"},
    {&SChannelSettings::nFrequency, "nFrequency"},       {&SChannelSettings::nDelay, "nDelay"},
    {&SChannelSettings::nDelayUnit, "nDelayUnit"},       {&SChannelSettings::nDuration, "nDuration"},
    {&SChannelSettings::nDurationUnit, "nDurationUnit"}, {&SChannelSettings::nBoostValid, "nBoostValid"},
    {&SChannelSettings::nBoostOn, "nBoostOn"},           {&SChannelSettings::nBoostPercent, "nBoostPercent"},
};

enum class EOp { Output, Current, Boost, Trigger, MaxManual, MaxAuto };
constexpr EOp OP_CYCLE[] = {EOp::Output, EOp::Current, EOp::Boost, EOp::Trigger, EOp::MaxManual};

class CSoak {
public:
    CSoak(const SSoakOptions& options, SSoakFigures& figures) : m_options(options), m_figures(figures) {}

    void Run()
    {
        m_pSim = std::make_unique<CSimLine>(std::vector<std::string>{"--noise"});
        m_pDlg = std::make_unique<COrvexDlg>(m_host, nullptr, [](CSerInfoArray& list) { list.clear(); });
        m_host.SetEvents(m_pDlg.get());
        m_pDlg->OnInitDialog();
        m_host.SetText(IDC_PORT_COMBO, LINE_LINK_NAME);
        m_host.Click(IDC_CONNECT);
        if (!m_pDlg->IsConnected())
            throw std::runtime_error("the panel could not open the simulator's line");
        ++m_figures.nFramesSent;
        if (!AwaitAnswerAndQuiet() || !m_pDlg->Channels()[0].nBoostValid)
            throw std::runtime_error("the first configuration read was not answered");
        m_figures.start = SampleProcessUsage();

        const Clock::time_point start = Clock::now();
        for (int i = 0; i < m_options.nCommands; ++i) {
            if (i == WARM_UP_COMMANDS)
                m_figures.warm = SampleProcessUsage();
            OneCommand(i);
        }
        m_figures.dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (m_options.nCommands <= WARM_UP_COMMANDS)
            m_figures.warm = m_figures.start;

        FinalRead();
        m_figures.end = SampleProcessUsage();
        m_figures.nLineBytes = m_pDlg->Ring().WritePos();
        MeasureIdle();

        for (char c : m_pSim->LogText())
            m_figures.nSimFrames += c == '\n';
        m_host.Click(IDC_CONNECT);  // lets orvexctl take the line
        CompareWithSimulator();
        m_pDlg->OnClose();
        m_host.SetEvents(nullptr);
    }

private:
    int Ctl(int nColumn, EColumnRole role) const { return COLUMN_CONTROLS[nColumn][role]; }

    void Click(int nColumn, EColumnRole role, int nCommand)
    {
        if (!m_host.Click(Ctl(nColumn, role)))
            throw std::runtime_error("command " + std::to_string(nCommand) + ": control " +
                                     std::to_string(Ctl(nColumn, role)) + " did not take the click");
    }
    void Type(int nColumn, EColumnRole role, int nValue, int nCommand)
    {
        if (!m_host.Type(Ctl(nColumn, role), std::to_string(nValue)))
            throw std::runtime_error("command " + std::to_string(nCommand) + ": control " +
                                     std::to_string(Ctl(nColumn, role)) + " did not take the text");
    }

    // One operator action that sends one command; the channel's record decides what changes.
    void MakeCommand(EOp op, int nColumn, int i)
    {
        const SChannelSettings& r = m_pDlg->Channels()[static_cast<size_t>(m_pDlg->ColumnChannel(nColumn) - 1)];
        switch (op) {
        case EOp::Output:
            Click(nColumn, r.nOutputOn ? ROLE_OUTPUT_OFF : ROLE_OUTPUT_ON, i);
            break;
        case EOp::Current: {
            int nValue = (i * 37) % CURRENT_SPAN;
            if (nValue == r.nCurrent)
                nValue = (nValue + 1) % CURRENT_SPAN;
            Type(nColumn, ROLE_CURRENT_EDIT, nValue, i);
            Click(nColumn, ROLE_CHANNEL_BUTTON, i);
            break;
        }
        case EOp::Boost: {
            // Toggles what the table says the controller has: both directions go out only while
            // the table follows the controller.
            const bool bWasOn = r.nBoostOn != 0;
            Click(nColumn, ROLE_BOOST_SET, i);
            Click(nColumn, bWasOn ? ROLE_BOOST_OFF : ROLE_BOOST_ON, i);
            ++(bWasOn ? m_figures.nBoostOff : m_figures.nBoostOn);
            if (m_host.IsControlEnabled(Ctl(nColumn, ROLE_BOOST_EDIT)))
                Type(nColumn, ROLE_BOOST_EDIT, 100 + (i * 7) % 200, i);
            Click(nColumn, ROLE_BOOST_CONFIRM, i);
            break;
        }
        case EOp::Trigger:
            Click(nColumn, ROLE_TRIGGER_SET, i);
            Click(nColumn, r.nTriggerOn ? ROLE_TRIGGER_OFF : ROLE_TRIGGER_ON, i);
            if (m_host.IsControlEnabled(Ctl(nColumn, ROLE_DELAY_EDIT)))
                Type(nColumn, ROLE_DELAY_EDIT, 10 + (i * 11) % 500, i);
            Click(nColumn, ROLE_TRIGGER_CONFIRM, i);
            break;
        case EOp::MaxManual:
            Click(nColumn, ROLE_MAX_SET, i);
            Click(nColumn, ROLE_MAX_MANUAL, i);
            Type(nColumn, ROLE_MAX_EDIT, MAX_MANUAL_FIRST + (i * 13) % MAX_MANUAL_SPAN, i);
            Click(nColumn, ROLE_MAX_CONFIRM, i);
            break;
        case EOp::MaxAuto:
            Click(nColumn, ROLE_MAX_SET, i);
            Click(nColumn, ROLE_MAX_AUTO, i);
            Click(nColumn, ROLE_MAX_CONFIRM, i);
            break;
        }
    }

    void OneCommand(int i)
    {
        const int nPage = (i / COMMANDS_PER_PAGE) % PAGE_BUTTON_COUNT;
        if (m_pDlg->Page() != nPage)
            m_host.Click(PAGE_BUTTONS[nPage]);
        const EOp op = (i + 1) % MAX_AUTO_EVERY == 0 ? EOp::MaxAuto : OP_CYCLE[(i / 2) % std::size(OP_CYCLE)];
        const int nHandOvers = m_host.HandOvers();
        MakeCommand(op, i % COLUMN_COUNT, i);
        // The answer needs the window thread, which has not been back yet: still pending.
        if (m_pDlg->Pending().m_nPendParam == 0)
            throw std::runtime_error("command " + std::to_string(i) + " did not go out");
        ++m_figures.nCommands;
        ++m_figures.nFramesSent;
        m_figures.nReports += op == EOp::MaxAuto;
        if (!AwaitAnswerAndQuiet())
            throw std::runtime_error("command " + std::to_string(i) + ": the line never fell quiet");
        Tally(m_host.HandOvers() - nHandOvers, 1);
    }

    void Tally(int nActions, int nExpected)
    {
        m_figures.nLost += nActions < nExpected;
        m_figures.nDoubled += nActions > nExpected;
        m_figures.nMessages += static_cast<int>(m_host.Messages().size());
        for (const std::string& strText : m_host.Messages())
            if (m_figures.messageTexts.size() < MESSAGES_KEPT)
                m_figures.messageTexts.push_back(strText);
        m_host.ClearMessages();
    }

    // Nothing pending, the ring drained, and no byte for the quiet time (the answer's noise).
    bool AwaitAnswerAndQuiet()
    {
        if (!m_host.PumpUntil([&] { return m_pDlg->Pending().m_nPendParam == 0; }, AWAIT_MS))
            return false;
        int32_t nLast = m_pDlg->Ring().WritePos();
        Clock::time_point since = Clock::now();
        return m_host.PumpUntil(
            [&] {
                const int32_t nWrite = m_pDlg->Ring().WritePos();
                if (nWrite != nLast) {
                    nLast = nWrite;
                    since = Clock::now();
                    return false;
                }
                return m_pDlg->Ring().ReadPos() == nWrite &&
                       Clock::now() - since >= std::chrono::milliseconds(m_options.nQuietMs);
            },
            AWAIT_MS);
    }

    // The panel's table after all the accepted commands must be what the controller reports.
    void FinalRead()
    {
        const CChannelTable belief = m_pDlg->Channels();
        const int nHandOvers = m_host.HandOvers();
        m_host.Click(IDC_REFRESH_CONFIG);
        ++m_figures.nFramesSent;
        if (!AwaitAnswerAndQuiet())
            throw std::runtime_error("the final configuration read was not answered");
        Tally(m_host.HandOvers() - nHandOvers, 2);
        Compare("panel before the read", belief, m_pDlg->Channels(), true);
    }

    void MeasureIdle()
    {
        const SProcessUsage before = SampleProcessUsage();
        const Clock::time_point start = Clock::now();
        // Only the two workers run meanwhile; this thread is the measurement.
        std::this_thread::sleep_for(std::chrono::seconds(m_options.nIdleSeconds));
        const double dWall = std::chrono::duration<double>(Clock::now() - start).count();
        m_figures.dIdleCpuPercent = 100.0 * (SampleProcessUsage().dCpuSeconds - before.dCpuSeconds) / dWall;
    }

    // The simulator's own state, read by orvexctl over the line the panel has let go of.
    void CompareWithSimulator()
    {
        const std::string strCommand = std::string("'") + ORVEXCTL_PATH + "' --port " + LINE_LINK_NAME + " dump";
        std::FILE* pPipe = popen(strCommand.c_str(), "r");
        if (pPipe == nullptr)
            throw std::runtime_error("cannot run orvexctl");
        std::string strJson;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pPipe)) > 0;)
            strJson.append(buffer, n);
        if (pclose(pPipe) != 0)
            throw std::runtime_error("orvexctl dump failed");
        SConfiguration config;
        const std::string strProblem = ParseConfiguration(strJson, config);
        if (!strProblem.empty())
            throw std::runtime_error("orvexctl dump: " + strProblem);
        Compare("simulator's state", config.table, m_pDlg->Channels(), false);
    }

    // bFlags: the known-flags count too (the JSON dump does not carry them).
    void Compare(const std::string& strWhat, const CChannelTable& expected, const CChannelTable& actual, bool bFlags)
    {
        for (size_t n = 0; n < expected.size(); ++n) {
            SChannelSettings a = actual[n];
            if (!bFlags) {
                a.nOutputValid = expected[n].nOutputValid;
                a.nCurrentValid = expected[n].nCurrentValid;
                a.nTriggerValid = expected[n].nTriggerValid;
                a.nBoostValid = expected[n].nBoostValid;
            }
            for (const SFieldName& field : FIELD_NAMES)
                if (a.*field.pField != expected[n].*field.pField)
                    m_figures.tableMismatches.push_back(strWhat + ": channel " + std::to_string(n + 1) + " " +
                                                        field.pszName + " " + std::to_string(a.*field.pField) +
                                                        ", expected " + std::to_string(expected[n].*field.pField));
        }
    }

    const SSoakOptions& m_options;
    SSoakFigures& m_figures;
    std::unique_ptr<CSimLine> m_pSim;
    CCountingHost m_host;
    std::unique_ptr<COrvexDlg> m_pDlg;
};

} // namespace

bool SSoakFigures::Passed() const
{
    // Every channel's boost commands alternate, so "on" can outnumber "off" by one per channel at most.
    const bool bBoostAlternated = nBoostOn - nBoostOff <= CHANNEL_COUNT;
    return nLost == 0 && nDoubled == 0 && nMessages == 0 && tableMismatches.empty() && nSimFrames == nFramesSent &&
           bBoostAlternated &&
           end.nHeapInUse - warm.nHeapInUse <= HEAP_SLACK_BYTES;
}

SSoakFigures RunSoak(const SSoakOptions& options)
{
    SSoakFigures figures;
    CSoak soak(options, figures);
    soak.Run();
    return figures;
}
