#pragma once
// Where every control sits over the background picture, in client pixels.

#include <vector>

constexpr int SIZE_AS_CREATED = -1;  // keep the size the control was created with
constexpr int BLOCK_PITCH = 218;     // the lower channel block lies this far below the upper one

struct SControlPlacement {
    int nId;
    int x;
    int y;
    int cx;
    int cy;
};

// All 141 controls in the order ArrangeControls moves them: header, page buttons, trace boxes,
// upper channel block, then the lower block in the same order.
std::vector<SControlPlacement> ControlPlacements();
