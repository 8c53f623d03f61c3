// Brightness boost of a channel column, locked at rest.
#include "ui/orvex_dlg.h"
#include "ui/spin_step.h"

void COrvexDlg::BoostOnRule(int nColumn)
{
    m_host.SetCheck(Ctl(nColumn, ROLE_BOOST_OFF), false);
    EnableRoles(nColumn, {ROLE_BOOST_SPIN, ROLE_BOOST_EDIT}, true);
}

void COrvexDlg::BoostOffRule(int nColumn)
{
    SetChecks(nColumn, ROLE_BOOST_OFF, ROLE_BOOST_ON);
    EnableRoles(nColumn, {ROLE_BOOST_SPIN, ROLE_BOOST_EDIT}, false);
}

void COrvexDlg::OnBoostSpin(int nColumn, int nDelta)
{
    int32_t& nPercent = *Values(nColumn).pBoostPercent;
    UpdateData(true);
    nPercent = BoundValue(SpinStep(nPercent, nDelta), 0, BOOST_PERCENT_MAX);
    UpdateData(false);
}

void COrvexDlg::OnBoostUnlock(int nColumn)
{
    EnableRoles(nColumn, {ROLE_BOOST_ON, ROLE_BOOST_OFF}, true);
    if (m_host.IsChecked(Ctl(nColumn, ROLE_BOOST_ON)))
        BoostOnRule(nColumn);
    else
        BoostOffRule(nColumn);
}

void COrvexDlg::OnBoostConfirm(int nColumn)
{
    int32_t& nPercent = *Values(nColumn).pBoostPercent;
    const bool bSent = SendFrame([&] {
        const bool bOn = m_host.IsChecked(Ctl(nColumn, ROLE_BOOST_ON));
        // A typed multiple outside what the panel offers would go out wrapped to 16 bits.
        if (bOn)
            nPercent = BoundValue(nPercent, 0, BOOST_PERCENT_MAX);
        return SetBoost(m_nAddress, ColumnChannel(nColumn), bOn, nPercent);
    });
    if (!bSent)
        return;
    // Lock, keeping the radios as they were sent.
    const bool bOn = m_host.IsChecked(Ctl(nColumn, ROLE_BOOST_ON));
    EnableRoles(nColumn, {ROLE_BOOST_ON, ROLE_BOOST_OFF}, false);
    BoostOffRule(nColumn);
    if (bOn)
        SetChecks(nColumn, ROLE_BOOST_ON, ROLE_BOOST_OFF);
}
