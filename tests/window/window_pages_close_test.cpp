// Real clicks on the page buttons, and every way the operator ends the panel.
#include "panel_fixture.h"
#include "res/resource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const int PAGE_IDS[8] = {1124, 1180, 1181, 1182, 1183, 1184, 1185, 1186};

class PanelRunning : public PanelFixture {
protected:
    HBITMAP Picture(int nId) const
    {
        return reinterpret_cast<HBITMAP>(SendMessageW(m_pPanel->Control(nId), BM_GETIMAGE, IMAGE_BITMAP, 0));
    }
};

TEST_F(PanelRunning, PageButtonsSwitchCaptionsAndPictures)
{
    // Page 0 is selected at start: its own picture is the selected one, the others' the normal ones.
    HBITMAP normal[8];
    const HBITMAP selected0 = Picture(PAGE_IDS[0]);
    ASSERT_NE(selected0, nullptr);
    for (int p = 1; p < 8; ++p)
        normal[p] = Picture(PAGE_IDS[p]);
    m_pPanel->Click(PAGE_IDS[1]);
    normal[0] = Picture(PAGE_IDS[0]);
    EXPECT_NE(normal[0], selected0);

    for (int p : {3, 7, 0, 5}) {
        m_pPanel->Click(PAGE_IDS[p]);
        EXPECT_EQ(m_pPanel->Text(IDC_L_CHANNEL), "CH" + std::to_string(2 * p + 1)) << "page " << p;
        EXPECT_EQ(m_pPanel->Text(IDC_R_CHANNEL), "CH" + std::to_string(2 * p + 2)) << "page " << p;
        for (int q = 0; q < 8; ++q) {
            if (q == p) {
                EXPECT_NE(Picture(PAGE_IDS[q]), normal[q]) << "page " << p << " button " << q;
            } else {
                EXPECT_EQ(Picture(PAGE_IDS[q]), normal[q]) << "page " << p << " button " << q;
            }
        }
        // Nothing has been reported yet: every group stays locked on every page.
        EXPECT_FALSE(m_pPanel->IsEnabled(IDC_L_CHANNEL));
        EXPECT_FALSE(m_pPanel->IsEnabled(IDC_R_TRIGGER_SET));
    }
    m_pPanel->Click(PAGE_IDS[3]);
    m_pPanel->Settle();
    EXPECT_TRUE(SaveScreenshot("panel_page_ch7_ch8"));
}

// How the operator ends the panel; each must end the process cleanly.
struct SEnding {
    const char* szName;
    void (*end)(const CPanelProcess&);
};

void ByCloseBox(const CPanelProcess& panel)
{
    PostMessageW(panel.Dialog(), WM_SYSCOMMAND, SC_CLOSE, 0);
}

void ByExitButton(const CPanelProcess& panel)
{
    PostMessageW(panel.Control(IDC_EXIT), BM_CLICK, 0, 0);
}

// Escape goes to the control with the focus, and the dialog's own loop turns it into Cancel.
void ByEscape(const CPanelProcess& panel)
{
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    GetGUIThreadInfo(GetWindowThreadProcessId(panel.Dialog(), nullptr), &info);
    HWND hTarget = info.hwndFocus ? info.hwndFocus : panel.Dialog();
    PostMessageW(hTarget, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
    PostMessageW(hTarget, WM_KEYUP, VK_ESCAPE, 0xC0010001);
}

class PanelEnding : public PanelRunning, public testing::WithParamInterface<SEnding> {};

TEST_P(PanelEnding, EndsTheProcessCleanly)
{
    GetParam().end(*m_pPanel);
    DWORD dwExitCode = 1234;
    ASSERT_TRUE(m_pPanel->WaitForExit(20000, dwExitCode)) << GetParam().szName << " left the panel running";
    EXPECT_EQ(dwExitCode, 0u);
}

INSTANTIATE_TEST_SUITE_P(Ways, PanelEnding,
                         testing::Values(SEnding{"CloseBox", ByCloseBox}, SEnding{"ExitButton", ByExitButton},
                                         SEnding{"Escape", ByEscape}),
                         [](const testing::TestParamInfo<SEnding>& param) { return std::string(param.param.szName); });

}  // namespace
