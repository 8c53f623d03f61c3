#pragma once
// The panel's pictures at the window's DPI. At 96 DPI they are the resources themselves. At any
// other DPI the background's frame grid is drawn again at the scaled positions, one device pixel
// wide, and the lettering (title, version, page captions) is stretched with a smoothing filter.
// The caller owns every bitmap returned.

#include <windows.h>

HBITMAP LoadBackgroundPicture(HINSTANCE hInstance, UINT nDpi);
HBITMAP LoadPagePicture(HINSTANCE hInstance, int nBitmapId, UINT nDpi);

// The background made from its rules and lettering at nDpi, even at 96 DPI, where it must equal
// the resource pixel for pixel.
HBITMAP DrawBackgroundPicture(HBITMAP hPicture, UINT nDpi);
