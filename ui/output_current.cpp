#include "ui/orvex_dlg.h"

void COrvexDlg::OnOutputSwitch(int, bool) {}
void COrvexDlg::OnCurrentSpin(int, int) {}
void COrvexDlg::OnCurrentChange(int) {}
void COrvexDlg::OnSendCurrent(int) {}
