#include "ui/win32/pictures_win32.h"

#include "res/resource.h"
#include "ui/win32/dpi_win32.h"

#include <initializer_list>

namespace {

constexpr int PICTURE_WIDTH = 936;
constexpr int PICTURE_HEIGHT = 644;
constexpr COLORREF GROUND = RGB(240, 240, 240);
constexpr int LOWER_BLOCK = 218;  // the lower channel block repeats the upper one this far down

// A black rule one pixel wide, horizontal or vertical, ends included.
struct SRule {
    int x0;
    int y0;
    int x1;
    int y1;
};

constexpr SRule PAGE_RULES[] = {
    {0, 0, 935, 0}, {0, 543, 935, 543}, {0, 0, 0, 543}, {935, 0, 935, 543},  // outer frame
    {0, 83, 935, 83},                                                         // under the header
    {0, 516, 935, 516},                                                       // page strip
};

// One channel block: the four boxes with their inner rules.
constexpr SRule BLOCK_RULES[] = {
    // box A: output and current
    {9, 92, 376, 92}, {9, 292, 376, 292}, {9, 92, 9, 292}, {376, 92, 376, 292},
    // box B: maximum current
    {384, 92, 513, 92}, {384, 292, 513, 292}, {384, 92, 384, 292}, {513, 92, 513, 292},
    {384, 112, 513, 112}, {384, 219, 513, 219}, {384, 260, 513, 260},
    // box C: trigger on the left, frequency and timing on the right
    {518, 92, 787, 92}, {518, 292, 787, 292}, {518, 92, 518, 292}, {787, 92, 787, 292},
    {518, 112, 787, 112}, {518, 261, 787, 261},
    {518, 133, 657, 133}, {518, 179, 657, 179}, {518, 200, 657, 200},
    {661, 159, 787, 159}, {661, 208, 787, 208},
    {657, 112, 657, 261}, {661, 112, 661, 261}, {587, 200, 587, 261},
    // box D: brightness boost
    {792, 92, 921, 92}, {792, 292, 921, 292}, {792, 92, 792, 292}, {921, 92, 921, 292},
    {792, 114, 921, 114}, {792, 141, 921, 141}, {792, 163, 921, 163}, {792, 191, 921, 191},
};

// Lettering of the picture, ends included: the title and "Ver:1.0".
constexpr RECT LETTERING[] = {{17, 19, 254, 41}, {17, 52, 99, 67}};

// A memory device context with one bitmap selected, released in reverse.
class CBitmapDC {
public:
    explicit CBitmapDC(HBITMAP hBitmap) : m_hDC(CreateCompatibleDC(nullptr))
    {
        m_hOld = SelectObject(m_hDC, hBitmap);
    }
    ~CBitmapDC()
    {
        SelectObject(m_hDC, m_hOld);
        DeleteDC(m_hDC);
    }
    CBitmapDC(const CBitmapDC&) = delete;
    CBitmapDC& operator=(const CBitmapDC&) = delete;
    operator HDC() const { return m_hDC; }

private:
    HDC m_hDC;
    HGDIOBJ m_hOld;
};

HBITMAP CreatePicture(int cx, int cy)
{
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = cx;
    info.bmiHeader.biHeight = -cy;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* pBits = nullptr;
    return CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &pBits, nullptr, 0);
}

SIZE PictureSize(HBITMAP hBitmap)
{
    BITMAP bm{};
    GetObjectW(hBitmap, sizeof bm, &bm);
    return {bm.bmWidth, bm.bmHeight};
}

// Copies a source rectangle onto a destination one; smoothed when the sizes differ.
void Stretch(HDC hTo, const RECT& rcTo, HDC hFrom, const RECT& rcFrom)
{
    const int cxTo = rcTo.right - rcTo.left;
    const int cyTo = rcTo.bottom - rcTo.top;
    const int cxFrom = rcFrom.right - rcFrom.left;
    const int cyFrom = rcFrom.bottom - rcFrom.top;
    if (cxTo == cxFrom && cyTo == cyFrom) {
        BitBlt(hTo, rcTo.left, rcTo.top, cxTo, cyTo, hFrom, rcFrom.left, rcFrom.top, SRCCOPY);
        return;
    }
    // Halftone needs the brush origin set after the mode.
    SetStretchBltMode(hTo, HALFTONE);
    SetBrushOrgEx(hTo, 0, 0, nullptr);
    StretchBlt(hTo, rcTo.left, rcTo.top, cxTo, cyTo, hFrom, rcFrom.left, rcFrom.top, cxFrom, cyFrom, SRCCOPY);
}

void DrawRule(HDC hDC, const SRule& rule, int nOffsetY, UINT nDpi)
{
    // Each end lands on the device pixel where that picture pixel begins, so the rules meet as
    // they do in the picture and every rule stays one device pixel wide.
    const RECT rc = {ScaleToDpi(rule.x0, nDpi), ScaleToDpi(rule.y0 + nOffsetY, nDpi),
                     ScaleToDpi(rule.x1, nDpi) + 1, ScaleToDpi(rule.y1 + nOffsetY, nDpi) + 1};
    FillRect(hDC, &rc, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
}

}  // namespace

HBITMAP DrawBackgroundPicture(HBITMAP hPicture, UINT nDpi)
{
    HBITMAP hScaled = CreatePicture(ScaleToDpi(PICTURE_WIDTH, nDpi), ScaleToDpi(PICTURE_HEIGHT, nDpi));
    if (!hScaled)
        return nullptr;
    CBitmapDC to(hScaled);
    const RECT rcAll = {0, 0, ScaleToDpi(PICTURE_WIDTH, nDpi), ScaleToDpi(PICTURE_HEIGHT, nDpi)};
    HBRUSH hGround = CreateSolidBrush(GROUND);
    FillRect(to, &rcAll, hGround);
    DeleteObject(hGround);

    CBitmapDC from(hPicture);
    for (const RECT& rc : LETTERING) {
        const RECT rcFrom = {rc.left, rc.top, rc.right + 1, rc.bottom + 1};
        const RECT rcTo = {ScaleToDpi(rc.left, nDpi), ScaleToDpi(rc.top, nDpi), ScaleToDpi(rc.right + 1, nDpi),
                           ScaleToDpi(rc.bottom + 1, nDpi)};
        Stretch(to, rcTo, from, rcFrom);
    }
    for (const SRule& rule : PAGE_RULES)
        DrawRule(to, rule, 0, nDpi);
    for (int nOffsetY : {0, LOWER_BLOCK})
        for (const SRule& rule : BLOCK_RULES)
            DrawRule(to, rule, nOffsetY, nDpi);
    GdiFlush();
    return hScaled;
}

HBITMAP LoadBackgroundPicture(HINSTANCE hInstance, UINT nDpi)
{
    HBITMAP hPicture = LoadBitmapW(hInstance, MAKEINTRESOURCEW(IDB_BACKGROUND));
    if (!hPicture || nDpi == BASE_DPI)
        return hPicture;
    HBITMAP hScaled = DrawBackgroundPicture(hPicture, nDpi);
    DeleteObject(hPicture);
    return hScaled;
}

HBITMAP LoadPagePicture(HINSTANCE hInstance, int nBitmapId, UINT nDpi)
{
    HBITMAP hPicture = LoadBitmapW(hInstance, MAKEINTRESOURCEW(nBitmapId));
    if (!hPicture || nDpi == BASE_DPI)
        return hPicture;
    const SIZE size = PictureSize(hPicture);
    HBITMAP hScaled = CreatePicture(ScaleToDpi(size.cx, nDpi), ScaleToDpi(size.cy, nDpi));
    if (hScaled) {
        CBitmapDC to(hScaled);
        CBitmapDC from(hPicture);
        Stretch(to, {0, 0, ScaleToDpi(size.cx, nDpi), ScaleToDpi(size.cy, nDpi)}, from, {0, 0, size.cx, size.cy});
        GdiFlush();
    }
    DeleteObject(hPicture);
    return hScaled;
}
