#include "ui/orvex_dlg.h"

void COrvexDlg::OnTimingSpin(int, EColumnRole, int) {}
void COrvexDlg::OnUnitRadio(int, EColumnRole) {}
