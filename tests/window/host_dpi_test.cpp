// The real dialog host in this process: the pictures it makes for a DPI, and its handling of
// WM_DPICHANGED (which Wine never sends by itself) with the panel's own dialog logic behind it.
#include "res/resource.h"
#include "ui/orvex_dlg.h"
#include "ui/win32/pictures_win32.h"
#include "ui/win32/win32_dialog_host.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

constexpr COLORREF GROUND = RGB(240, 240, 240);
constexpr COLORREF BLACK = RGB(0, 0, 0);

// MulDiv rounds to the nearest integer, halves upward for these sizes: 83 becomes 104 at 120 DPI
// (from 103.75) and 125 at 144 DPI (from 124.5). Plain integer division would give 103 and 124,
// and the exact comparisons below would miss by a pixel.
int Scaled(int n, UINT nDpi)
{
    return MulDiv(n, static_cast<int>(nDpi), 96);
}

// A bitmap's pixels, read as 24-bit top-down rows.
class CPixels {
public:
    // Copies the pixels out, so the object stays usable after the bitmap is deleted. The bitmap
    // must not be selected into a device context while GetDIBits reads it.
    explicit CPixels(HBITMAP hBitmap)
    {
        BITMAP bm{};
        GetObjectW(hBitmap, sizeof bm, &bm);
        m_cx = bm.bmWidth;
        m_cy = bm.bmHeight;
        // Rows of a DIB are padded to a multiple of four bytes. A picture 1170 pixels wide has
        // 3510 bytes of colour in a row and a stride of 3512.
        m_nStride = (m_cx * 3 + 3) & ~3;
        m_bits.resize(static_cast<size_t>(m_nStride) * static_cast<size_t>(m_cy));
        BITMAPINFO info{};
        // The negative height asks for top-down rows, so that y = 0 in At is the top of the
        // picture.
        info.bmiHeader = {sizeof info.bmiHeader, m_cx, -m_cy, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
        HDC hDC = GetDC(nullptr);
        GetDIBits(hDC, hBitmap, 0, static_cast<UINT>(m_cy), m_bits.data(), &info, DIB_RGB_COLORS);
        ReleaseDC(nullptr, hDC);
    }
    int Width() const { return m_cx; }
    int Height() const { return m_cy; }
    COLORREF At(int x, int y) const
    {
        // A 24-bit DIB stores blue, green, red, hence the reversed indices. x and y are not
        // checked; callers keep them inside the picture.
        const BYTE* p = &m_bits[static_cast<size_t>(y) * static_cast<size_t>(m_nStride) + static_cast<size_t>(x) * 3];
        return RGB(p[2], p[1], p[0]);
    }
    // The smallest rectangle (ends included) holding every pixel darker than the ground inside rc.
    RECT DarkBounds(const RECT& rc) const
    {
        // Starts inside out, so the first dark pixel sets all four sides. If none is found, right
        // stays below left and bottom below top.
        RECT bounds = {rc.right, rc.bottom, rc.left - 1, rc.top - 1};
        for (int y = rc.top; y <= rc.bottom; ++y)
            for (int x = rc.left; x <= rc.right; ++x)
                if (GetGValue(At(x, y)) < 128) {
                    bounds = {std::min<LONG>(bounds.left, x), std::min<LONG>(bounds.top, y),
                              std::max<LONG>(bounds.right, x), std::max<LONG>(bounds.bottom, y)};
                }
        return bounds;
    }

private:
    int m_cx = 0;
    int m_cy = 0;
    int m_nStride = 0;
    std::vector<BYTE> m_bits;
};

// The caller owns the bitmap and deletes it.
HBITMAP Resource(int nId)
{
    return LoadBitmapW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(nId));
}

TEST(Pictures, BackgroundDrawnAt96DpiIsTheResourcePixelForPixel)
{
    HBITMAP hPicture = Resource(IDB_BACKGROUND);
    ASSERT_NE(hPicture, nullptr);
    HBITMAP hDrawn = DrawBackgroundPicture(hPicture, 96);
    ASSERT_NE(hDrawn, nullptr);
    const CPixels picture(hPicture);
    const CPixels drawn(hDrawn);
    ASSERT_EQ(drawn.Width(), 936);
    ASSERT_EQ(drawn.Height(), 644);
    int nDiffering = 0;
    // The counter goes up for each differing pixel, but only the first five are reported one by
    // one; a picture that is wrong throughout does not flood the log.
    for (int y = 0; y < 644; ++y)
        for (int x = 0; x < 936; ++x)
            if (drawn.At(x, y) != picture.At(x, y) && nDiffering++ < 5)
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") differs";
    EXPECT_EQ(nDiffering, 0);
    DeleteObject(hDrawn);
    DeleteObject(hPicture);
}

// A rule of the picture at 96 DPI, seen at one point along it.
struct SRuleSample {
    // The flag tells the check which way to step off the rule: up and down from a horizontal one,
    // left and right from a vertical one.
    const char* szName;
    int x;
    int y;
    bool bHorizontal;
};
const SRuleSample RULES[] = {
    {"outer frame, top", 300, 0, true},          {"outer frame, left", 0, 300, false},
    {"outer frame, bottom", 600, 543, true},     {"under the header", 300, 83, true},
    {"box A, left", 9, 150, false},              {"box B, rule at 219", 450, 219, true},
    {"box C, rule at 657", 657, 150, false},     {"box C, rule at 661", 661, 150, false},
    {"lower box D, rule at 114", 850, 332, true}, {"page strip", 600, 516, true},
};

const UINT SCALED_DPIS[] = {120, 144, 192};

// Compares the scaled background with the unscaled resource: size first, then the rules, then the
// lettering. An ASSERT here leaves only this function, so the calling loop still goes on to the
// next DPI.
void ExpectBackgroundAt(UINT nDpi)
{
    HBITMAP hPicture = Resource(IDB_BACKGROUND);
    ASSERT_NE(hPicture, nullptr);
    HBITMAP hScaled = LoadBackgroundPicture(GetModuleHandleW(nullptr), nDpi);
    ASSERT_NE(hScaled, nullptr);
    const CPixels picture(hPicture);
    const CPixels scaled(hScaled);
    ASSERT_EQ(scaled.Width(), Scaled(936, nDpi));
    ASSERT_EQ(scaled.Height(), Scaled(644, nDpi));

    for (const SRuleSample& rule : RULES) {
        const int x = Scaled(rule.x, nDpi);
        const int y = Scaled(rule.y, nDpi);
        // A rule must land on its scaled position and stay one pixel thick. The rule at y = 83 is
        // expected at 166 for 192 DPI, with ground at 165 and 167; plain stretching would make it
        // two pixels thick and blacken a neighbour.
        EXPECT_EQ(scaled.At(x, y), BLACK) << rule.szName;
        // Across the rule: ground on either side, where the picture has a side.
        const int dx = rule.bHorizontal ? 0 : 1;
        const int dy = rule.bHorizontal ? 1 : 0;
        // The outer frame's top and left rules lie at coordinate 0, where there is no pixel before
        // them to look at.
        if (x - dx >= 0 && y - dy >= 0) {
            EXPECT_EQ(scaled.At(x - dx, y - dy), GROUND) << rule.szName;
        }
        if (x + dx < scaled.Width() && y + dy < scaled.Height()) {
            EXPECT_EQ(scaled.At(x + dx, y + dy), GROUND) << rule.szName;
        }
    }

    // The title and "Ver:1.0" cover the scaled extent of their letters.
    for (const RECT& box : {RECT{17, 19, 254, 41}, RECT{17, 52, 99, 67}}) {
        const RECT letters = picture.DarkBounds(box);
        // The ends are inclusive, so the edge after the last pixel is what gets scaled, and one is
        // taken off again: right = 254 at 144 DPI gives 383 - 1 = 382.
        const RECT scaledBox = {Scaled(box.left, nDpi), Scaled(box.top, nDpi), Scaled(box.right + 1, nDpi) - 1,
                                Scaled(box.bottom + 1, nDpi) - 1};
        const RECT stretched = scaled.DarkBounds(scaledBox);
        // Stretching may soften the edges of letters and so shift where a pixel counts as dark;
        // two pixels of play allow for it.
        EXPECT_NEAR(stretched.left, Scaled(letters.left, nDpi), 2) << box.left << "," << box.top;
        EXPECT_NEAR(stretched.top, Scaled(letters.top, nDpi), 2) << box.left << "," << box.top;
        EXPECT_NEAR(stretched.right, Scaled(letters.right + 1, nDpi) - 1, 2) << box.left << "," << box.top;
        EXPECT_NEAR(stretched.bottom, Scaled(letters.bottom + 1, nDpi) - 1, 2) << box.left << "," << box.top;
    }
    DeleteObject(hScaled);
    DeleteObject(hPicture);
}

void ExpectPagePicturesAt(UINT nDpi)
{
    for (int nId : {135, 143}) {
        HBITMAP hPicture = Resource(nId);
        HBITMAP hScaled = LoadPagePicture(GetModuleHandleW(nullptr), nId, nDpi);
        ASSERT_NE(hScaled, nullptr) << nId;
        const CPixels picture(hPicture);
        const CPixels scaled(hScaled);
        EXPECT_EQ(scaled.Width(), Scaled(64, nDpi)) << nId;
        EXPECT_EQ(scaled.Height(), Scaled(24, nDpi)) << nId;
        EXPECT_EQ(scaled.At(0, 0), picture.At(0, 0)) << nId;  // the ground keeps its colour
        // The whole 64 by 24 picture is searched, with inclusive ends, hence 63 and 23.
        const RECT letters = picture.DarkBounds({0, 0, 63, 23});
        const RECT stretched = scaled.DarkBounds({0, 0, scaled.Width() - 1, scaled.Height() - 1});
        EXPECT_NEAR(stretched.left, Scaled(letters.left, nDpi), 2) << nId;
        EXPECT_NEAR(stretched.right, Scaled(letters.right + 1, nDpi) - 1, 2) << nId;
        DeleteObject(hScaled);
        DeleteObject(hPicture);
    }
}

TEST(Pictures, BackgroundRulesStayOneDevicePixelWideAndTheLetteringIsStretched)
{
    for (UINT nDpi : SCALED_DPIS) {
        SCOPED_TRACE(testing::Message() << nDpi << " DPI");
        ExpectBackgroundAt(nDpi);
    }
}

TEST(Pictures, PagePicturesAreStretchedToScale)
{
    for (UINT nDpi : SCALED_DPIS) {
        SCOPED_TRACE(testing::Message() << nDpi << " DPI");
        ExpectPagePicturesAt(nDpi);
    }
}

// What the window shows, in device pixels.
struct SShape {
    // The window's rectangle is in screen coordinates, while those in controls are relative to the
    // dialog's client area and so do not change when the window merely moves.
    RECT rcWindow{};
    SIZE client{};
    std::map<int, RECT> controls;
    SIZE pagePicture{};
    COLORREF headerRule = 0;
    COLORREF belowHeaderRule = 0;
};

// nDpi serves only to find the two sampled pixels; the rest is measured from the window as it
// stands. It must therefore be the DPI the window is laid out for at that moment.
SShape ShapeOf(HWND hDialog, UINT nDpi)
{
    SShape shape;
    GetWindowRect(hDialog, &shape.rcWindow);
    RECT rc{};
    GetClientRect(hDialog, &rc);
    shape.client = {rc.right, rc.bottom};
    for (HWND h = GetWindow(hDialog, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) {
        GetWindowRect(h, &rc);
        // A RECT is passed as two points, so both corners go from screen to client coordinates.
        MapWindowPoints(nullptr, hDialog, reinterpret_cast<POINT*>(&rc), 2);
        // Keyed by ID, so two children sharing one would leave a single entry and the count of 141
        // in the test would fail.
        shape.controls[GetDlgCtrlID(h)] = rc;
    }
    BITMAP bm{};
    // The button hands out the bitmap it is showing, not a copy, so it is measured and not
    // deleted.
    GetObjectW(reinterpret_cast<HBITMAP>(SendDlgItemMessageW(hDialog, IDC_PAGE1, BM_GETIMAGE, IMAGE_BITMAP, 0)),
               sizeof bm, &bm);
    shape.pagePicture = {bm.bmWidth, bm.bmHeight};
    // The dialog's background as painted: the rule under the header and the ground below it.
    RedrawWindow(hDialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    // RDW_UPDATENOW has the painting done before RedrawWindow returns, so the pixels read next
    // belong to the current layout.
    HDC hDC = GetDC(hDialog);
    shape.headerRule = GetPixel(hDC, Scaled(300, nDpi), Scaled(83, nDpi));
    shape.belowHeaderRule = GetPixel(hDC, Scaled(300, nDpi), Scaled(83, nDpi) + 1);
    ReleaseDC(hDialog, hDC);
    return shape;
}

// The panel's dialog run modally by the real host; once its loop runs, the test sends it the
// DPI changes a move to another monitor would bring, and then closes it.
class HostDpiChange : public testing::Test {
protected:
    // A timer procedure gets no pointer of the caller's, so the fixture is reached through
    // s_pTest. The timer would repeat and is killed first. WM_CLOSE goes out once the measurements
    // are taken, and it is what lets RunModal in SetUp return.
    static void CALLBACK OnTimer(HWND hWnd, UINT, UINT_PTR nTimer, DWORD)
    {
        KillTimer(hWnd, nTimer);
        s_pTest->RunChanges(hWnd);
        PostMessageW(hWnd, WM_CLOSE, 0, 0);
    }

    void RunChanges(HWND hDialog)
    {
        // The shape at 96 DPI must be taken first: the suggested rectangle and the later way back
        // are both derived from it.
        m_at96 = ShapeOf(hDialog, 96);
        // Suggested by the system for the new monitor: place and size of the scaled window.
        const RECT rcSuggested = {40, 30, 40 + Scaled(m_at96.rcWindow.right - m_at96.rcWindow.left, 144),
                                  30 + Scaled(m_at96.rcWindow.bottom - m_at96.rcWindow.top, 144)};
        // The message is sent, not posted: the handler has finished when the call returns, and
        // rcSuggested, a local variable, is still alive while it is read.
        SendMessageW(hDialog, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&rcSuggested));
        m_nDpiAfter = m_pHost->Dpi();
        m_at144 = ShapeOf(hDialog, 144);
        // What the dialog logic reads back stays in 96-DPI pixels: a control's rectangle, a press.
        const SRect slider = static_cast<IDialogHost&>(*m_pHost).GetControlRect(IDC_L_SLIDER);
        m_sliderSeen = {slider.left, slider.top, slider.right, slider.bottom};
        // The press is given in device pixels: (200, 150) becomes (300, 225) at 144 DPI. The test
        // expects the dialog logic to see (200, 150) again.
        SendMessageW(hDialog, WM_LBUTTONDOWN, 0, MAKELPARAM(Scaled(200, 144), Scaled(150, 144)));
        SendMessageW(hDialog, WM_LBUTTONUP, 0, MAKELPARAM(Scaled(200, 144), Scaled(150, 144)));
        const RECT rcBack = {m_at96.rcWindow.left, m_at96.rcWindow.top, m_at96.rcWindow.right, m_at96.rcWindow.bottom};
        SendMessageW(hDialog, WM_DPICHANGED, MAKEWPARAM(96, 96), reinterpret_cast<LPARAM>(&rcBack));
        m_back = ShapeOf(hDialog, 96);
    }

    // The whole scenario runs in here, since RunModal blocks until the timer procedure has closed
    // the dialog. The test body then only compares the recorded values.
    void SetUp() override
    {
        // The slider and spin window classes must be registered before the dialog is created, or
        // creating its controls fails.
        INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES};
        InitCommonControlsEx(&icc);
        // Must be set before RunModal, because OnTimer and the starter's OnLButtonDown both use
        // it.
        s_pTest = this;
        m_pHost = std::make_unique<CWin32DialogHost>(GetModuleHandleW(nullptr));
        COrvexDlg dlg(*m_pHost, nullptr, [](CSerInfoArray&) {});
        // Passes everything to the dialog, and starts the test once the dialog's loop runs.
        struct CStarter : IDialogEvents {
            IDialogEvents& dlg;
            CWin32DialogHost& host;
            CStarter(IDialogEvents& d, CWin32DialogHost& h) : dlg(d), host(h) {}
            bool OnInitDialog() override
            {
                // The panel's own initialisation comes first. The timer message is dispatched only
                // by a running message loop, so the measurements start after initialisation has
                // returned.
                const bool bResult = dlg.OnInitDialog();
                SetTimer(host.Window(), 1, 0, OnTimer);
                return bResult;
            }
            void OnCommand(int nId, int nCode) override { dlg.OnCommand(nId, nCode); }
            int OnDeltaPos(int nId, int nDelta) override { return dlg.OnDeltaPos(nId, nDelta); }
            void OnSliderCustomDraw(int nId) override { dlg.OnSliderCustomDraw(nId); }
            void OnLButtonDown(int x, int y) override
            {
                // Noted before it is passed on, so the test sees the coordinates as the host
                // delivered them.
                s_pTest->m_pressSeen = {x, y};
                dlg.OnLButtonDown(x, y);
            }
            void OnDataToControls() override { dlg.OnDataToControls(); }
            void OnControlsToData() override { dlg.OnControlsToData(); }
            void OnClose() override { dlg.OnClose(); }
        } starter(dlg, *m_pHost);
        m_pHost->RunModal(starter);
    }

    static HostDpiChange* s_pTest;
    std::unique_ptr<CWin32DialogHost> m_pHost;
    SShape m_at96;
    SShape m_at144;
    SShape m_back;
    UINT m_nDpiAfter = 0;
    RECT m_sliderSeen{};
    // Starts outside the client area, so a press that never arrives cannot pass for one at a real
    // point.
    POINT m_pressSeen{-1, -1};
};
HostDpiChange* HostDpiChange::s_pTest = nullptr;

TEST_F(HostDpiChange, LaysTheWindowOutAgainAtTheNewDpiAndBack)
{
    // These two stop the test when the dialog did not come up as expected; without controls the
    // loops below would check nothing, and at() would throw on a missing one.
    ASSERT_EQ(m_at96.controls.size(), 141u) << "the dialog did not come up";
    ASSERT_EQ(m_at96.client.cx, 936);
    EXPECT_EQ(m_nDpiAfter, 144u);

    // The suggested place is taken; the client area is the scaled one exactly.
    EXPECT_EQ(m_at144.rcWindow.left, 40);
    EXPECT_EQ(m_at144.rcWindow.top, 30);
    EXPECT_EQ(m_at144.client.cx, Scaled(936, 144));
    EXPECT_EQ(m_at144.client.cy, Scaled(545, 144));
    for (const auto& [nId, rc96] : m_at96.controls) {
        const RECT& rc = m_at144.controls.at(nId);
        EXPECT_EQ(rc.left, Scaled(rc96.left, 144)) << "control " << nId;
        EXPECT_EQ(rc.top, Scaled(rc96.top, 144)) << "control " << nId;
        // Sizes get a pixel of play because rounding both edges and rounding the width can
        // disagree. An extent from 1 to 4 at 144 DPI runs from 2 to 6, which is 4 wide, while a
        // width of 3 scales to 5.
        EXPECT_NEAR(rc.right - rc.left, Scaled(rc96.right - rc96.left, 144), 1) << "control " << nId;
        // A combo box sets the height of its closed part from its font, so that height need not
        // follow the scale.
        if (nId != IDC_PORT_COMBO) {
            EXPECT_NEAR(rc.bottom - rc.top, Scaled(rc96.bottom - rc96.top, 144), 1) << "control " << nId;
        }
    }
    const RECT& slider96 = m_at96.controls.at(IDC_L_SLIDER);
    // These coordinates were rounded once on the way up and once on the way back, which can cost a
    // pixel.
    EXPECT_NEAR(m_sliderSeen.left, slider96.left, 1);
    EXPECT_NEAR(m_sliderSeen.top, slider96.top, 1);
    EXPECT_NEAR(m_sliderSeen.right, slider96.right, 1);
    EXPECT_NEAR(m_sliderSeen.bottom, slider96.bottom, 1);
    EXPECT_EQ(m_pressSeen.x, 200);
    EXPECT_EQ(m_pressSeen.y, 150);
    EXPECT_EQ(m_at144.pagePicture.cx, Scaled(64, 144));
    EXPECT_EQ(m_at144.pagePicture.cy, Scaled(24, 144));
    EXPECT_EQ(m_at144.headerRule, BLACK);
    EXPECT_EQ(m_at144.belowHeaderRule, GROUND);

    // Back at 96 DPI the window is what it was, to the pixel.
    EXPECT_EQ(m_back.client.cx, 936);
    EXPECT_EQ(m_back.client.cy, 545);
    for (const auto& [nId, rc96] : m_at96.controls) {
        // No tolerance here: a layout worked out from the already rounded 144-DPI rectangles could
        // drift, and this comparison would show it.
        const RECT& rc = m_back.controls.at(nId);
        EXPECT_TRUE(EqualRect(&rc, &rc96)) << "control " << nId;
    }
    EXPECT_EQ(m_back.pagePicture.cx, 64);
    EXPECT_EQ(m_back.headerRule, BLACK);
    EXPECT_EQ(m_back.belowHeaderRule, GROUND);
}

}  // namespace
