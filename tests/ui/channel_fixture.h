#pragma once
// A connected panel for the channel group tests: the in-memory host, the dialog on a port that
// can be made to fail its writes, and the simulator at the far end of a pty. Every channel starts
// known, with the values of ChannelJson, so that every group's controls are live.

#include "protocol/commands.h"
#include "protocol/hex_text.h"
#include "res/resource.h"
#include "tests/ui/memory_host.h"
#include "tests/ui/sim_line.h"
#include "ui/channel_columns.h"
#include "ui/orvex_dlg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

// A real port whose writes fail on request, as a line that went away does.
class CFlakyPort : public CCommCOM {
public:
    int Write(const uint8_t* pData, uint32_t dwCount, uint32_t& dwWritten) override
    {
        if (m_bFail.load()) {
            dwWritten = 0;
            return COMM_NOTHING;
        }
        return CCommCOM::Write(pData, dwCount, dwWritten);
    }
    std::atomic<bool> m_bFail{false};
};

// The command a pending record holds and the send it stems from: what a send changes and a failed
// write puts back. The idle count is left out, as the reader thread counts its empty polls all
// the while.
inline std::tuple<int32_t, int32_t, uint32_t> CommandOf(const SPendingRecord& record)
{
    return {record.m_nPendChannel, record.m_nPendParam, record.m_nSendId};
}

// The controller's state at the start of each test: every channel the same, chosen to match the
// catalogue's trigger example (off, internal 50 Hz, level, high, 10 us, 100 us).
inline constexpr int32_t START_CURRENT = 100;
inline constexpr int32_t START_MAX_CURRENT = 250;

inline std::string ChannelJson(int nChannel)
{
    std::ostringstream json;
    json << R"({"channel": )" << nChannel
         << R"(, "output": false, "lamp": "normal", "current": )" << START_CURRENT
         << R"(, "max_current": )" << START_MAX_CURRENT
         << R"(, "max_current_auto": false, "trigger": false, "source": "internal", "frequency": 50,)"
         << R"( "mode": "level", "polarity": "high", "delay": 10, "delay_unit": "us", "duration": 100,)"
         << R"( "duration_unit": "us", "boost": false, "boost_percent": 100})";
    return json.str();
}

class CPanelOnSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strState = (std::filesystem::temp_directory_path() /
                      ("orvex-channels-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                       std::to_string(reinterpret_cast<uintptr_t>(this)) + ".json"))
                         .string();
        {
            std::ofstream state(m_strState);
            state << R"({"address": 1, "channels": [)";
            for (int ch = 1; ch <= CHANNEL_COUNT; ++ch)
                state << (ch > 1 ? ", " : "") << ChannelJson(ch);
            state << "]}";
        }
        std::vector<std::string> args = {"--state", m_strState};
        const std::vector<std::string> extra = SimArgs();
        args.insert(args.end(), extra.begin(), extra.end());
        m_pSim = std::make_unique<CSimLine>(args);
        PrepareController();
        if (HasFatalFailure())
            return;

        auto pPort = std::make_unique<CFlakyPort>();
        m_pPort = pPort.get();
        m_pDlg = std::make_unique<COrvexDlg>(m_host, std::move(pPort));
        m_host.SetEvents(m_pDlg.get());
        m_pDlg->OnInitDialog();
        m_host.SetText(IDC_PORT_COMBO, LINE_LINK_NAME);
        ASSERT_TRUE(m_host.Click(IDC_CONNECT));
        ASSERT_TRUE(m_pDlg->IsConnected()) << "the panel could not open the simulator's line";
        ASSERT_TRUE(m_host.PumpUntil([&] {
            const CChannelTable& t = m_pDlg->Channels();
            return t[0].nBoostValid && t[1].nBoostValid && m_pDlg->Pending().m_nPendParam == 0;
        })) << "the configuration read was not answered";
        m_host.ClearMessages();
    }

    void TearDown() override
    {
        if (m_pDlg) {
            m_pDlg->OnClose();
            m_host.SetEvents(nullptr);
            m_pDlg.reset();
        }
        m_pSim.reset();
        if (!m_strState.empty())
            std::filesystem::remove(m_strState);
    }

    virtual std::vector<std::string> SimArgs() const { return {}; }
    // Runs once the simulator is up and before the panel connects to it.
    virtual void PrepareController() {}

    int Ctl(int nColumn, EColumnRole role) const { return COLUMN_CONTROLS[nColumn][role]; }
    int Channel(int nColumn) const { return m_pDlg->ColumnChannel(nColumn); }
    const SChannelSettings& Record(int nColumn) const { return m_pDlg->Channels()[static_cast<size_t>(Channel(nColumn) - 1)]; }
    bool Click(int nColumn, EColumnRole role) { return m_host.Click(Ctl(nColumn, role)); }
    bool Enabled(int nColumn, EColumnRole role) const { return m_host.IsControlEnabled(Ctl(nColumn, role)); }
    bool Checked(int nColumn, EColumnRole role) const { return m_host.IsChecked(Ctl(nColumn, role)); }
    std::string Text(int nColumn, EColumnRole role) const { return m_host.GetText(Ctl(nColumn, role)); }

    std::vector<std::string> LogLines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(m_pSim->LogText());
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                lines.push_back(line);
        return lines;
    }

    // Waits until the simulator logged the frame and the panel took in its answer (the page is
    // committed and shown again, which repaints). Returns the frame the simulator logged last.
    std::string AwaitAnswered(const SCommandFrame& expected, int nRepaintsBefore)
    {
        EXPECT_TRUE(m_pSim->WaitForLog(HexText(expected))) << "expected on the line: " << HexText(expected);
        EXPECT_TRUE(m_host.PumpUntil(
            [&] { return m_host.Repaints() > nRepaintsBefore && m_pDlg->Pending().m_nPendParam == 0; }))
            << "the answer was not taken in";
        const std::vector<std::string> lines = LogLines();
        return lines.empty() ? std::string() : lines.back();
    }

    std::string m_strState;
    std::unique_ptr<CSimLine> m_pSim;
    CMemoryHost m_host;
    CFlakyPort* m_pPort = nullptr;
    std::unique_ptr<COrvexDlg> m_pDlg;
};

// The same fixture, once for each column.
class CColumnOnSim : public CPanelOnSim, public ::testing::WithParamInterface<int> {
protected:
    int Col() const { return GetParam(); }
};

inline std::string ColumnName(const ::testing::TestParamInfo<int>& info)
{
    return info.param == COLUMN_LEFT ? "Left" : "Right";
}
