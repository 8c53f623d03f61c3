#pragma once
// The panel logic on the in-memory host with its real worker threads, at the end of a real pty:
// either orvex-sim (with its fault options) or a far end the test drives byte by byte.

#include "protocol/commands.h"
#include "protocol/crc16.h"
#include "protocol/frame.h"
#include "protocol/hex_text.h"
#include "res/resource.h"
#include "tests/ui/memory_host.h"
#include "tests/ui/sim_line.h"
#include "ui/channel_columns.h"
#include "ui/orvex_dlg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// After a set-up helper: the test stops if the set-up failed (a missing simulator throws, which
// fails the test as well).
#define STOP_IF_NOT_READY()       \
    do {                          \
        if (HasFatalFailure())    \
            return;               \
    } while (false)

// Generous: these bound a hang, never a speed. The silence limit alone is a little over 2 s.
constexpr int AWAIT_MS = 20000;

// A real port whose writes fail on request, as a driver that rejects them does.
class CFaultPort : public CCommCOM {
public:
    int Write(const uint8_t* pData, uint32_t dwCount, uint32_t& dwWritten) override
    {
        if (m_bFailWrites.load()) {
            dwWritten = 0;
            return COMM_NOTHING;
        }
        return CCommCOM::Write(pData, dwCount, dwWritten);
    }
    std::atomic<bool> m_bFailWrites{false};
};

// A report frame around the given entries. nLengthByte overrides the length byte, which for a
// frame longer than 260 bytes carries only the low eight bits anyway.
inline std::vector<uint8_t> ReportFrame(const std::vector<uint8_t>& entries, int nAddress = 1)
{
    std::vector<uint8_t> frame = {FRAME_HEAD, static_cast<uint8_t>(2 + entries.size()), FRAME_FUNC,
                                  static_cast<uint8_t>(nAddress)};
    frame.insert(frame.end(), entries.begin(), entries.end());
    const uint16_t crc = Crc16(frame.data() + 1, static_cast<int>(frame.size()) - 1);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    frame.push_back(FRAME_TAIL);
    return frame;
}

inline std::vector<uint8_t> Entry16(uint8_t byCode, int nChannel, int nValue)
{
    return {byCode, static_cast<uint8_t>(nChannel), static_cast<uint8_t>(nValue >> 8), static_cast<uint8_t>(nValue)};
}

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const std::vector<uint8_t>& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

class CFaultTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        ClosePanel();
        m_pSim.reset();
        m_pPty.reset();
    }

    // orvex-sim at the far end, with its fault options.
    void StartSim(const std::vector<std::string>& args = {})
    {
        m_pSim = std::make_unique<CSimLine>(args);
    }
    // The test itself at the far end.
    void StartPty() { m_pPty = std::make_unique<CPtyLine>(); }

    void OpenPanel()
    {
        auto pPort = std::make_unique<CFaultPort>();
        m_pPort = pPort.get();
        m_pDlg = std::make_unique<COrvexDlg>(m_host, std::move(pPort), [](CSerInfoArray& list) { list.clear(); });
        m_host.SetEvents(m_pDlg.get());
        m_pDlg->OnInitDialog();
    }

    void ClosePanel()
    {
        if (!m_pDlg)
            return;
        m_pDlg->OnClose();
        m_host.SetEvents(nullptr);
        m_pDlg.reset();
        m_pPort = nullptr;
    }

    // Connects to the line in the current working directory; the configuration read goes out.
    void Connect()
    {
        m_host.SetText(IDC_PORT_COMBO, LINE_LINK_NAME);
        ASSERT_TRUE(m_host.Click(IDC_CONNECT));
        ASSERT_TRUE(m_pDlg->IsConnected()) << "the panel could not open the line";
    }

    // Panel and simulator, with the configuration read answered.
    void ConnectToSim(const std::vector<std::string>& args = {})
    {
        StartSim(args);
        OpenPanel();
        Connect();
        ASSERT_TRUE(AwaitNothingPending()) << "the configuration read was not answered";
        ASSERT_TRUE(m_pDlg->Channels()[0].nOutputValid) << "the configuration report was not applied";
    }

    // Panel on a pty the test answers; the configuration read has arrived at the far end.
    void ConnectToPty()
    {
        StartPty();
        OpenPanel();
        Connect();
        ASSERT_EQ(m_pPty->ReadBytes(11), ToBytes(ReadConfiguration(1)));
    }

    static std::vector<uint8_t> ToBytes(const SCommandFrame& frame)
    {
        return {frame.by, frame.by + frame.nLength};
    }

    bool AwaitNothingPending(int nMs = AWAIT_MS)
    {
        return m_host.PumpUntil([&] { return m_pDlg->Pending().m_nPendParam == 0; }, nMs);
    }

    // Every one of the nBytes bytes written to the line since the connection has been taken in.
    bool AwaitRingDrained(int32_t nBytes)
    {
        return m_host.PumpUntil(
            [&] { return m_pDlg->Ring().WritePos() == nBytes && m_pDlg->Ring().ReadPos() == nBytes; }, AWAIT_MS);
    }

    const SChannelSettings& Record(int nChannel) const { return m_pDlg->Channels()[static_cast<size_t>(nChannel - 1)]; }
    int Ctl(int nColumn, EColumnRole role) const { return COLUMN_CONTROLS[nColumn][role]; }
    bool Click(int nColumn, EColumnRole role) { return m_host.Click(Ctl(nColumn, role)); }

    // The frames the simulator logged, one hex line each.
    size_t SimFrames() const
    {
        size_t n = 0;
        for (char c : m_pSim->LogText())
            n += c == '\n';
        return n;
    }

    std::unique_ptr<CSimLine> m_pSim;
    std::unique_ptr<CPtyLine> m_pPty;
    CMemoryHost m_host;
    CFaultPort* m_pPort = nullptr;
    std::unique_ptr<COrvexDlg> m_pDlg;
};

