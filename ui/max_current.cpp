// Maximum current of a channel column: found by the controller or set by hand.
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
    int32_t& nMax = *Values(nColumn).pMaxCurrent;
    const bool bSent = SendFrame([&] {
        const bool bAutomatic = m_host.IsChecked(Ctl(nColumn, ROLE_MAX_AUTO));
        // A typed maximum outside what the panel offers would go out wrapped to 16 bits (-1 as
        // 65535 mA); it is bounded like the spin's value and shown so.
        if (!bAutomatic)
            nMax = BoundValue(nMax, 0, MAX_CURRENT_LIMIT);
        return SetMaxCurrent(m_nAddress, ColumnChannel(nColumn), bAutomatic, nMax);
    });
    if (bSent)
        EnableRoles(nColumn, {ROLE_MAX_AUTO, ROLE_MAX_MANUAL, ROLE_MAX_SPIN, ROLE_MAX_EDIT}, false);
}
