// Maximum current of a channel column: found by the controller or set by hand.
#include "ui/data_exchange.h"
#include "ui/orvex_dlg.h"
#include "ui/spin_step.h"

void COrvexDlg::OnMaxAuto(int nColumn)
{
    SetChecks(nColumn, ROLE_MAX_AUTO, ROLE_MAX_MANUAL);
    EnableRoles(nColumn, {ROLE_MAX_SPIN, ROLE_MAX_EDIT}, false);
}

void COrvexDlg::OnMaxManual(int nColumn)
{
    SetChecks(nColumn, ROLE_MAX_MANUAL, ROLE_MAX_AUTO);
    EnableRoles(nColumn, {ROLE_MAX_SPIN, ROLE_MAX_EDIT}, true);
}

void COrvexDlg::OnMaxSpin(int nColumn, int nDelta)
{
    int32_t& nMax = *Values(nColumn).pMaxCurrent;
    UpdateData(true);
    nMax = BoundValue(SpinStep(nMax, nDelta), 0, MAX_CURRENT_LIMIT);
    UpdateData(false);
}

void COrvexDlg::OnMaxUnlock(int nColumn)
{
    // All four, whatever radio is checked: choosing automatic locks the number again.
    EnableRoles(nColumn, {ROLE_MAX_AUTO, ROLE_MAX_MANUAL, ROLE_MAX_SPIN, ROLE_MAX_EDIT}, true);
}

void COrvexDlg::OnMaxConfirm(int nColumn)
{
    const int32_t* pMax = Values(nColumn).pMaxCurrent;
    const bool bAutomatic = m_host.IsChecked(Ctl(nColumn, ROLE_MAX_AUTO));
    // The automatic choice carries 0, not the edit: only a maximum by hand must fit its field.
    const bool bSent = bAutomatic
        ? SendFrame([&] { return SetMaxCurrent(m_nAddress, ColumnChannel(nColumn), true, *pMax); })
        : SendFrame([&] { return SetMaxCurrent(m_nAddress, ColumnChannel(nColumn), false, *pMax); },
                    {{Ctl(nColumn, ROLE_MAX_EDIT), pMax, WIRE_WORD_MAX}});
    if (bSent)
        EnableRoles(nColumn, {ROLE_MAX_AUTO, ROLE_MAX_MANUAL, ROLE_MAX_SPIN, ROLE_MAX_EDIT}, false);
}
