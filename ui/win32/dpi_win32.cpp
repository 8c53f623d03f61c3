#include "ui/win32/dpi_win32.h"

namespace {

// Looked up at run time: the panel also starts on systems older than these functions.
template <typename F>
F User32Function(const char* szName)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), szName)));
}

// Average width of the Latin letters (rounded as the dialog manager rounds it) and cell height.
SIZE FontBaseUnits(HFONT hFont)
{
    static const wchar_t LETTERS[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    HDC hDC = GetDC(nullptr);
    HGDIOBJ hOld = SelectObject(hDC, hFont);
    TEXTMETRICW tm{};
    GetTextMetricsW(hDC, &tm);
    SIZE extent{};
    GetTextExtentPoint32W(hDC, LETTERS, 52, &extent);
    SelectObject(hDC, hOld);
    ReleaseDC(nullptr, hDC);
    return {(extent.cx / 26 + 1) / 2, tm.tmHeight};
}

}  // namespace

UINT WindowDpi(HWND hWnd)
{
    using PFN_GET_DPI_FOR_WINDOW = UINT(WINAPI*)(HWND);
    static const auto pGetDpiForWindow = User32Function<PFN_GET_DPI_FOR_WINDOW>("GetDpiForWindow");
    if (pGetDpiForWindow) {
        if (const UINT nDpi = pGetDpiForWindow(hWnd))
            return nDpi;
    }
    HDC hDC = GetDC(hWnd);
    const int nDpi = GetDeviceCaps(hDC, LOGPIXELSX);
    ReleaseDC(hWnd, hDC);
    return nDpi > 0 ? static_cast<UINT>(nDpi) : BASE_DPI;
}

void KeepDialogLayoutOnDpiChange(HWND hDialog)
{
    using PFN_SET_DIALOG_DPI_CHANGE_BEHAVIOR = BOOL(WINAPI*)(HWND, DIALOG_DPI_CHANGE_BEHAVIORS, DIALOG_DPI_CHANGE_BEHAVIORS);
    static const auto pSet = User32Function<PFN_SET_DIALOG_DPI_CHANGE_BEHAVIOR>("SetDialogDpiChangeBehavior");
    if (!pSet)
        return;
    const auto keep = static_cast<DIALOG_DPI_CHANGE_BEHAVIORS>(DDC_DISABLE_RESIZE | DDC_DISABLE_CONTROL_RELAYOUT);
    pSet(hDialog, keep, keep);
}

SBaseUnits DialogBaseUnits(HWND hDialog, UINT nDpi)
{
    auto hFont = reinterpret_cast<HFONT>(SendMessageW(hDialog, WM_GETFONT, 0, 0));
    LOGFONTW font{};
    // Without a font of its own the dialog uses the system's units, the same at every size here.
    if (!hFont || !GetObjectW(hFont, sizeof font, &font))
        return {{1, 1}, {1, 1}};
    SBaseUnits units{FontBaseUnits(hFont), {}};
    units.at96 = units.now;
    if (nDpi != BASE_DPI) {
        font.lfHeight = MulDiv(font.lfHeight, static_cast<int>(BASE_DPI), static_cast<int>(nDpi));
        font.lfWidth = MulDiv(font.lfWidth, static_cast<int>(BASE_DPI), static_cast<int>(nDpi));
        if (HFONT hFont96 = CreateFontIndirectW(&font)) {
            units.at96 = FontBaseUnits(hFont96);
            DeleteObject(hFont96);
        }
    }
    // A font that cannot be measured leaves the template sizes as they are.
    if (units.now.cx <= 0 || units.now.cy <= 0 || units.at96.cx <= 0 || units.at96.cy <= 0)
        return {{1, 1}, {1, 1}};
    return units;
}
