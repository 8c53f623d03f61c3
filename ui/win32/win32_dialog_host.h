#pragma once
// The real window: dialog 102 run modally, its messages routed to the dialog logic, and the
// parser thread's work handed to the window thread with SendMessage.

#include <windows.h>
// The system's header turns MessageBox into a macro, which would rename the host's operation.
#undef MessageBox

#include "ui/dialog_host.h"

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
    INT_PTR SetResult(LRESULT lResult);
    HWND Control(int nId) const { return GetDlgItem(m_hWnd, nId); }
    bool IsComboBox(HWND hCtl) const;

    HINSTANCE m_hInstance;
    std::atomic<HWND> m_hWnd{nullptr};  // read by workers handing over; null once the window is gone
    DWORD m_dwWindowThread = 0;
    IDialogEvents* m_pEvents = nullptr;
    HICON m_hIcon = nullptr;
    HICON m_hSmallIcon = nullptr;
    HBRUSH m_hBackground = nullptr;
    std::map<int, HBITMAP> m_bitmaps;  // page pictures, loaded once and kept for the window's life
};
