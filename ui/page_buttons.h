#pragma once
// The eight page buttons, page p showing channels 2p + 1 and 2p + 2.

constexpr int PAGE_BUTTON_COUNT = 8;

extern const int PAGE_BUTTONS[PAGE_BUTTON_COUNT];

// The page a button selects, or -1 for any other control.
int PageOfButton(int nId);
