// Slider pick-up and the press on a channel's output area.
#include "ui/painting.h"

#include "ui/orvex_dlg.h"

#include <string>

namespace {

// Controls of the output area that take a press for themselves, in the order they are tested.
constexpr EColumnRole PRESS_TAKERS[] = {ROLE_CHANNEL_BUTTON, ROLE_OUTPUT_ON,    ROLE_OUTPUT_OFF,
                                        ROLE_CURRENT_SPIN,   ROLE_CURRENT_EDIT, ROLE_SLIDER};

}  // namespace

void COrvexDlg::OnSliderCustomDraw(int nId)
{
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        if (Ctl(c, ROLE_SLIDER) != nId)
            continue;
        // Only this column's current follows the slider: reloading every control here would wipe
        // what the operator typed elsewhere whenever a slider repaints (a hover is enough).
        const int32_t nPos = m_host.GetSliderPos(nId);
        *Values(c).pCurrent = nPos;
        const std::string strText = std::to_string(nPos);
        if (m_host.GetText(Ctl(c, ROLE_CURRENT_EDIT)) != strText)
            m_host.SetText(Ctl(c, ROLE_CURRENT_EDIT), strText);  // its change handler clamps
        return;
    }
}

void COrvexDlg::OnLButtonDown(int x, int y)
{
    ApplyCurrentOnClick(x, y);
}

void COrvexDlg::ApplyCurrentOnClick(int x, int y)
{
    if (m_nPage < 0)
        return;
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        const SRect& area = OUTPUT_AREAS[c];
        if (!PointInRectInclusive(x, y, area.left, area.top, area.right, area.bottom))
            continue;
        for (EColumnRole role : PRESS_TAKERS) {
            const SRect r = m_host.GetControlRect(Ctl(c, role));
            if (PointInRectInclusive(x, y, r.left, r.top, r.right, r.bottom))
                return;
        }
        if (ColumnRecord(c).nCurrentValid)
            OnSendCurrent(c);
        return;
    }
}
