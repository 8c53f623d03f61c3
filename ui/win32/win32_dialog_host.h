#pragma once
// The real window: dialog 102 run modally, its messages routed to the dialog logic, and the
// parser thread's work handed to the window thread with SendMessage.
// The logic lays the window out in pixels at 96 DPI; the host keeps what it was given and shows it
// at the window's DPI, again whenever the window moves to a monitor of another scale. Geometry
// the logic reads back (control rectangles, mouse points) is in the same 96-DPI pixels.

#include <windows.h>
// The system's header turns MessageBox into a macro, which would rename the host's operation.
#undef MessageBox

#include "ui/dialog_host.h"
#include "ui/win32/dpi_win32.h"

#include <atomic>
#include <map>

class CWin32DialogHost : public IDialogHost {
public:
    explicit CWin32DialogHost(HINSTANCE hInstance);
    ~CWin32DialogHost() override;
    CWin32DialogHost(const CWin32DialogHost&) = delete;
    CWin32DialogHost& operator=(const CWin32DialogHost&) = delete;

    // Creates the dialog and runs it until it ends, reporting to events; returns its result.
    INT_PTR RunModal(IDialogEvents& events);
    HWND Window() const { return m_hWnd; }
    UINT Dpi() const { return m_nDpi; }

    void EnableControl(int nId, bool bEnable) override;
    bool IsControlEnabled(int nId) const override;
    void ShowControl(int nId, bool bShow) override;
    bool IsControlVisible(int nId) const override;
    void SetCheck(int nId, bool bChecked) override;
    bool IsChecked(int nId) const override;
    std::string GetText(int nId) const override;
    void SetText(int nId, const std::string& strText) override;
    void FocusAndSelectAll(int nId) override;
    void SetSliderRange(int nId, int nMin, int nMax) override;
    void SetSliderPos(int nId, int nPos) override;
    int GetSliderPos(int nId) const override;
    void SetButtonBitmap(int nId, int nBitmapId) override;
    void ResetComboBox(int nId) override;
    void AddComboString(int nId, const std::string& strItem) override;
    void SelectComboItem(int nId, int nIndex) override;
    SRect GetControlRect(int nId) const override;
    void MoveControl(int nId, int x, int y, int cx, int cy) override;
    void SetClientSize(int cx, int cy) override;
    void MessageBox(const std::string& strText) override;
    void Repaint() override;
    void RequestClose() override;
    void EndDialog(int nResult) override;
    void RunOnWindowThread(const std::function<void()>& fn) override;
    void DispatchHandOvers(int nWaitMs) override;

private:
    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam);
    INT_PTR OnInitDialog();
    INT_PTR OnNotify(const NMHDR& hdr, LPARAM lParam);
    INT_PTR OnPaint();
    // WM_DPICHANGED: the window takes the suggested rectangle and is laid out again at nDpi.
    void OnDpiChanged(UINT nDpi, const RECT& rcSuggested);
    INT_PTR SetResult(LRESULT lResult);
    HWND Control(int nId) const { return GetDlgItem(m_hWnd, nId); }
    bool IsComboBox(HWND hCtl) const;

    // A control's place and size in 96-DPI pixels: the size the logic gave, or the one the control
    // was created with, brought back to 96 DPI.
    struct SPlacement {
        int x = 0;
        int y = 0;
        int cx = 0;
        int cy = 0;
        bool bSizeAsCreated = false;
    };
    int Scale(int nValue) const;
    int Unscale(int nValue) const;
    void ApplyPlacement(int nId, const SPlacement& place, bool bKeepSizeAsCreated);
    void ApplyClientSize();
    void LoadPictures();
    HBITMAP PagePicture(int nBitmapId);

    HINSTANCE m_hInstance;
    std::atomic<HWND> m_hWnd{nullptr};  // read by workers handing over; null once the window is gone
    DWORD m_dwWindowThread = 0;
    IDialogEvents* m_pEvents = nullptr;
    HICON m_hIcon = nullptr;
    HICON m_hSmallIcon = nullptr;
    HBRUSH m_hBackground = nullptr;
    std::map<int, HBITMAP> m_bitmaps;  // page pictures at m_nDpi, loaded once and kept while it holds
    std::map<int, int> m_buttonPictures;  // which page picture each button shows
    UINT m_nDpi = 96;
    SBaseUnits m_baseUnits{{1, 1}, {1, 1}};  // of the dialog font as created
    std::map<int, SPlacement> m_placements;
    int m_nClientCx = -1;  // client size as the logic gave it; below 0 until it gives one
    int m_nClientCy = -1;
};
