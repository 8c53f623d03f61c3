#include "ui/orvex_dlg.h"

void COrvexDlg::TriggerOnRule(int) {}
void COrvexDlg::TriggerOffRule(int) {}
void COrvexDlg::InternalRule(int) {}
void COrvexDlg::ExternalRule(int) {}
void COrvexDlg::LevelRule(int) {}
void COrvexDlg::EdgeRule(int) {}
void COrvexDlg::PolarityRule(int, EColumnRole) {}
void COrvexDlg::OnTriggerUnlock(int) {}
void COrvexDlg::OnTriggerConfirm(int) {}
