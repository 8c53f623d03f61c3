#include "ui/orvex_dlg.h"

void COrvexDlg::OnMaxAuto(int) {}
void COrvexDlg::OnMaxManual(int) {}
void COrvexDlg::OnMaxSpin(int, int) {}
void COrvexDlg::OnMaxUnlock(int) {}
void COrvexDlg::OnMaxConfirm(int) {}
