#include "ui/win32/win32_dialog_host.h"

#include "res/resource.h"
#include "ui/win32/dpi_win32.h"
#include "ui/win32/pictures_win32.h"
#include "ui/win32/text_win32.h"

#include <commctrl.h>
#include <windowsx.h>

#include <exception>
#include <vector>

namespace {

// Carries a worker's function to the window thread; lParam points at the std::function.
constexpr UINT WM_HANDOVER = WM_APP + 1;

const wchar_t* const MESSAGE_CAPTION = L"Orvex";

bool HasClass(HWND hWnd, const wchar_t* szClass)
{
    wchar_t szName[64] = {};
    GetClassNameW(hWnd, szName, 64);
    return lstrcmpiW(szName, szClass) == 0;
}

// Nothing may unwind through the system's callbacks: the failure is shown and the window lives on.
void ReportException(HWND hWnd, const char* szWhat)
{
    MessageBoxW(hWnd, Utf8ToWide(szWhat).c_str(), MESSAGE_CAPTION, MB_OK | MB_ICONERROR);
}

}  // namespace

CWin32DialogHost::CWin32DialogHost(HINSTANCE hInstance) : m_hInstance(hInstance)
{
    m_hIcon = static_cast<HICON>(LoadImageW(hInstance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                            GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
    m_hSmallIcon = static_cast<HICON>(LoadImageW(hInstance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                                 GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
}

CWin32DialogHost::~CWin32DialogHost()
{
    for (auto& [nBitmapId, hBitmap] : m_bitmaps)
        DeleteObject(hBitmap);
    if (m_hBackground)
        DeleteObject(m_hBackground);
    if (m_hIcon)
        DestroyIcon(m_hIcon);
    if (m_hSmallIcon)
        DestroyIcon(m_hSmallIcon);
}

INT_PTR CWin32DialogHost::RunModal(IDialogEvents& events)
{
    m_pEvents = &events;
    m_dwWindowThread = GetCurrentThreadId();
    const INT_PTR nResult = DialogBoxParamW(m_hInstance, MAKEINTRESOURCEW(IDD_ORVEX_DIALOG), nullptr, DialogProc,
                                            reinterpret_cast<LPARAM>(this));
    m_pEvents = nullptr;
    return nResult;
}

INT_PTR CALLBACK CWin32DialogHost::DialogProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_INITDIALOG) {
        SetWindowLongPtrW(hWnd, DWLP_USER, lParam);
        reinterpret_cast<CWin32DialogHost*>(lParam)->m_hWnd = hWnd;
    }
    auto* pHost = reinterpret_cast<CWin32DialogHost*>(GetWindowLongPtrW(hWnd, DWLP_USER));
    if (!pHost || !pHost->m_pEvents)
        return FALSE;
    if (uMsg == WM_NCDESTROY) {
        pHost->m_hWnd = nullptr;
        return FALSE;
    }
    try {
        return pHost->OnMessage(uMsg, wParam, lParam);
    } catch (const std::exception& e) {
        ReportException(hWnd, e.what());
    } catch (...) {
        ReportException(hWnd, "Unexpected failure");
    }
    return FALSE;
}

INT_PTR CWin32DialogHost::OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg) {
    case WM_INITDIALOG:
        return OnInitDialog();
    case WM_COMMAND: {
        const int nId = LOWORD(wParam);
        const int nCode = HIWORD(wParam);
        if (nId == IDOK || nId == IDCANCEL) {
            m_pEvents->OnCommand(nId == IDOK ? DIALOG_OK : DIALOG_CANCEL, NOTIFY_CLICKED);
            return TRUE;
        }
        if (nCode == BN_CLICKED || nCode == EN_CHANGE) {
            m_pEvents->OnCommand(nId, nCode == BN_CLICKED ? NOTIFY_CLICKED : NOTIFY_CHANGE);
            return TRUE;
        }
        return FALSE;
    }
    case WM_NOTIFY:
        return OnNotify(*reinterpret_cast<const NMHDR*>(lParam), lParam);
    case WM_LBUTTONDOWN:
        m_pEvents->OnLButtonDown(Unscale(GET_X_LPARAM(lParam)), Unscale(GET_Y_LPARAM(lParam)));
        return FALSE;
    case WM_DPICHANGED:
        OnDpiChanged(LOWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
        // The dialog manager still hands the controls the font for the new DPI.
        return FALSE;
    case WM_CLOSE:
        m_pEvents->OnClose();
        return TRUE;
    case WM_DATA_TO_CONTROLS:
        m_pEvents->OnDataToControls();
        return TRUE;
    case WM_CONTROLS_TO_DATA:
        m_pEvents->OnControlsToData();
        return TRUE;
    case WM_HANDOVER:
        (*reinterpret_cast<const std::function<void()>*>(lParam))();
        return TRUE;
    case WM_CTLCOLORDLG:
        return reinterpret_cast<INT_PTR>(m_hBackground ? m_hBackground : GetSysColorBrush(COLOR_3DFACE));
    case WM_PAINT:
        return OnPaint();
    case WM_QUERYDRAGICON:
        return reinterpret_cast<INT_PTR>(m_hIcon);
    default:
        return FALSE;
    }
}

INT_PTR CWin32DialogHost::OnInitDialog()
{
    SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hSmallIcon));
    m_nDpi = WindowDpi(m_hWnd);
    m_baseUnits = DialogBaseUnits(m_hWnd, m_nDpi);
    KeepDialogLayoutOnDpiChange(m_hWnd);
    LoadPictures();
    return m_pEvents->OnInitDialog() ? TRUE : FALSE;
}

void CWin32DialogHost::OnDpiChanged(UINT nDpi, const RECT& rcSuggested)
{
    if (nDpi == 0)
        return;
    m_nDpi = nDpi;
    SetWindowPos(m_hWnd, nullptr, rcSuggested.left, rcSuggested.top, rcSuggested.right - rcSuggested.left,
                 rcSuggested.bottom - rcSuggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    // The suggested size scales the frame too; the client area is set exactly, keeping the place.
    ApplyClientSize();
    for (const auto& [nId, place] : m_placements)
        ApplyPlacement(nId, place, false);
    LoadPictures();
    RedrawWindow(m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

int CWin32DialogHost::Scale(int nValue) const
{
    return ScaleToDpi(nValue, m_nDpi);
}

int CWin32DialogHost::Unscale(int nValue) const
{
    return UnscaleFromDpi(nValue, m_nDpi);
}

// The background brush and the page pictures at the present DPI; buttons already showing a
// picture get it again at the new scale.
void CWin32DialogHost::LoadPictures()
{
    // The brush copies the picture, so the bitmap itself is not kept.
    if (HBITMAP hPicture = LoadBackgroundPicture(m_hInstance, m_nDpi)) {
        if (m_hBackground)
            DeleteObject(m_hBackground);
        m_hBackground = CreatePatternBrush(hPicture);
        DeleteObject(hPicture);
    }
    std::map<int, HBITMAP> old;
    old.swap(m_bitmaps);
    for (const auto& [nId, nBitmapId] : m_buttonPictures)
        SendMessageW(Control(nId), BM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(PagePicture(nBitmapId)));
    for (auto& [nBitmapId, hBitmap] : old)
        DeleteObject(hBitmap);
}

HBITMAP CWin32DialogHost::PagePicture(int nBitmapId)
{
    HBITMAP& hBitmap = m_bitmaps[nBitmapId];
    if (!hBitmap)
        hBitmap = LoadPagePicture(m_hInstance, nBitmapId, m_nDpi);
    return hBitmap;
}

INT_PTR CWin32DialogHost::OnNotify(const NMHDR& hdr, LPARAM lParam)
{
    const int nId = static_cast<int>(hdr.idFrom);
    if (hdr.code == UDN_DELTAPOS) {
        const auto& updown = *reinterpret_cast<const NMUPDOWN*>(lParam);
        return SetResult(m_pEvents->OnDeltaPos(nId, updown.iDelta));
    }
    // Every paint of a slider reports here; that is how its position reaches the logic.
    if (hdr.code == static_cast<UINT>(NM_CUSTOMDRAW) && HasClass(hdr.hwndFrom, TRACKBAR_CLASSW)) {
        m_pEvents->OnSliderCustomDraw(nId);
        return SetResult(CDRF_DODEFAULT);
    }
    return FALSE;
}

INT_PTR CWin32DialogHost::OnPaint()
{
    if (!IsIconic(m_hWnd))
        return FALSE;
    PAINTSTRUCT ps;
    HDC hDC = BeginPaint(m_hWnd, &ps);
    SendMessageW(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(hDC), 0);
    RECT rc;
    GetClientRect(m_hWnd, &rc);
    const int x = (rc.right - rc.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (rc.bottom - rc.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(hDC, x, y, m_hIcon);
    EndPaint(m_hWnd, &ps);
    return TRUE;
}

// A dialog procedure hands a notification's result back through the window's result slot.
INT_PTR CWin32DialogHost::SetResult(LRESULT lResult)
{
    SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, lResult);
    return TRUE;
}

bool CWin32DialogHost::IsComboBox(HWND hCtl) const
{
    return HasClass(hCtl, WC_COMBOBOXW);
}

void CWin32DialogHost::EnableControl(int nId, bool bEnable)
{
    EnableWindow(Control(nId), bEnable ? TRUE : FALSE);
}

bool CWin32DialogHost::IsControlEnabled(int nId) const
{
    return IsWindowEnabled(Control(nId)) != FALSE;
}

void CWin32DialogHost::ShowControl(int nId, bool bShow)
{
    ShowWindow(Control(nId), bShow ? SW_SHOW : SW_HIDE);
}

bool CWin32DialogHost::IsControlVisible(int nId) const
{
    return (GetWindowLongPtrW(Control(nId), GWL_STYLE) & WS_VISIBLE) != 0;
}

void CWin32DialogHost::SetCheck(int nId, bool bChecked)
{
    CheckDlgButton(m_hWnd, nId, bChecked ? BST_CHECKED : BST_UNCHECKED);
}

bool CWin32DialogHost::IsChecked(int nId) const
{
    return IsDlgButtonChecked(m_hWnd, nId) == BST_CHECKED;
}

std::string CWin32DialogHost::GetText(int nId) const
{
    HWND hCtl = Control(nId);
    // Port names stay in the 8-bit form the serial port opens them by.
    if (IsComboBox(hCtl)) {
        std::vector<char> text(static_cast<size_t>(GetWindowTextLengthA(hCtl)) + 1);
        GetWindowTextA(hCtl, text.data(), static_cast<int>(text.size()));
        return text.data();
    }
    std::vector<wchar_t> text(static_cast<size_t>(GetWindowTextLengthW(hCtl)) + 1);
    GetWindowTextW(hCtl, text.data(), static_cast<int>(text.size()));
    return WideToUtf8(text.data());
}

void CWin32DialogHost::SetText(int nId, const std::string& strText)
{
    HWND hCtl = Control(nId);
    if (IsComboBox(hCtl))
        SetWindowTextA(hCtl, strText.c_str());
    else
        SetWindowTextW(hCtl, Utf8ToWide(strText).c_str());
}

void CWin32DialogHost::FocusAndSelectAll(int nId)
{
    HWND hCtl = Control(nId);
    SendMessageW(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(hCtl), TRUE);
    SendMessageW(hCtl, EM_SETSEL, 0, -1);
}

void CWin32DialogHost::SetSliderRange(int nId, int nMin, int nMax)
{
    // Separate ends: the packed form of the range message holds only 16 bits per end.
    SendMessageW(Control(nId), TBM_SETRANGEMIN, FALSE, nMin);
    SendMessageW(Control(nId), TBM_SETRANGEMAX, TRUE, nMax);
}

void CWin32DialogHost::SetSliderPos(int nId, int nPos)
{
    SendMessageW(Control(nId), TBM_SETPOS, TRUE, nPos);
}

int CWin32DialogHost::GetSliderPos(int nId) const
{
    return static_cast<int>(SendMessageW(Control(nId), TBM_GETPOS, 0, 0));
}

void CWin32DialogHost::SetButtonBitmap(int nId, int nBitmapId)
{
    m_buttonPictures[nId] = nBitmapId;
    SendMessageW(Control(nId), BM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(PagePicture(nBitmapId)));
}

void CWin32DialogHost::ResetComboBox(int nId)
{
    SendMessageW(Control(nId), CB_RESETCONTENT, 0, 0);
}

void CWin32DialogHost::AddComboString(int nId, const std::string& strItem)
{
    SendMessageA(Control(nId), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(strItem.c_str()));
}

void CWin32DialogHost::SelectComboItem(int nId, int nIndex)
{
    SendMessageW(Control(nId), CB_SETCURSEL, static_cast<WPARAM>(nIndex), 0);
}

SRect CWin32DialogHost::GetControlRect(int nId) const
{
    RECT rc{};
    GetWindowRect(Control(nId), &rc);
    MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<POINT*>(&rc), 2);
    return {Unscale(rc.left), Unscale(rc.top), Unscale(rc.right), Unscale(rc.bottom)};
}

void CWin32DialogHost::MoveControl(int nId, int x, int y, int cx, int cy)
{
    HWND hCtl = Control(nId);
    SPlacement place{x, y, cx, cy, cx < 0 && cy < 0};
    if (cx < 0 || cy < 0) {
        RECT rc{};
        GetWindowRect(hCtl, &rc);
        // A combo box's window height is that of its open list; its rectangle shows the closed field.
        if (IsComboBox(hCtl))
            SendMessageW(hCtl, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&rc));
        // Template sizes follow the font's base units, which do not grow exactly with the DPI:
        // at 96 DPI the control is as wide as there, so its text fits at every scale as it does there.
        if (cx < 0)
            place.cx = MulDiv(rc.right - rc.left, m_baseUnits.at96.cx, m_baseUnits.now.cx);
        if (cy < 0)
            place.cy = MulDiv(rc.bottom - rc.top, m_baseUnits.at96.cy, m_baseUnits.now.cy);
    }
    m_placements[nId] = place;
    ApplyPlacement(nId, place, m_nDpi == BASE_DPI);
    RedrawWindow(hCtl, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

// bKeepSizeAsCreated: a control placed with its size as created keeps the size it has (at 96 DPI
// that is its 96-DPI size, and a combo box keeps its list as it is).
void CWin32DialogHost::ApplyPlacement(int nId, const SPlacement& place, bool bKeepSizeAsCreated)
{
    const UINT uFlags = (place.bSizeAsCreated && bKeepSizeAsCreated) ? SWP_NOSIZE : 0;
    // Both edges scaled, not the size: controls that touch at 96 DPI (the page buttons) still touch.
    const int x = Scale(place.x);
    const int y = Scale(place.y);
    SetWindowPos(Control(nId), nullptr, x, y, Scale(place.x + place.cx) - x, Scale(place.y + place.cy) - y,
                 uFlags | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CWin32DialogHost::SetClientSize(int cx, int cy)
{
    m_nClientCx = cx;
    m_nClientCy = cy;
    ApplyClientSize();
}

void CWin32DialogHost::ApplyClientSize()
{
    if (m_nClientCx < 0 || m_nClientCy < 0)
        return;
    RECT rcOuter{};
    RECT rcClient{};
    GetWindowRect(m_hWnd, &rcOuter);
    GetClientRect(m_hWnd, &rcClient);
    const int nFrameX = (rcOuter.right - rcOuter.left) - (rcClient.right - rcClient.left);
    const int nFrameY = (rcOuter.bottom - rcOuter.top) - (rcClient.bottom - rcClient.top);
    SetWindowPos(m_hWnd, nullptr, 0, 0, Scale(m_nClientCx) + nFrameX, Scale(m_nClientCy) + nFrameY,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CWin32DialogHost::MessageBox(const std::string& strText)
{
    MessageBoxW(m_hWnd, Utf8ToWide(strText).c_str(), MESSAGE_CAPTION, MB_OK | MB_ICONEXCLAMATION);
}

void CWin32DialogHost::Repaint()
{
    UpdateWindow(m_hWnd);
}

void CWin32DialogHost::RequestClose()
{
    SendMessageW(m_hWnd, WM_CLOSE, 0, 0);
}

void CWin32DialogHost::EndDialog(int nResult)
{
    ::EndDialog(m_hWnd, nResult);
}

void CWin32DialogHost::RunOnWindowThread(const std::function<void()>& fn)
{
    if (GetCurrentThreadId() == m_dwWindowThread) {
        fn();
        return;
    }
    // Once the window is gone there is nothing left for a worker's action to act on.
    if (HWND hWnd = m_hWnd)
        SendMessageW(hWnd, WM_HANDOVER, 0, reinterpret_cast<LPARAM>(&fn));
}

void CWin32DialogHost::DispatchHandOvers(int nWaitMs)
{
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(nWaitMs), QS_SENDMESSAGE);
    // Peeking delivers the messages other threads have sent and are waiting on.
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}
