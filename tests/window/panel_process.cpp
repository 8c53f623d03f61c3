/*
 * Runs the panel as a separate process, finds its windows by process id and class, and works its
 * controls through window messages. Construction blocks until a dialog with the expected number of
 * children is up; the handle kept then is what the control lookups start from, so callers check
 * Dialog() for null first. Destruction asks that dialog to close and terminates the process if it
 * does not end. The free functions convert text between UTF-8 and UTF-16 and have Unix tools write
 * screenshots, whose completion is seen by polling for the file.
 */
#include "panel_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Must equal the dialog's number of direct children exactly: after adding or removing a control
// without changing this, a start waits its full minute and fails.
constexpr int CONTROL_COUNT = 141;

// Carries the search terms into FindTopLevel and the result out. A null hOwner accepts any owner;
// hFound is written only on a match, so it must be null before each enumeration.
struct SFind {
    DWORD dwPid;
    HWND hFound;
    const wchar_t* szClass;
    HWND hOwner;
};

BOOL CALLBACK FindTopLevel(HWND hWnd, LPARAM lParam)
{
    auto& find = *reinterpret_cast<SFind*>(lParam);
    DWORD dwPid = 0;
    GetWindowThreadProcessId(hWnd, &dwPid);
    wchar_t szClass[32] = {};
    GetClassNameW(hWnd, szClass, 32);
    if (dwPid == find.dwPid && IsWindowVisible(hWnd) && lstrcmpW(szClass, find.szClass) == 0 &&
        (find.hOwner == nullptr || GetWindow(hWnd, GW_OWNER) == find.hOwner)) {
        find.hFound = hWnd;
        // FALSE ends the enumeration, so the first match is the one kept.
        return FALSE;
    }
    return TRUE;
}

// Siblings are walked from the first child, so windows nested inside a control are not counted.
int CountChildren(HWND hWnd)
{
    int nCount = 0;
    for (HWND h = GetWindow(hWnd, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT))
        ++nCount;
    return nCount;
}

// Runs a Unix command line; Wine starts Unix programs but gives no handle to wait on.
bool RunUnix(const std::string& strCommand)
{
    // The command sits inside double quotes, so it must quote its own arguments with single ones.
    // CreateProcessW may write to the buffer, hence the mutable data().
    std::wstring strLine = L"/bin/sh -c \"" + Wide(strCommand) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, strLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    // True means only that the command was started; its success has to be seen from what it leaves
    // behind.
    if (pi.hProcess)
        CloseHandle(pi.hProcess);
    if (pi.hThread)
        CloseHandle(pi.hThread);
    return true;
}

}  // namespace

std::wstring Wide(const std::string& str)
{
    // Length -1 makes the count include the terminator: "CH1" gives 4, and the resize below cuts
    // it to 3.
    std::wstring out(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, str.c_str(), -1, nullptr, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, str.c_str(), -1, out.data(), static_cast<int>(out.size()));
    out.resize(out.size() - 1);
    return out;
}

std::string Utf8(const std::wstring& str)
{
    std::string out(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, str.c_str(), -1, nullptr, 0, nullptr, nullptr)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, str.c_str(), -1, out.data(), static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}

// Wine reaches the Unix file system through drive Z:.
std::wstring WindowsPath(const std::string& strUnixPath)
{
    std::wstring strPath = L"Z:" + Wide(strUnixPath);
    for (wchar_t& ch : strPath)
        if (ch == L'/')
            ch = L'\\';
    return strPath;
}

std::string DisplayMissingReason()
{
    // The variable's value is the reason itself; unset or empty, it lets the tests run.
    const char* szReason = std::getenv("ORVEX_NO_DISPLAY");
    return szReason ? szReason : "";
}

bool SaveScreenshot(const std::string& strName, HWND hWindow)
{
    const std::string strDir = ORVEX_SCREENSHOT_DIR;
    const std::string strFile = strDir + "/" + strName + ".png";
    const std::wstring strWinFile = WindowsPath(strFile);
    // The wait below only asks whether the file exists, so an older picture would pass for the new
    // one.
    DeleteFileW(strWinFile.c_str());
    std::string strCrop;
    RECT rc{};
    // The geometry is size, then screen position: a window from (100, 50) to (500, 350) gives
    // 400x300+100+50. Without a window the whole screen is saved.
    if (hWindow && GetWindowRect(hWindow, &rc))
        strCrop = " -crop " + std::to_string(rc.right - rc.left) + "x" + std::to_string(rc.bottom - rc.top) + "+" +
                  std::to_string(rc.left) + "+" + std::to_string(rc.top) + " +repage";
    // Written under another name first, so the file appears only once complete.
    if (!RunUnix("mkdir -p '" + strDir + "' && import -window root" + strCrop + " '" + strFile + ".part.png' && mv '" +
                 strFile + ".part.png' '" + strFile + "'"))
        return false;
    // The shell is still working here. If a step of its && chain fails, the final name never
    // appears and this times out to false.
    const bool bSaved = WaitFor([&] { return GetFileAttributesW(strWinFile.c_str()) != INVALID_FILE_ATTRIBUTES; });
    if (bSaved)
        std::printf("screenshot: %s\n", strFile.c_str());
    return bSaved;
}

CPanelProcess::CPanelProcess()
{
    std::wstring strCommand = L"\"" + WindowsPath(ORVEX_EXE_PATH) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!CreateProcessW(nullptr, strCommand.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &m_pi)) {
        ADD_FAILURE() << "cannot start " << ORVEX_EXE_PATH << ": error " << GetLastError();
        return;
    }
    SFind find{m_pi.dwProcessId, nullptr, L"#32770", nullptr};
    const bool bUp = WaitFor([&] {
        // FindTopLevel does not clear an old result, so a window gone since the last poll would
        // otherwise still count as found.
        find.hFound = nullptr;
        EnumWindows(FindTopLevel, reinterpret_cast<LPARAM>(&find));
        return find.hFound && CountChildren(find.hFound) == CONTROL_COUNT;
    }, 60000);
    if (!bUp) {
        ADD_FAILURE() << "the panel's dialog did not come up with its " << CONTROL_COUNT << " controls";
        return;
    }
    m_hDialog = find.hFound;
    Settle();
}

void CPanelProcess::Settle() const
{
    // A sent message is only taken once the dialog runs its loop, so initialisation is over;
    // input idle means the queue is empty, pending paints included.
    DWORD_PTR dwResult = 0;
    // Both waits are capped at 20 seconds, so a hung panel delays the test instead of blocking it
    // for good.
    SendMessageTimeoutW(m_hDialog, WM_NULL, 0, 0, SMTO_NORMAL, 20000, &dwResult);
    WaitForInputIdle(m_pi.hProcess, 20000);
}

CPanelProcess::~CPanelProcess()
{
    if (!m_pi.hProcess)
        return;
    if (IsRunning()) {
        // Posted rather than sent, so a dialog that does not answer cannot hold up the destructor.
        // Without a dialog nothing asks the panel to close, and it is terminated after the 15
        // seconds.
        if (m_hDialog)
            PostMessageW(m_hDialog, WM_CLOSE, 0, 0);
        if (WaitForSingleObject(m_pi.hProcess, 15000) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "the panel did not end on its close message";
            TerminateProcess(m_pi.hProcess, 99);
            // Termination is only begun by the call above; this waits for the process to be really
            // gone.
            WaitForSingleObject(m_pi.hProcess, 5000);
        }
    }
    CloseHandle(m_pi.hThread);
    CloseHandle(m_pi.hProcess);
}

bool CPanelProcess::WaitForExit(DWORD dwMs, DWORD& dwExitCode)
{
    // On a timeout dwExitCode keeps the caller's value.
    if (WaitForSingleObject(m_pi.hProcess, dwMs) != WAIT_OBJECT_0)
        return false;
    GetExitCodeProcess(m_pi.hProcess, &dwExitCode);
    return true;
}

bool CPanelProcess::IsRunning() const
{
    return m_pi.hProcess && WaitForSingleObject(m_pi.hProcess, 0) == WAIT_TIMEOUT;
}

void CPanelProcess::Click(int nId) const
{
    // Returns only when the panel has handled the click, so a handler that opens a modal box keeps
    // the caller here until the box closes.
    SendMessageW(Control(nId), BM_CLICK, 0, 0);
}

std::string CPanelProcess::Text(HWND hWnd) const
{
    // GetWindowText does not ask a control of another process; the message does.
    const auto nLength = static_cast<size_t>(SendMessageW(hWnd, WM_GETTEXTLENGTH, 0, 0));
    // WM_GETTEXT counts the terminator in the size it is given, hence one more than the length.
    std::vector<wchar_t> text(nLength + 1);
    SendMessageW(hWnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    return Utf8(text.data());
}

std::string CPanelProcess::Text(int nId) const
{
    return Text(Control(nId));
}

void CPanelProcess::SetText(int nId, const std::string& strText) const
{
    SendMessageW(Control(nId), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(Wide(strText).c_str()));
}

bool CPanelProcess::IsChecked(int nId) const
{
    return SendMessageW(Control(nId), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

bool CPanelProcess::IsEnabled(int nId) const
{
    return IsWindowEnabled(Control(nId)) != FALSE;
}

RECT CPanelProcess::ClientRect(int nId) const
{
    RECT rc{};
    GetWindowRect(Control(nId), &rc);
    // Converts both corners from screen to client coordinates: with the client area's origin at
    // (200, 100), a corner at (287, 160) becomes (87, 60).
    MapWindowPoints(nullptr, m_hDialog, reinterpret_cast<POINT*>(&rc), 2);
    return rc;
}

HWND CPanelProcess::FindMessageBox() const
{
    // The dialog has the same class and process as its message boxes; requiring it as owner keeps
    // it from matching itself. This looks once, without waiting for a box to appear.
    SFind find{m_pi.dwProcessId, nullptr, L"#32770", m_hDialog};
    EnumWindows(FindTopLevel, reinterpret_cast<LPARAM>(&find));
    return find.hFound;
}
