// The device panel: the number the panel addresses, a new number for the controller, and the
// configuration read.
#include "ui/orvex_dlg.h"

void COrvexDlg::OnSetDeviceNumber()
{
    SendFrame([this] { return SetDeviceNumber(m_nAddress, m_nDeviceNumber); });
}

void COrvexDlg::OnReadConfiguration()
{
    SendFrame([this] { return ReadConfiguration(m_nAddress); });
}
