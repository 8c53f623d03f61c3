#include "ui/orvex_dlg.h"

void COrvexDlg::BoostOnRule(int) {}
void COrvexDlg::BoostOffRule(int) {}
void COrvexDlg::OnBoostSpin(int, int) {}
void COrvexDlg::OnBoostUnlock(int) {}
void COrvexDlg::OnBoostConfirm(int) {}
