// Output switch and drive current of a channel column.
#include "ui/data_exchange.h"
#include "ui/orvex_dlg.h"
#include "ui/spin_step.h"

void COrvexDlg::OnOutputSwitch(int nColumn, bool bOn)
{
    // Each radio is a group of its own: the pair is kept exclusive here, and the value sent is
    // the clicked radio's, not a reading of the pair.
    if (bOn)
        SetChecks(nColumn, ROLE_OUTPUT_ON, ROLE_OUTPUT_OFF);
    else
        SetChecks(nColumn, ROLE_OUTPUT_OFF, ROLE_OUTPUT_ON);
    SendFrame([&] { return SetOutputSwitch(m_nAddress, ColumnChannel(nColumn), bOn); });
}

void COrvexDlg::OnCurrentSpin(int nColumn, int nDelta)
{
    int32_t& nCurrent = *Values(nColumn).pCurrent;
    UpdateData(true);  // a text that is no integer is reported there and shown again below
    nCurrent = BoundValue(SpinStep(nCurrent, nDelta), 0, ColumnRecord(nColumn).nMaxCurrent);
    UpdateData(false);
    m_host.SetSliderPos(Ctl(nColumn, ROLE_SLIDER), nCurrent);
}

void COrvexDlg::OnCurrentChange(int nColumn)
{
    // Only this edit is exchanged: the change also fires in the middle of every loading exchange
    // that shows a new current, and taking all controls then would overwrite the members not yet
    // shown with the texts they are about to replace.
    // The first loading exchange of the initialisation comes before any page is shown: there is
    // no channel yet to bound the current by.
    if (m_nPage < 0)
        return;
    int32_t& nCurrent = *Values(nColumn).pCurrent;
    const SExchangeField field{Ctl(nColumn, ROLE_CURRENT_EDIT), &nCurrent};
    SaveFields(m_host, &field, 1);  // a text that is no integer is reported there and replaced below
    // The bound is what the controller last reported or accepted, not the maximum edit.
    nCurrent = BoundValue(nCurrent, 0, ColumnRecord(nColumn).nMaxCurrent);
    LoadFields(m_host, &field, 1);
    m_host.SetSliderPos(Ctl(nColumn, ROLE_SLIDER), nCurrent);
}

void COrvexDlg::OnSendCurrent(int nColumn)
{
    const SColumnValues values = Values(nColumn);
    if (!UpdateData(true))
        return;  // the operator has been told; half-taken members are not sent
    // Only a current the operator changed since the page was shown or last sent goes out.
    if (*values.pCurrent == *values.pLastCurrent)
        return;
    int32_t nSent = 0;
    const bool bSent = SendFrame(
        [&] {
            nSent = *values.pCurrent;
            return SetCurrent(m_nAddress, ColumnChannel(nColumn), nSent);
        },
        {{Ctl(nColumn, ROLE_CURRENT_EDIT), values.pCurrent, WIRE_WORD_MAX}});
    if (bSent)
        *values.pLastCurrent = nSent;
}
