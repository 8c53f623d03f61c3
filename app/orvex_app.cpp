#include "app/orvex_app.h"

#include "ui/win32/win32_dialog_host.h"
#include "ui/orvex_dlg.h"

#include <commctrl.h>

BOOL COrvexApp::InitInstance(HINSTANCE hInstance)
{
    // The size of the original, smaller structure; ICC_WIN95_CLASSES brings the trackbar and up-down.
    INITCOMMONCONTROLSEX icc{};
    icc.dwSize = 8;
    icc.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&icc);

    CWin32DialogHost host(hInstance);
    {
        // The dialog goes before the host: its shutdown may still dispatch through the host.
        COrvexDlg dlg(host);
        host.RunModal(dlg);
    }
    return FALSE;
}
