// The real panel against the simulated controller on COM7, driven through its controls as an
// operator would, checked by the frames the controller received and by what the window shows.
// The simulator (started around this program by e2e_controller.sh) holds e2e_controller.json and
// refuses every command for channel 4.
#include "panel_fixture.h"
#include "res/resource.h"

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const PORT = "COM7";
// A Unix path, since ReadLines puts the drive in front of it.
const std::string RUN_DIR = ORVEX_E2E_RUN_DIR;

// Written just as the simulator logs them, one frame to a line, because the comparison is by text.
const char* const FRAME_READ_CONFIG = "64 06 10 01 03 FF 00 00 72 24 84";
const char* const FRAME_CH1_OUTPUT_ON = "64 06 10 01 01 01 00 01 D3 AC 84";
// 01 2C near the end is the typed 300, high byte first: 1 * 256 + 44.
const char* const FRAME_CH1_CURRENT_300 = "64 06 10 01 02 01 01 2C 12 65 84";
// Trigger on, internal at 20 Hz, edge, falling, delay 250 ms, duration 1000 us.
const char* const FRAME_CH1_TRIGGER =
    "64 1E 10 01 10 01 00 01 11 01 00 14 12 01 01 01 13 01 00 01 14 01 00 FA 15 01 00 00 16 01 03 E8 BE 0D 84";
const char* const FRAME_CH1_BOOST_150 = "64 0A 10 01 20 01 00 01 21 01 00 96 DF B3 84";
const char* const FRAME_CH4_OUTPUT_OFF = "64 06 10 01 01 04 00 00 02 6D 84";

// Wine reaches the Unix file system through drive Z:.
std::vector<std::string> ReadLines(const std::string& strUnixPath)
{
    // A file that cannot be opened gives an empty list, not an error. SetUp relies on it: no file
    // named missing means nothing is missing, and no sim.pid means no simulator.
    std::ifstream file("Z:" + strUnixPath);
    std::vector<std::string> lines;
    for (std::string strLine; std::getline(file, strLine);)
        lines.push_back(strLine);
    return lines;
}

int CountProcesses(const wchar_t* szExe)
{
    // On failure the result is -1, which differs from 0, so a failed snapshot is not taken for "no
    // process left".
    HANDLE hSnap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (hSnap == INVALID_HANDLE_VALUE)
        return -1;
    int nCount = 0;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size has been filled in.
    entry.dwSize = sizeof entry;
    for (BOOL bMore = Process32FirstW(hSnap, &entry); bMore; bMore = Process32NextW(hSnap, &entry))
        if (lstrcmpiW(entry.szExeFile, szExe) == 0)
            ++nCount;
    CloseHandle(hSnap);
    return nCount;
}

class PanelOnSimulator : public PanelFixture {
protected:
    void SetUp() override
    {
        // A failed ASSERT returns before PanelFixture::SetUp, and GoogleTest then skips the test
        // body.
        const std::vector<std::string> missing = ReadLines(RUN_DIR + "/missing");
        ASSERT_TRUE(missing.empty()) << missing.front();
        ASSERT_FALSE(ReadLines(RUN_DIR + "/sim.pid").empty())
            << "the simulator is not running: run this through ctest, whose fixture starts it";
        // The log may already hold frames from earlier tests. Its length is taken before the
        // panel's own set-up, so that whatever arrives from then on counts as this test's.
        m_nLogStart = ReadLines(LogPath()).size();
        PanelFixture::SetUp();
    }

    static std::string LogPath() { return RUN_DIR + "/frames.log"; }

    // Frames the simulator received since this test began.
    std::vector<std::string> Frames() const
    {
        std::vector<std::string> lines = ReadLines(LogPath());
        // The min keeps the end of the erased range inside the list: with a start of 5 and a log
        // of 3 lines, 3 are erased and the result is empty.
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(m_nLogStart, lines.size())));
        return lines;
    }

    // Waits until the simulator has received exactly the expected frames since the test began.
    void ExpectFrames(const std::vector<std::string>& expected, const char* szAfter) const
    {
        // Waiting for "at least" ends the wait on surplus frames too. Its result is ignored
        // because the comparison after it covers a timeout as well and prints both lists. The
        // lists run from the start of the test, so a stray, repeated or misordered frame fails
        // here.
        WaitFor([&] { return Frames().size() >= expected.size(); });
        EXPECT_EQ(Frames(), expected) << "frames received by the controller after " << szAfter;
        // The controller's acceptance then takes the page into the table and shows it again; from
        // outside the process nothing tells when that has happened, and typing into the page
        // before it would have the acceptance take the typed value in. The answer needs a poll of
        // the reader and one of the parser (20 ms each): allow them generously, then let the
        // window empty its queue.
        Sleep(300);
        m_pPanel->Settle();
    }

    // The text changes in another process some time after a click, so it is polled for instead of
    // being read once.
    bool ShowsText(int nId, const std::string& strText) const
    {
        return WaitFor([&] { return m_pPanel->Text(nId) == strText; });
    }

    // An ASSERT in here ends only Connect; the tests wrap the call in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    void Connect() const
    {
        const HWND hCombo = m_pPanel->Control(IDC_PORT_COMBO);
        // Widens the four ASCII characters one by one; the 4 must follow the length of PORT.
        const std::wstring strPort(PORT, PORT + 4);
        const LRESULT nIndex =
            SendMessageW(hCombo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(strPort.c_str()));
        EXPECT_NE(nIndex, CB_ERR) << PORT << " is not in the panel's port list; typing it instead";
        // The search began at -1, the top of the list, and wanted the whole string, so a COM70
        // would not do. A port absent from the list is recorded as a failure, yet the test carries
        // on with the typed name.
        if (nIndex != CB_ERR)
            SendMessageW(hCombo, CB_SETCURSEL, static_cast<WPARAM>(nIndex), 0);
        else
            m_pPanel->SetText(IDC_PORT_COMBO, PORT);
        ASSERT_EQ(m_pPanel->Text(IDC_PORT_COMBO), PORT);

        m_pPanel->Click(IDC_CONNECT);
        ASSERT_TRUE(ShowsText(IDC_STATUS, "已连接")) << "status after connecting to " << PORT << ": "
                                                     << m_pPanel->Text(IDC_STATUS);
        EXPECT_EQ(m_pPanel->Text(IDC_CONNECT), "X");
        EXPECT_FALSE(m_pPanel->IsEnabled(IDC_PORT_COMBO));
        // Channel 2 is the one no test changes on the controller.
        ASSERT_TRUE(ShowsText(IDC_R_CURRENT, "234"))
            << "the controller's configuration did not reach page 0: channel 2's current "
            << m_pPanel->Text(IDC_R_CURRENT);
    }

    void ExpectPanelGone()
    {
        // An arbitrary start value other than 0, so an exit code that was not filled in cannot
        // pass as a clean exit.
        DWORD dwExitCode = 1234;
        ASSERT_TRUE(m_pPanel->WaitForExit(20000, dwExitCode)) << "the exit button left the panel running";
        EXPECT_EQ(dwExitCode, 0u);
        // Counts by name across the system, so an Orvex.exe started by something else would fail
        // this too.
        EXPECT_TRUE(WaitFor([] { return CountProcesses(L"Orvex.exe") == 0; }))
            << CountProcesses(L"Orvex.exe") << " Orvex.exe processes are left";
    }

    size_t m_nLogStart = 0;
};

// One long run in which the steps build on each other: the simulator keeps what it is sent, and
// the refresh near the end must bring those values back. The expected list grows by one frame at a
// time and cannot be reordered without reordering the clicks.
TEST_F(PanelOnSimulator, ShowsTheControllerSendsEveryGroupAndReadsItBack)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    ExpectFrames({FRAME_READ_CONFIG}, "connecting");
    EXPECT_EQ(m_pPanel->Text(IDC_L_CURRENT), "123");
    EXPECT_EQ(m_pPanel->Text(IDC_L_LAMP), "正常");
    EXPECT_EQ(m_pPanel->Text(IDC_R_LAMP), "开路");
    EXPECT_TRUE(m_pPanel->IsChecked(IDC_L_OUTPUT_OFF));
    EXPECT_TRUE(m_pPanel->IsChecked(IDC_R_OUTPUT_ON));
    EXPECT_TRUE(m_pPanel->IsChecked(IDC_R_TRIGGER_ON) && m_pPanel->IsChecked(IDC_R_MODE_EDGE) &&
                m_pPanel->IsChecked(IDC_R_EDGE_FALLING) && m_pPanel->IsChecked(IDC_R_SOURCE_EXT))
        << "channel 2's trigger settings";
    EXPECT_EQ(m_pPanel->Text(IDC_R_BOOST), "120");
    EXPECT_TRUE(m_pPanel->IsEnabled(IDC_L_CHANNEL)) << "a reported channel stays locked";
    EXPECT_TRUE(SaveScreenshot("e2e_connected"));

    // Both pages use the same left and right controls, so they now show channels 3 and 4.
    // Switching pages must send nothing: the next ExpectFrames lists no frame for it.
    m_pPanel->Click(IDC_PAGE1);
    EXPECT_TRUE(ShowsText(IDC_L_CHANNEL, "CH3"));
    EXPECT_TRUE(ShowsText(IDC_L_CURRENT, "77") && ShowsText(IDC_R_CURRENT, "88"))
        << "page CH3-CH4 currents " << m_pPanel->Text(IDC_L_CURRENT) << " / " << m_pPanel->Text(IDC_R_CURRENT);
    EXPECT_EQ(m_pPanel->Text(IDC_L_LAMP), "短路");
    EXPECT_EQ(m_pPanel->Text(IDC_R_LAMP), "正常");
    m_pPanel->Click(IDC_PAGE0);
    ASSERT_TRUE(ShowsText(IDC_L_CURRENT, "123")) << "back on page CH1-CH2";

    m_pPanel->Click(IDC_L_OUTPUT_ON);
    ExpectFrames({FRAME_READ_CONFIG, FRAME_CH1_OUTPUT_ON}, "clicking 打开");

    // Typing alone sends nothing; the click on the channel button does.
    m_pPanel->SetText(IDC_L_CURRENT, "300");
    m_pPanel->Click(IDC_L_CHANNEL);
    ExpectFrames({FRAME_READ_CONFIG, FRAME_CH1_OUTPUT_ON, FRAME_CH1_CURRENT_300}, "sending the current");

    // The group's controls are disabled until this click, so it has to come before the radios and
    // the edits.
    m_pPanel->Click(IDC_L_TRIGGER_SET);
    ASSERT_TRUE(m_pPanel->IsEnabled(IDC_L_TRIGGER_ON)) << "设置 did not unlock the trigger group";
    for (int nId : {IDC_L_TRIGGER_ON, IDC_L_MODE_EDGE, IDC_L_EDGE_FALLING, IDC_L_DELAY_MS, IDC_L_DURATION_US})
        m_pPanel->Click(nId);
    m_pPanel->SetText(IDC_L_FREQ, "20");
    m_pPanel->SetText(IDC_L_DELAY, "250");
    m_pPanel->SetText(IDC_L_DURATION, "1000");
    m_pPanel->Click(IDC_L_TRIGGER_CONFIRM);
    ExpectFrames({FRAME_READ_CONFIG, FRAME_CH1_OUTPUT_ON, FRAME_CH1_CURRENT_300, FRAME_CH1_TRIGGER},
                 "confirming the trigger settings");
    EXPECT_FALSE(m_pPanel->IsEnabled(IDC_L_DELAY)) << "确认 left the trigger group unlocked";

    m_pPanel->Click(IDC_L_BOOST_SET);
    m_pPanel->Click(IDC_L_BOOST_ON);
    ASSERT_TRUE(m_pPanel->IsEnabled(IDC_L_BOOST)) << "boost 开 did not enable the multiple";
    m_pPanel->SetText(IDC_L_BOOST, "150");
    m_pPanel->Click(IDC_L_BOOST_CONFIRM);
    ExpectFrames({FRAME_READ_CONFIG, FRAME_CH1_OUTPUT_ON, FRAME_CH1_CURRENT_300, FRAME_CH1_TRIGGER,
                  FRAME_CH1_BOOST_150},
                 "confirming the boost");

    // An unsent edit on channel 2 marks the moment the controller's report has been shown again.
    m_pPanel->SetText(IDC_R_CURRENT, "99");
    m_pPanel->Click(IDC_REFRESH_CONFIG);
    ExpectFrames({FRAME_READ_CONFIG, FRAME_CH1_OUTPUT_ON, FRAME_CH1_CURRENT_300, FRAME_CH1_TRIGGER,
                  FRAME_CH1_BOOST_150, FRAME_READ_CONFIG},
                 "刷新");
    // The values checked below are the ones typed earlier and would read the same without a
    // refresh. Channel 2 turning from 99 back to 234 proves that the report has been shown, so
    // this wait must come first.
    ASSERT_TRUE(ShowsText(IDC_R_CURRENT, "234")) << "the refresh did not show the controller's channel 2 again";
    struct SShown {
        int nId;
        const char* szText;
    };
    for (const SShown& shown : {SShown{IDC_L_CURRENT, "300"}, SShown{IDC_L_FREQ, "20"}, SShown{IDC_L_DELAY, "250"},
                                SShown{IDC_L_DURATION, "1000"}, SShown{IDC_L_BOOST, "150"}})
        EXPECT_EQ(m_pPanel->Text(shown.nId), shown.szText) << "control " << shown.nId << " after the refresh";
    // The internal source and the low level were not clicked in this test, yet both are expected
    // to be checked.
    for (int nId : {IDC_L_OUTPUT_ON, IDC_L_TRIGGER_ON, IDC_L_SOURCE_INT, IDC_L_MODE_EDGE, IDC_L_EDGE_FALLING,
                    IDC_L_LEVEL_LOW, IDC_L_DELAY_MS, IDC_L_DURATION_US, IDC_L_BOOST_ON})
        EXPECT_TRUE(m_pPanel->IsChecked(nId)) << "radio " << nId << " is not checked after the refresh";
    for (int nId : {IDC_L_OUTPUT_OFF, IDC_L_TRIGGER_OFF, IDC_L_MODE_LEVEL, IDC_L_DELAY_US, IDC_L_BOOST_OFF})
        EXPECT_FALSE(m_pPanel->IsChecked(nId)) << "radio " << nId << " is checked after the refresh";
    EXPECT_TRUE(SaveScreenshot("e2e_after_changes"));

    m_pPanel->Click(IDC_CONNECT);
    EXPECT_TRUE(ShowsText(IDC_STATUS, "未连接")) << "status after disconnecting: " << m_pPanel->Text(IDC_STATUS);
    EXPECT_EQ(m_pPanel->Text(IDC_CONNECT), "√");
    EXPECT_TRUE(m_pPanel->IsEnabled(IDC_PORT_COMBO));
    // Posted so that the test does not wait inside a process that is about to end.
    PostMessageW(m_pPanel->Control(IDC_EXIT), BM_CLICK, 0, 0);
    ExpectPanelGone();
}

TEST_F(PanelOnSimulator, RefusalNamesTheChannelInAMessageBox)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    m_pPanel->Click(IDC_PAGE1);
    ASSERT_TRUE(ShowsText(IDC_R_CURRENT, "88")) << "page CH3-CH4 did not show channel 4";
    // The box is modal: the click must not wait for it.
    PostMessageW(m_pPanel->Control(IDC_R_OUTPUT_OFF), BM_CLICK, 0, 0);
    // The frame is logged although the controller refuses it, so the refusal is of a command that
    // did arrive.
    ExpectFrames({FRAME_READ_CONFIG, FRAME_CH4_OUTPUT_OFF}, "clicking 关闭 on channel 4");

    HWND hBox = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (hBox = m_pPanel->FindMessageBox()) != nullptr; }))
        << "no message box for the refused command";
    std::string strMessage;
    // The message is looked for among the box's static controls. One without text, such as an
    // icon, is passed over; of several with text the last would win.
    for (HWND h = GetWindow(hBox, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) {
        wchar_t szClass[16] = {};
        GetClassNameW(h, szClass, 16);
        if (lstrcmpiW(szClass, L"Static") == 0 && !m_pPanel->Text(h).empty())
            strMessage = m_pPanel->Text(h);
    }
    EXPECT_EQ(strMessage, "通道4数据异常！");
    SaveScreenshot("e2e_refusal");
    // Stands in for a click on OK: the notification code in the high word is 0, which is
    // BN_CLICKED.
    PostMessageW(hBox, WM_COMMAND, IDOK, 0);
    EXPECT_TRUE(WaitFor([&] { return m_pPanel->FindMessageBox() == nullptr; })) << "the message box did not close";

    EXPECT_EQ(m_pPanel->Text(IDC_STATUS), "已连接") << "a refusal must not end the connection";
    // Exits while still connected, unlike the first test, which disconnects beforehand.
    PostMessageW(m_pPanel->Control(IDC_EXIT), BM_CLICK, 0, 0);
    ExpectPanelGone();
}

}  // namespace
