#pragma once
// The window's display resolution. The panel is laid out in pixels at 96 DPI; the host multiplies
// every position and fixed size by DPI / 96.

#include <windows.h>

constexpr UINT BASE_DPI = 96;

// A length at 96 DPI in device pixels at nDpi, to the nearest pixel.
inline int ScaleToDpi(int nValue, UINT nDpi)
{
    return MulDiv(nValue, static_cast<int>(nDpi), static_cast<int>(BASE_DPI));
}

// A device coordinate at nDpi back in 96-DPI pixels, rounded down: every device pixel of a
// control then maps inside the control's mapped rectangle.
inline int UnscaleFromDpi(int nValue, UINT nDpi)
{
    const int nScaled = nValue * static_cast<int>(BASE_DPI);
    const int nDpiInt = static_cast<int>(nDpi);
    return nScaled >= 0 ? nScaled / nDpiInt : -((-nScaled + nDpiInt - 1) / nDpiInt);
}

// The DPI the window is shown at: its monitor's on systems with per-monitor awareness, the
// system's otherwise.
UINT WindowDpi(HWND hWnd);

// Leaves the dialog's size and its controls' places to the host when the DPI changes; the
// dialog manager still gives the controls the font for the new DPI. Where the system has no
// automatic dialog scaling, there is nothing to turn off.
void KeepDialogLayoutOnDpiChange(HWND hDialog);

// The dialog's base units (the units of its template), as the dialog manager works them out from
// the dialog font: at the DPI the font was made for, and for the same font at 96 DPI. They do not
// grow exactly with the DPI, so controls sized from the template at nDpi are narrower or wider
// than their 96-DPI size scaled; these two give the correction (1 and 1 where there is none).
struct SBaseUnits {
    SIZE now;
    SIZE at96;
};
SBaseUnits DialogBaseUnits(HWND hDialog, UINT nDpi);
