#pragma once
// The real Orvex.exe, started for one test and driven from outside as an operator would: through
// its window handles and messages. Whatever the test does, the process is gone afterwards.

#include <windows.h>

#include <string>

class CPanelProcess {
public:
    // Starts the panel and waits until its dialog is up with all its controls; fails the test
    // (with ADD_FAILURE) and leaves Dialog() null when it does not come up.
    CPanelProcess();
    ~CPanelProcess();
    CPanelProcess(const CPanelProcess&) = delete;
    CPanelProcess& operator=(const CPanelProcess&) = delete;

    HWND Dialog() const { return m_hDialog; }
    HWND Control(int nId) const { return GetDlgItem(m_hDialog, nId); }

    // Waits for the process to end by itself; true with its exit code when it did.
    bool WaitForExit(DWORD dwMs, DWORD& dwExitCode);
    bool IsRunning() const;
    // Returns once the panel has handled everything sent and posted to it, painting included.
    void Settle() const;

    // Operator actions and what the window shows.
    void Click(int nId) const;
    std::string Text(int nId) const;
    std::string Text(HWND hWnd) const;
    void SetText(int nId, const std::string& strText) const;
    bool IsChecked(int nId) const;
    bool IsEnabled(int nId) const;
    RECT ClientRect(int nId) const;  // the control's window rectangle in the dialog's client coordinates
    // The message box the panel shows on top of its dialog, or null.
    HWND FindMessageBox() const;

private:
    PROCESS_INFORMATION m_pi{};
    HWND m_hDialog = nullptr;
};

// Polls cond until it holds or dwMs have passed; returns its last value.
template <typename F>
bool WaitFor(F cond, DWORD dwMs = 20000)
{
    const ULONGLONG qwEnd = GetTickCount64() + dwMs;
    while (!cond()) {
        if (GetTickCount64() > qwEnd)
            return cond();
        Sleep(20);
    }
    return true;
}

// Text as the system's wide functions take it and back; paths as Wine sees the Unix ones (drive Z:).
std::wstring Wide(const std::string& str);
std::string Utf8(const std::wstring& str);
std::wstring WindowsPath(const std::string& strUnixPath);

// Why the window tests cannot run here, or empty when they can.
std::string DisplayMissingReason();

// Saves a picture of the virtual screen, or of just hWindow when given, as
// build/<dir>/screenshots/<name>.png; true once the file is complete.
bool SaveScreenshot(const std::string& strName, HWND hWindow = nullptr);
