// Trigger group of a channel column: function, source, mode and polarity, locked at rest.
#include "ui/data_exchange.h"
#include "ui/orvex_dlg.h"

namespace {

// The timing controls that only edge triggering uses.
constexpr EColumnRole EDGE_TIMING[] = {
    ROLE_DELAY_SPIN, ROLE_DELAY_EDIT, ROLE_DELAY_MS, ROLE_DELAY_US,
    ROLE_DURATION_SPIN, ROLE_DURATION_EDIT, ROLE_DURATION_MS, ROLE_DURATION_US,
};

// The polarity radios are one setting shown twice: high level goes with the rising edge.
constexpr EColumnRole POLARITY_HIGH[] = {ROLE_LEVEL_HIGH, ROLE_EDGE_RISING};
constexpr EColumnRole POLARITY_LOW[] = {ROLE_LEVEL_LOW, ROLE_EDGE_FALLING};

} // namespace

void COrvexDlg::TriggerOnRule(int nColumn)
{
    m_host.SetCheck(Ctl(nColumn, ROLE_TRIGGER_OFF), false);
    EnableRoles(nColumn, {ROLE_SOURCE_INT, ROLE_SOURCE_EXT}, true);
    EnableRoles(nColumn, {ROLE_FREQ_SPIN, ROLE_FREQ_EDIT}, m_host.IsChecked(Ctl(nColumn, ROLE_SOURCE_INT)));
    EnableRoles(nColumn, {ROLE_MODE_LEVEL, ROLE_MODE_EDGE}, true);
    if (m_host.IsChecked(Ctl(nColumn, ROLE_MODE_LEVEL)))
        LevelRule(nColumn);
    else
        EdgeRule(nColumn);
}

void COrvexDlg::TriggerOffRule(int nColumn)
{
    m_host.SetCheck(Ctl(nColumn, ROLE_TRIGGER_ON), false);
    EnableRoles(nColumn,
                {ROLE_SOURCE_INT, ROLE_SOURCE_EXT, ROLE_MODE_LEVEL, ROLE_MODE_EDGE, ROLE_LEVEL_HIGH,
                 ROLE_LEVEL_LOW, ROLE_EDGE_RISING, ROLE_EDGE_FALLING, ROLE_FREQ_SPIN, ROLE_FREQ_EDIT},
                false);
    for (EColumnRole role : EDGE_TIMING)
        m_host.EnableControl(Ctl(nColumn, role), false);
}

void COrvexDlg::InternalRule(int nColumn)
{
    m_host.SetCheck(Ctl(nColumn, ROLE_SOURCE_EXT), false);
    EnableRoles(nColumn, {ROLE_FREQ_SPIN, ROLE_FREQ_EDIT}, true);
}

void COrvexDlg::ExternalRule(int nColumn)
{
    m_host.SetCheck(Ctl(nColumn, ROLE_SOURCE_INT), false);
    EnableRoles(nColumn, {ROLE_FREQ_SPIN, ROLE_FREQ_EDIT}, false);
}

void COrvexDlg::LevelRule(int nColumn)
{
    m_host.SetCheck(Ctl(nColumn, ROLE_MODE_EDGE), false);
    EnableRoles(nColumn, {ROLE_LEVEL_HIGH, ROLE_LEVEL_LOW}, true);
    EnableRoles(nColumn, {ROLE_EDGE_RISING, ROLE_EDGE_FALLING}, false);
    for (EColumnRole role : EDGE_TIMING)
        m_host.EnableControl(Ctl(nColumn, role), false);
    // Boost works only with edge triggering: it is switched off in the window, not sent; the
    // boost radios keep their enabled state.
    SetChecks(nColumn, ROLE_BOOST_OFF, ROLE_BOOST_ON);
    EnableRoles(nColumn, {ROLE_BOOST_SPIN, ROLE_BOOST_EDIT}, false);
    m_bBoostOffByLevel[nColumn] = true;
}

void COrvexDlg::EdgeRule(int nColumn)
{
    m_host.SetCheck(Ctl(nColumn, ROLE_MODE_LEVEL), false);
    EnableRoles(nColumn, {ROLE_LEVEL_HIGH, ROLE_LEVEL_LOW}, false);
    EnableRoles(nColumn, {ROLE_EDGE_RISING, ROLE_EDGE_FALLING}, true);
    for (EColumnRole role : EDGE_TIMING)
        m_host.EnableControl(Ctl(nColumn, role), true);
}

void COrvexDlg::PolarityRule(int nColumn, EColumnRole clicked)
{
    const bool bHigh = clicked == ROLE_LEVEL_HIGH || clicked == ROLE_EDGE_RISING;
    for (EColumnRole role : POLARITY_HIGH)
        m_host.SetCheck(Ctl(nColumn, role), bHigh);
    for (EColumnRole role : POLARITY_LOW)
        m_host.SetCheck(Ctl(nColumn, role), !bHigh);
}

void COrvexDlg::OnTriggerUnlock(int nColumn)
{
    EnableRoles(nColumn, {ROLE_TRIGGER_ON, ROLE_TRIGGER_OFF}, true);
    if (m_host.IsChecked(Ctl(nColumn, ROLE_TRIGGER_ON)))
        TriggerOnRule(nColumn);
    else
        TriggerOffRule(nColumn);
}

void COrvexDlg::OnTriggerConfirm(int nColumn)
{
    const SColumnValues values = Values(nColumn);
    // Every entry goes out whatever is enabled; each flag is decided by one radio of its pair.
    const bool bSent = SendFrame(
        [&] {
            const auto checked = [&](EColumnRole role) { return m_host.IsChecked(Ctl(nColumn, role)); };
            const STriggerTiming trigger{
                checked(ROLE_TRIGGER_ON),
                !checked(ROLE_SOURCE_INT),
                *values.pFrequency,
                !checked(ROLE_MODE_LEVEL),
                !checked(ROLE_LEVEL_HIGH),
                checked(ROLE_DELAY_MS),
                *values.pDelay,
                checked(ROLE_DURATION_MS),
                *values.pDuration,
            };
            return SetTriggerTiming(m_nAddress, ColumnChannel(nColumn), trigger);
        },
        {{Ctl(nColumn, ROLE_FREQ_EDIT), values.pFrequency, WIRE_BYTE_MAX},
         {Ctl(nColumn, ROLE_DELAY_EDIT), values.pDelay, WIRE_WORD_MAX},
         {Ctl(nColumn, ROLE_DURATION_EDIT), values.pDuration, WIRE_WORD_MAX}});
    if (!bSent)
        return;
    // Lock, keeping every radio as it was sent.
    const bool bOn = m_host.IsChecked(Ctl(nColumn, ROLE_TRIGGER_ON));
    EnableRoles(nColumn, {ROLE_TRIGGER_ON, ROLE_TRIGGER_OFF}, false);
    TriggerOffRule(nColumn);
    if (bOn)
        m_host.SetCheck(Ctl(nColumn, ROLE_TRIGGER_ON), true);
}
