// The panel on a real line: the send sequence, the connection and device panels, answers taken
// in by the worker threads, and the order of shutdown.
#include "protocol/hex_text.h"
#include "tests/ui/dialog_fixture.h"
#include "tests/ui/sim_line.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace {

// Runs the dialog on a pseudo-terminal with its real reader and parser threads, and checks the
// frames it writes, the answers it takes in and the order in which it shuts down. In PanelOnPty
// the test plays the controller: it reads frames from m_line and writes raw answer bytes back. In
// PanelOnSim the simulator does that. Connect comes first in most tests and reads the 11-byte
// configuration request off the line, so that the next ReadBytes starts at the frame under test.
// What the threads bring in is awaited with PumpUntil, never expected at once.
std::vector<uint8_t> Bytes(const SCommandFrame& frame)
{
    return {frame.by, frame.by + frame.nLength};
}

// A real port that can be told to fail its writes, and that notes what the workers were doing
// when it was closed.
class CWatchedPort : public CCommCOM {
public:
    int Write(const uint8_t* pData, uint32_t dwCount, uint32_t& dwWritten) override
    {
        // The port stays open while its writes fail, so a test sees the dialog's answer to a
        // failed send and not to a lost connection.
        if (m_bFailWrites) {
            dwWritten = 0;
            return COMM_NOTHING;
        }
        return CCommCOM::Write(pData, dwCount, dwWritten);
    }
    int Read(uint8_t* pBuffer, uint32_t dwCapacity, uint32_t& dwReceived) override
    {
        // The reader thread calls this, so a read on a closed port means that thread outlived the
        // connection.
        if (!IsOpen())
            m_bReadWhileClosed = true;
        return CCommCOM::Read(pBuffer, dwCapacity, dwReceived);
    }
    int Close() override
    {
        // Asks the dialog at the very moment of closing, as the order could not be told
        // afterwards. The first half of the condition is needed because calling an empty
        // std::function throws, and the port exists before SetUp assigns one.
        if (m_workersRunning && m_workersRunning())
            m_bWorkersRanAtClose = true;
        // Counts each call, including one on a port already closed, which is how a repeated close
        // shows.
        ++m_nCloses;
        return CCommCOM::Close();
    }

    bool m_bFailWrites = false;
    std::function<bool()> m_workersRunning;
    // Atomic because the reader thread sets it while the test runs on another thread.
    std::atomic<bool> m_bReadWhileClosed{false};
    bool m_bWorkersRanAtClose = false;
    int m_nCloses = 0;
};

class PanelOnPty : public CDialogTest {
protected:
    void SetUp() override
    {
        auto pPort = std::make_unique<CWatchedPort>();
        // The dialog takes ownership of the port in Start. This plain pointer is for observing
        // only and is valid as long as the dialog lives.
        m_pPort = pPort.get();
        Start(std::move(pPort));
        // Assigned after Start, because the lambda goes through m_pDlg, which Start creates.
        m_pPort->m_workersRunning = [this] { return m_pDlg->WorkersRunning(); };
    }
    void Connect()
    {
        m_host.SetText(IDC_PORT_COMBO, LINE_LINK_NAME);
        ASSERT_TRUE(m_host.Click(IDC_CONNECT));
        ASSERT_TRUE(m_pDlg->IsConnected());
        // Takes the request off the line. Left there, it would be mistaken for the first frame a
        // test sends.
        ASSERT_EQ(HexText(m_line.ReadBytes(11)), HexText(Bytes(ReadConfiguration(1))));
    }

    CPtyLine m_line;
    CWatchedPort* m_pPort = nullptr;
};

TEST_F(PanelOnPty, ConnectShowsStateStartsWorkersAndReadsTheConfiguration)
{
    Connect();
    EXPECT_EQ(m_host.GetText(IDC_STATUS), "已连接");
    EXPECT_EQ(m_host.GetText(IDC_CONNECT), "X");
    EXPECT_FALSE(m_host.IsControlEnabled(IDC_PORT_COMBO));
    EXPECT_TRUE(m_pDlg->WorkersRunning());
    // Nothing answers on m_line, so the configuration read that Connect caused is still pending.
    // Several later tests rely on this as their starting state.
    EXPECT_EQ(m_pDlg->Pending().m_nPendParam, PARAM_READ_CONFIG);
    EXPECT_EQ(m_pDlg->Pending().m_nPendChannel, 0xFF);
}

TEST_F(PanelOnPty, ReconnectStartsFromAnEmptyRingWithNewWorkers)
{
    Connect();
    m_line.WriteBytes({0x55, 0x55, 0x55});  // noise the parser drops
    // Waits until the parser has taken all three bytes out, which moves the ring positions off
    // zero. Without that, finding them at zero after the reconnect would prove nothing.
    ASSERT_TRUE(m_host.PumpUntil([&] { return m_pDlg->Ring().ReadPos() == 3; }));

    // The connect button works both ways: while connected, a click on it disconnects.
    ASSERT_TRUE(m_host.Click(IDC_CONNECT));
    EXPECT_FALSE(m_pDlg->IsConnected());
    EXPECT_FALSE(m_pDlg->WorkersRunning());
    EXPECT_FALSE(m_pPort->m_bWorkersRanAtClose);
    EXPECT_EQ(m_host.GetText(IDC_STATUS), "未连接");
    EXPECT_EQ(m_host.GetText(IDC_CONNECT), "√");
    EXPECT_TRUE(m_host.IsControlEnabled(IDC_PORT_COMBO));

    Connect();
    // The far end has written nothing since the reconnect, so the positions must still be zero
    // although the new workers are running.
    EXPECT_EQ(m_pDlg->Ring().WritePos(), 0);
    EXPECT_EQ(m_pDlg->Ring().ReadPos(), 0);
    EXPECT_TRUE(m_pDlg->WorkersRunning());
    // The new workers are live: bytes reach the ring and are taken out again.
    m_line.WriteBytes({0x55, 0x55});
    EXPECT_TRUE(m_host.PumpUntil([&] { return m_pDlg->Ring().ReadPos() == 2; }));
}

TEST_F(PanelOnPty, PortNameIsCutToNineCharacters)
{
    // "simttyABC" is exactly nine characters and leads to the same terminal as LINE_LINK_NAME. The
    // twelve characters typed below can connect only if they are cut to it.
    std::filesystem::create_symlink(std::filesystem::read_symlink(LINE_LINK_NAME), "simttyABC");
    m_host.SetText(IDC_PORT_COMBO, "simttyABCDEF");
    ASSERT_TRUE(m_host.Click(IDC_CONNECT));
    EXPECT_TRUE(m_pDlg->IsConnected());
    EXPECT_EQ(m_host.GetText(IDC_STATUS), "已连接");
}

TEST_F(PanelOnPty, EmptyOrUnknownNameFailsToConnect)
{
    // The names are tried in turn on one dialog, so each row also shows that the failure before it
    // left the panel ready for another attempt.
    for (const char* pszName : {"", "nosuchtty", "COM123456789"}) {
        SCOPED_TRACE(pszName);
        m_host.SetText(IDC_PORT_COMBO, pszName);
        ASSERT_TRUE(m_host.Click(IDC_CONNECT));
        EXPECT_FALSE(m_pDlg->IsConnected());
        EXPECT_EQ(m_host.GetText(IDC_STATUS), "连接失败");
        EXPECT_EQ(m_host.GetText(IDC_CONNECT), "√");
        EXPECT_TRUE(m_host.IsControlEnabled(IDC_PORT_COMBO));
        EXPECT_FALSE(m_pDlg->WorkersRunning());
    }
}

struct SClampCase {
    const char* pszAddress;
    const char* pszShown;
    int32_t nAddress;
};
// Numbers from 1 to 16 are kept. Anything outside becomes 1 and not the nearer bound, so 17 gives
// 1 while 16 stays 16.
constexpr SClampCase CLAMP_CASES[] = {{"0", "1", 1}, {"-5", "1", 1}, {"17", "1", 1}, {"16", "16", 16}, {"3", "3", 3}};

TEST_F(PanelOnPty, EverySendClampsBothDeviceNumbers)
{
    Connect();
    for (const SClampCase& c : CLAMP_CASES) {
        SCOPED_TRACE(c.pszAddress);
        m_host.SetText(IDC_ADDRESS, c.pszAddress);
        m_host.SetText(IDC_DEVICE_NUMBER, c.pszAddress);
        ASSERT_TRUE(m_host.Click(IDC_REFRESH_CONFIG));
        // Only the address goes into this frame, yet both fields are expected to be rewritten by
        // the send. Reading the frame here also clears the line for the next row.
        EXPECT_EQ(HexText(m_line.ReadBytes(11)), HexText(Bytes(ReadConfiguration(c.nAddress))));
        EXPECT_EQ(m_host.GetText(IDC_ADDRESS), c.pszShown);
        EXPECT_EQ(m_host.GetText(IDC_DEVICE_NUMBER), c.pszShown);
    }
}

TEST_F(PanelOnPty, DeviceNumberFrameAndBothReadButtonsAlike)
{
    Connect();
    m_host.SetText(IDC_DEVICE_NUMBER, "17");
    m_host.SetText(IDC_ADDRESS, "3");
    ASSERT_TRUE(m_host.Click(IDC_SET_NUMBER));
    // The device number 17 is out of range and goes out as 1, while the address 3 is kept. The
    // bytes are written out so that the check does not depend on the functions that build frames.
    EXPECT_EQ(HexText(m_line.ReadBytes(11)), "64 06 10 03 06 00 00 01 FA D8 84");
    EXPECT_EQ(m_host.GetText(IDC_DEVICE_NUMBER), "1");
    EXPECT_EQ(m_pDlg->Pending().m_nPendParam, PARAM_DEVICE_NUMBER);
    EXPECT_EQ(m_pDlg->Pending().m_nPendChannel, 0);

    ASSERT_TRUE(m_host.Click(IDC_READ_CONFIG));
    const std::vector<uint8_t> first = m_line.ReadBytes(11);
    ASSERT_TRUE(m_host.Click(IDC_REFRESH_CONFIG));
    EXPECT_EQ(HexText(m_line.ReadBytes(11)), HexText(first));
    EXPECT_EQ(HexText(first), HexText(Bytes(ReadConfiguration(3))));
}

TEST_F(PanelOnPty, FailedWriteRestoresThePendingCommandAndTellsTheOperator)
{
    Connect();
    m_pPort->m_bFailWrites = true;
    m_host.SetText(IDC_DEVICE_NUMBER, "17");
    ASSERT_TRUE(m_host.Click(IDC_SET_NUMBER));
    ASSERT_EQ(m_host.Messages().size(), 1u);
    EXPECT_EQ(m_host.Messages()[0], "发送数据失败，请查看数据接口是否异常！");
    // Not the device number command that failed, but the configuration read still unanswered since
    // Connect: a failed send puts back what was pending before it.
    EXPECT_EQ(m_pDlg->Pending().m_nPendParam, PARAM_READ_CONFIG);
    EXPECT_EQ(m_pDlg->Pending().m_nPendChannel, 0xFF);
    EXPECT_EQ(m_host.GetText(IDC_DEVICE_NUMBER), "17");  // not shown clamped after a failure
}

TEST_F(PanelOnPty, ABadFieldSendsNothing)
{
    Connect();
    // The frequency has nothing to do with the device number. It stops the send because the
    // exchange covers the fields of the whole dialog before anything goes out.
    m_host.SetText(IDC_L_FREQ, "x");
    ASSERT_TRUE(m_host.Click(IDC_SET_NUMBER));
    ASSERT_EQ(m_host.Messages().size(), 1u);
    EXPECT_EQ(m_host.Messages()[0], "请输入一个整数。");
    EXPECT_TRUE(m_line.ReadBytes(1, 300).empty());
    EXPECT_EQ(m_pDlg->Pending().m_nPendParam, PARAM_READ_CONFIG);
}

TEST_F(PanelOnPty, TwoSendsLeaveOnlyTheSecondPending)
{
    Connect();
    ASSERT_TRUE(m_host.Click(IDC_SET_NUMBER));
    ASSERT_TRUE(m_host.Click(IDC_READ_CONFIG));
    // There is room for one pending command, so a new send takes the place of the one before even
    // if that was never answered.
    EXPECT_EQ(m_pDlg->Pending().m_nPendParam, PARAM_READ_CONFIG);
    ASSERT_TRUE(m_host.Click(IDC_SET_NUMBER));
    EXPECT_EQ(m_pDlg->Pending().m_nPendParam, PARAM_DEVICE_NUMBER);
    EXPECT_EQ(m_pDlg->Pending().m_nPendChannel, 0);
}

TEST_F(PanelOnPty, RefusalNamesTheChannel)
{
    Connect();
    // The records are filled in by hand because no controller has reported any here, and the
    // output buttons stay locked until a channel is known.
    for (size_t i = 0; i < CHANNEL_COUNT; ++i)
        m_pDlg->Channels()[i] = KnownRecord();
    // On page 1 the left column is channel 3, which is the number expected both in the frame and
    // in the message.
    ASSERT_TRUE(m_host.Click(IDC_PAGE1));
    ASSERT_TRUE(m_host.Click(IDC_L_OUTPUT_OFF));
    ASSERT_EQ(HexText(m_line.ReadBytes(11)), HexText(Bytes(SetOutputSwitch(1, 3, false))));
    // A single byte of 0x84 is the whole refusal. It names no channel, so the one in the message
    // has to come from the pending command.
    m_line.WriteBytes({0x84});
    ASSERT_TRUE(m_host.PumpUntil([&] { return !m_host.Messages().empty(); }));
    EXPECT_EQ(m_host.Messages()[0], "通道3数据异常！");
    // Waited for separately, since the message being shown does not yet prove that the pending
    // command was cleared.
    EXPECT_TRUE(m_host.PumpUntil([&] { return m_pDlg->Pending().m_nPendParam == 0; }));
}

TEST_F(PanelOnPty, AcceptanceCommitsAndShowsThePageWhileABoxIsOpen)
{
    Connect();
    for (size_t i = 0; i < CHANNEL_COUNT; ++i)
        m_pDlg->Channels()[i] = KnownRecord();
    // The records were written straight into the table, so the controls still show the old values.
    // This loads them, as an acceptance takes the controls' contents back into the table.
    m_pDlg->RefreshPage();
    // The acceptance arrives while the operator still has a box open: the box's own message
    // loop carries the hand-over out.
    m_host.SetMessageBoxCallback([&](const std::string&) {
        m_line.WriteBytes({0x64});
        EXPECT_TRUE(m_host.PumpUntil([&] { return m_pDlg->Pending().m_nPendParam == 0; }));
    });
    m_host.SetText(IDC_R_BOOST, "222");  // shown, not sent: an acceptance takes it in all the same
    ASSERT_TRUE(m_host.Click(IDC_SET_NUMBER));
    ASSERT_EQ(m_line.ReadBytes(11).size(), 11u);
    // The host runs the callback set above from inside this call, so the acceptance has been
    // written and taken in by the time it returns.
    m_host.MessageBox("operator box");
    // The right column of page 0 is channel 2, entry 1. KnownRecord gave it 150, so 222 can only
    // have come from the edit.
    EXPECT_EQ(m_pDlg->Channels()[1].nBoostPercent, 222);
}

TEST_F(PanelOnPty, CloseStopsTheWorkersBeforeThePortAndFreesTheBuffers)
{
    Connect();
    m_pDlg->OnClose();
    EXPECT_TRUE(m_host.Ended());
    EXPECT_FALSE(m_pDlg->IsConnected());
    EXPECT_FALSE(m_pDlg->WorkersRunning());
    EXPECT_EQ(m_pPort->m_nCloses, 1);
    EXPECT_FALSE(m_pPort->m_bWorkersRanAtClose);
    EXPECT_FALSE(m_pPort->m_bReadWhileClosed);
    m_pDlg->OnClose();  // a second close finds nothing left to do
    // Closing has to be repeatable, because the fixture's TearDown calls OnClose once more.
    EXPECT_EQ(m_pPort->m_nCloses, 1);
}

TEST_F(PanelOnPty, ExitWhileConnectedEndsCleanly)
{
    Connect();
    ASSERT_TRUE(m_host.Click(IDC_EXIT));
    EXPECT_TRUE(m_host.Ended());
    EXPECT_FALSE(m_pDlg->IsConnected());
    EXPECT_FALSE(m_pPort->m_bWorkersRanAtClose);
}

// The system refuses the n-th worker thread (1 the reader, 2 the parser), as std::thread tells it.
class CRefusingThreadsDlg : public COrvexDlg {
public:
    explicit CRefusingThreadsDlg(IDialogHost& host)
        : COrvexDlg(host, nullptr, [](CSerInfoArray& list) { list.clear(); })
    {
    }
    // Counts from 1, so 0 refuses no thread.
    int m_nRefuse = 0;

protected:
    std::thread StartWorkerThread(std::function<void()> body) override
    {
        // The count goes up before the comparison and runs on over later connections. The
        // exception leaves before the base class is called, so the refused thread never exists.
        if (++m_nStarts == m_nRefuse)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return COrvexDlg::StartWorkerThread(std::move(body));
    }

private:
    int m_nStarts = 0;
};

TEST(WorkerStart, AThreadTheSystemRefusesFailsTheConnectionAndLeavesNothingToWaitFor)
{
    // With 1, no worker has started when the connection fails. With 2, the reader is already
    // running and has to be stopped and waited for again.
    for (int nRefuse : {1, 2}) {
        SCOPED_TRACE(nRefuse);
        // Declared first and so destroyed last, which keeps the line there until the dialog is
        // gone.
        CPtyLine line;
        CMemoryHost host;
        CRefusingThreadsDlg dlg(host);
        host.SetEvents(&dlg);
        dlg.OnInitDialog();
        dlg.m_nRefuse = nRefuse;
        host.SetText(IDC_PORT_COMBO, LINE_LINK_NAME);
        ASSERT_TRUE(host.Click(IDC_CONNECT));
        EXPECT_FALSE(dlg.IsConnected());
        EXPECT_FALSE(dlg.WorkersRunning());
        EXPECT_EQ(host.GetText(IDC_STATUS), TEXT_CONNECT_FAILED);
        EXPECT_EQ(host.GetText(IDC_CONNECT), TEXT_CONNECT);
        EXPECT_TRUE(host.IsControlEnabled(IDC_PORT_COMBO));
        EXPECT_EQ(dlg.Pending().m_nPendParam, 0) << "no configuration read without workers to answer it";

        // Nothing is left counted: the next click connects, and closing does not wait forever.
        dlg.m_nRefuse = 0;
        ASSERT_TRUE(host.Click(IDC_CONNECT));
        ASSERT_TRUE(dlg.IsConnected());
        EXPECT_EQ(HexText(line.ReadBytes(11)), HexText(Bytes(ReadConfiguration(1))));
        // Disconnects again, which must end both workers before the dialog closes.
        ASSERT_TRUE(host.Click(IDC_CONNECT));
        EXPECT_FALSE(dlg.WorkersRunning());
        dlg.OnClose();
        host.SetEvents(nullptr);
    }
}

TEST(PortList, DiscoveryFailureIsShownAndThePortsFoundSoFarListed)
{
    CMemoryHost host;
    COrvexDlg dlg(host, nullptr, [](CSerInfoArray& list) {
        // The list is filled before the exception is thrown, so the entries have to survive the
        // failure for the dialog to show them.
        list = {SSerInfo{"", "COM3", "", 0, ""}, SSerInfo{"", "COM10", "", 0, ""}, SSerInfo{"", "com2", "", 0, ""}};
        throw CPortDiscoveryError("SetupDiGetClassDevs failed");
    });
    host.SetEvents(&dlg);
    ASSERT_TRUE(dlg.OnInitDialog());
    ASSERT_EQ(host.Messages().size(), 1u);
    EXPECT_EQ(host.Messages()[0], "SetupDiGetClassDevs failed");
    // The order is by text without regard to case, not by number: COM10 comes before com2 because
    // 1 sorts before 2, and com2 before COM3 despite its small letters. The first entry is then
    // the one shown.
    EXPECT_EQ(host.ComboItems(IDC_PORT_COMBO), (std::vector<std::string>{"COM10", "com2", "COM3"}));
    EXPECT_EQ(host.GetText(IDC_PORT_COMBO), "COM10");

    // A refresh that succeeds replaces the list.
    host.ClearMessages();
    ASSERT_TRUE(host.Click(IDC_REFRESH_PORTS));
    EXPECT_EQ(host.Messages().size(), 1u);
}

TEST(PortList, EmptyListLeavesTheFieldEmpty)
{
    CMemoryHost host;
    COrvexDlg dlg(host, nullptr, [](CSerInfoArray& list) { list.clear(); });
    host.SetEvents(&dlg);
    dlg.OnInitDialog();
    EXPECT_TRUE(host.ComboItems(IDC_PORT_COMBO).empty());
    EXPECT_EQ(host.GetText(IDC_PORT_COMBO), "");
    // With no entries there is no first one to select, and -1 stands for no selection.
    EXPECT_EQ(host.ComboSelection(IDC_PORT_COMBO), -1);
}

// The configuration the simulator starts from: every channel different, so a record taken from
// the wrong entry shows.
std::string StateJson()
{
    // Channel ch gets a current of 10 * ch and a frequency of ch, so channel 16 has 160 and 16.
    // The largest current stays below the maximum of 300.
    std::string json = R"({"address": 1, "channels": [)";
    for (int ch = 1; ch <= CHANNEL_COUNT; ++ch) {
        json += (ch > 1 ? ", " : "");
        json += R"({"channel": )" + std::to_string(ch) + R"(, "output": true, "lamp": "normal", "current": )" +
                std::to_string(10 * ch) + R"(, "max_current": 300, "max_current_auto": false, "trigger": false,)" +
                R"( "source": "internal", "frequency": )" + std::to_string(ch) +
                R"(, "mode": "level", "polarity": "high", "delay": 10, "delay_unit": "us", "duration": 100,)" +
                R"( "duration_unit": "us", "boost": false, "boost_percent": 100})";
    }
    return json + "]}";
}

TEST(PanelOnSim, ConfigurationReadReplacesTheWholeTable)
{
    // The process id in the name keeps test processes running at the same time from sharing a
    // file.
    const std::string strState = (std::filesystem::temp_directory_path() /
                                  ("orvex-dialog-state-" + std::to_string(getpid()) + ".json")).string();
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the simulator is started with it.
    std::ofstream(strState) << StateJson();
    CSimLine sim({"--state", strState});

    CMemoryHost host;
    COrvexDlg dlg(host);
    host.SetEvents(&dlg);
    dlg.OnInitDialog();
    for (size_t i = 0; i < CHANNEL_COUNT; ++i) {
        dlg.Channels()[i] = KnownRecord();
        // The state file gives 100 for each channel, so a record the read did not replace would
        // show up as 999.
        dlg.Channels()[i].nBoostPercent = 999;
    }
    host.SetText(IDC_PORT_COMBO, LINE_LINK_NAME);
    ASSERT_TRUE(host.Click(IDC_CONNECT));
    EXPECT_TRUE(sim.WaitForLog(HexText(Bytes(ReadConfiguration(1)))));
    // Entry 15 is channel 16, the last one, whose current is 10 * 16 = 160. KnownRecord put 120
    // there, so the wait cannot end on the old value.
    ASSERT_TRUE(host.PumpUntil([&] { return dlg.Channels()[15].nCurrent == 160 && dlg.Pending().m_nPendParam == 0; }));
    for (int ch = 1; ch <= CHANNEL_COUNT; ++ch) {
        const SChannelSettings& r = dlg.Channels()[static_cast<size_t>(ch - 1)];
        EXPECT_EQ(r.nCurrent, 10 * ch) << ch;
        EXPECT_EQ(r.nFrequency, ch) << ch;
        EXPECT_EQ(r.nBoostPercent, 100) << ch;
        EXPECT_EQ(r.nLampState, 0) << ch;
        EXPECT_TRUE(r.nOutputValid && r.nCurrentValid && r.nTriggerValid && r.nBoostValid) << ch;
    }
    // The controls must follow the table: page 0 shows the current of channel 1 on the left and
    // the frequency of channel 2 on the right.
    EXPECT_EQ(host.GetText(IDC_L_CURRENT), "10");
    EXPECT_EQ(host.GetText(IDC_R_FREQ), "2");
    EXPECT_TRUE(host.Messages().empty());
    dlg.OnClose();
    std::filesystem::remove(strState);
}

}  // namespace
