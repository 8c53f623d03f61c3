/*
 * Maps a page button's identifier to its page through a table whose index is the page number.
 */
#include "ui/page_buttons.h"

#include "res/resource.h"

const int PAGE_BUTTONS[PAGE_BUTTON_COUNT] = {
    IDC_PAGE0, IDC_PAGE1, IDC_PAGE2, IDC_PAGE3, IDC_PAGE4, IDC_PAGE5, IDC_PAGE6, IDC_PAGE7,
};

int PageOfButton(int nId)
{
    for (int p = 0; p < PAGE_BUTTON_COUNT; ++p) {
        if (PAGE_BUTTONS[p] == nId)
            return p;
    }
    return -1;
}
