// Brightness boost of a channel column, locked at rest.
#include "ui/data_exchange.h"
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
    const int32_t* pPercent = Values(nColumn).pBoostPercent;
    const bool bOn = m_host.IsChecked(Ctl(nColumn, ROLE_BOOST_ON));
    // Boost off carries no multiple, so only a boost on must have one that fits its field.
    const bool bSent = bOn
        ? SendFrame([&] { return SetBoost(m_nAddress, ColumnChannel(nColumn), true, *pPercent); },
                    {{Ctl(nColumn, ROLE_BOOST_EDIT), pPercent, WIRE_WORD_MAX}})
        : SendFrame([&] { return SetBoost(m_nAddress, ColumnChannel(nColumn), false, *pPercent); });
    if (!bSent)
        return;
    // The radios now show what went out.
    m_bBoostOffByLevel[nColumn] = false;
    // Lock, keeping the radios as they were sent.
    EnableRoles(nColumn, {ROLE_BOOST_ON, ROLE_BOOST_OFF}, false);
    BoostOffRule(nColumn);
    if (bOn)
        SetChecks(nColumn, ROLE_BOOST_ON, ROLE_BOOST_OFF);
}
