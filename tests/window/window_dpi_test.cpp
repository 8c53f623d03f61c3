// The real panel on a scaled display: the prefix's display resolution (LogPixels) is set for the
// panel's process alone, and what it shows is compared with the same panel at 96 DPI.
#include "control_kinds.h"
#include "panel_fixture.h"
#include "res/resource.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int TOLERANCE = 2;  // device pixels
constexpr COLORREF GROUND = RGB(240, 240, 240);

// Sets the display resolution for the panels started while it lives; the prefix has none of its
// own (see PanelFixture).
class CLogPixels {
public:
    explicit CLogPixels(DWORD dwDpi)
    {
        m_bSet = RegSetKeyValueW(HKEY_CURRENT_USER, DESKTOP_KEY, LOG_PIXELS, REG_DWORD, &dwDpi, sizeof dwDpi) ==
                 ERROR_SUCCESS;
    }
    ~CLogPixels() { RegDeleteKeyValueW(HKEY_CURRENT_USER, DESKTOP_KEY, LOG_PIXELS); }
    CLogPixels(const CLogPixels&) = delete;
    CLogPixels& operator=(const CLogPixels&) = delete;
    bool IsSet() const { return m_bSet; }

private:
    bool m_bSet = false;
};

struct SControlShape {
    RECT rc;
    bool bVisible;
};

struct SWindowShape {
    SIZE client{};
    std::map<int, SControlShape> controls;
};

SWindowShape ShapeOf(const CPanelProcess& panel)
{
    SWindowShape shape;
    RECT rc{};
    GetClientRect(panel.Dialog(), &rc);
    shape.client = {rc.right, rc.bottom};
    for (HWND h = GetWindow(panel.Dialog(), GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT))
        shape.controls[GetDlgCtrlID(h)] = {panel.ClientRect(GetDlgCtrlID(h)), IsWindowVisible(h) != FALSE};
    return shape;
}

// The panes of the background picture at 96 DPI, each holding one group of controls.
struct SPane {
    const char* szName;
    RECT rc;
};
const SPane PANES[] = {
    {"header", {0, 0, 935, 83}},      {"upper output", {9, 92, 376, 292}},  {"upper maximum", {384, 92, 513, 292}},
    {"upper trigger", {518, 92, 787, 292}}, {"upper boost", {792, 92, 921, 292}},
    {"lower output", {9, 310, 376, 510}},   {"lower maximum", {384, 310, 513, 510}},
    {"lower trigger", {518, 310, 787, 510}}, {"lower boost", {792, 310, 921, 510}}, {"page strip", {0, 516, 935, 543}},
};

const char* PaneOf(const RECT& rc96)
{
    for (const SPane& pane : PANES)
        if (rc96.left >= pane.rc.left && rc96.left <= pane.rc.right && rc96.top >= pane.rc.top && rc96.top <= pane.rc.bottom)
            return pane.szName;
    return nullptr;
}

bool Overlap(const RECT& a, const RECT& b)
{
    RECT rc{};
    return IntersectRect(&rc, &a, &b) != FALSE;
}

class PanelAtDpi : public PanelFixture, public testing::WithParamInterface<UINT> {
protected:
    void SetUp() override
    {
        PanelFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_at96 = ShapeOf(*m_pPanel);
        m_pPanel.reset();
        m_pLogPixels = std::make_unique<CLogPixels>(GetParam());
        ASSERT_TRUE(m_pLogPixels->IsSet()) << "cannot set LogPixels";
        m_pPanel = std::make_unique<CPanelProcess>();
        ASSERT_NE(m_pPanel->Dialog(), nullptr);
    }
    void TearDown() override
    {
        m_pPanel.reset();
        m_pLogPixels.reset();
    }

    int Scaled(int n) const { return MulDiv(n, static_cast<int>(GetParam()), 96); }

    // The device pixel of the dialog's client area as the screen shows it.
    COLORREF PixelAt(int x, int y) const
    {
        POINT pt = {x, y};
        ClientToScreen(m_pPanel->Dialog(), &pt);
        HDC hDC = GetDC(nullptr);
        const COLORREF colour = GetPixel(hDC, pt.x, pt.y);
        ReleaseDC(nullptr, hDC);
        return colour;
    }

    SWindowShape m_at96;
    std::unique_ptr<CLogPixels> m_pLogPixels;
};

TEST_P(PanelAtDpi, ShowsThe96DpiWindowScaled)
{
    const SWindowShape scaled = ShapeOf(*m_pPanel);
    // The manifest's per-monitor awareness is in force, not the older system-wide one.
    EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetWindowDpiAwarenessContext(m_pPanel->Dialog())),
              DPI_AWARENESS_PER_MONITOR_AWARE);
    EXPECT_NEAR(scaled.client.cx, Scaled(m_at96.client.cx), TOLERANCE);
    EXPECT_NEAR(scaled.client.cy, Scaled(m_at96.client.cy), TOLERANCE);
    ASSERT_EQ(scaled.controls.size(), m_at96.controls.size());

    for (const auto& [nId, shape96] : m_at96.controls) {
        const RECT& rc96 = shape96.rc;
        const RECT& rc = scaled.controls.at(nId).rc;
        EXPECT_NEAR(rc.left, Scaled(rc96.left), TOLERANCE) << "control " << nId;
        EXPECT_NEAR(rc.top, Scaled(rc96.top), TOLERANCE) << "control " << nId;
        // Fixed sizes and sizes from the template alike, so text that fits at 96 DPI fits here.
        // Two sizes are not the template's: a spin button is made as wide as a scroll bar, and the
        // combo box's closed field is as high as its font.
        if (KindOf(nId) != SPIN) {
            EXPECT_NEAR(rc.right - rc.left, Scaled(rc96.right - rc96.left), TOLERANCE) << "control " << nId;
        }
        if (nId != IDC_PORT_COMBO) {
            EXPECT_NEAR(rc.bottom - rc.top, Scaled(rc96.bottom - rc96.top), TOLERANCE) << "control " << nId;
        } else {
            EXPECT_GT(rc.bottom - rc.top, rc96.bottom - rc96.top) << "the combo box's field kept its 96-DPI font";
        }
        EXPECT_EQ(scaled.controls.at(nId).bVisible, shape96.bVisible) << "control " << nId;
    }

    // Within each pane, only overlaps the 96-DPI window does not have count against the scaling
    // (there the current spins touch their edits and the "uS" radios reach into the "mS" ones).
    for (const auto& [nId, shape96] : m_at96.controls) {
        const char* szPane = PaneOf(shape96.rc);
        if (!shape96.bVisible || !szPane)
            continue;
        for (const auto& [nOther, other96] : m_at96.controls) {
            if (nOther <= nId || !other96.bVisible || PaneOf(other96.rc) != szPane)
                continue;
            if (Overlap(shape96.rc, other96.rc))
                continue;
            EXPECT_FALSE(Overlap(scaled.controls.at(nId).rc, scaled.controls.at(nOther).rc))
                << "controls " << nId << " and " << nOther << " overlap in the " << szPane;
        }
    }

    // The picture's rules, one device pixel wide at their scaled places: the rule under the header
    // (y 83, seen at x 300) and box C's vertical rule at x 657 (seen at y 150).
    m_pPanel->Settle();
    EXPECT_EQ(PixelAt(Scaled(300), Scaled(83)), RGB(0, 0, 0));
    EXPECT_EQ(PixelAt(Scaled(300), Scaled(83) - 1), GROUND);
    EXPECT_EQ(PixelAt(Scaled(300), Scaled(83) + 1), GROUND);
    EXPECT_EQ(PixelAt(Scaled(657), Scaled(150)), RGB(0, 0, 0));
    EXPECT_EQ(PixelAt(Scaled(657) - 1, Scaled(150)), GROUND);
    EXPECT_EQ(PixelAt(Scaled(657) + 1, Scaled(150)), GROUND);

    if (GetParam() == 144) {
        EXPECT_TRUE(SaveScreenshot("panel_144dpi", m_pPanel->Dialog()));
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, PanelAtDpi, testing::Values(120u, 144u, 192u),
                         [](const testing::TestParamInfo<UINT>& param) { return std::to_string(param.param) + "dpi"; });

}  // namespace
