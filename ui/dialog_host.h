#pragma once
// The window as the dialog logic sees it: a small set of operations on controls addressed by
// their resource identifier, a message box, and the hand-over of work to the window thread.
// ui/win32/ implements it with real windows; the tests implement it in memory.
// Text is UTF-8 on both sides of this interface.

#include <functional>
#include <string>

struct SRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// Control notifications routed to IDialogEvents::OnCommand.
constexpr int NOTIFY_CLICKED = 0;      // a button was clicked
constexpr int NOTIFY_CHANGE = 0x300;   // an edit's text changed (typed or set by the program)

// The dialog's own commands: Enter and Escape.
constexpr int DIALOG_OK = 1;
constexpr int DIALOG_CANCEL = 2;

class IDialogHost {
public:
    virtual ~IDialogHost() = default;

    virtual void EnableControl(int nId, bool bEnable) = 0;
    virtual bool IsControlEnabled(int nId) const = 0;
    virtual void ShowControl(int nId, bool bShow) = 0;
    virtual bool IsControlVisible(int nId) const = 0;
    virtual void SetCheck(int nId, bool bChecked) = 0;
    virtual bool IsChecked(int nId) const = 0;

    // Setting an edit's text to a different text raises its change notification at once, as the
    // real control does; setting the same text is left to the caller to avoid.
    virtual std::string GetText(int nId) const = 0;
    virtual void SetText(int nId, const std::string& strText) = 0;
    virtual void FocusAndSelectAll(int nId) = 0;

    // Sliders: range and position, redrawn at once.
    virtual void SetSliderRange(int nId, int nMin, int nMax) = 0;
    virtual void SetSliderPos(int nId, int nPos) = 0;
    virtual int GetSliderPos(int nId) const = 0;

    virtual void SetButtonBitmap(int nId, int nBitmapId) = 0;

    // The combo box list keeps itself sorted (case-insensitively) as the real one does.
    virtual void ResetComboBox(int nId) = 0;
    virtual void AddComboString(int nId, const std::string& strItem) = 0;
    virtual void SelectComboItem(int nId, int nIndex) = 0;

    // Geometry in client pixels at 96 DPI; a host on a scaled display shows it scaled by DPI / 96.
    // cx or cy below 0 keeps the control's present size.
    virtual SRect GetControlRect(int nId) const = 0;
    virtual void MoveControl(int nId, int x, int y, int cx, int cy) = 0;
    virtual void SetClientSize(int cx, int cy) = 0;

    // A modal box with only an OK button; returns when the operator has closed it.
    virtual void MessageBox(const std::string& strText) = 0;
    virtual void Repaint() = 0;
    // Asks the window to close, as the caption's close box does (the close message).
    virtual void RequestClose() = 0;
    // Ends the modal run; the window goes away once the current message has been handled.
    virtual void EndDialog(int nResult) = 0;

    // Worker threads: runs fn on the window thread and returns when it has finished.
    virtual void RunOnWindowThread(const std::function<void()>& fn) = 0;
    // Window thread: runs the hand-overs waiting for it, waiting at most nWaitMs for one.
    virtual void DispatchHandOvers(int nWaitMs) = 0;
};

// What the window reports to the dialog logic; every call arrives on the window thread.
class IDialogEvents {
public:
    virtual ~IDialogEvents() = default;
    virtual bool OnInitDialog() = 0;
    virtual void OnCommand(int nId, int nNotifyCode) = 0;
    // A spin button's position change request; returns the notification result (0 accepts).
    virtual int OnDeltaPos(int nId, int nDelta) = 0;
    virtual void OnSliderCustomDraw(int nId) = 0;
    virtual void OnLButtonDown(int x, int y) = 0;
    // The window's private messages: members into controls, controls into members.
    virtual void OnDataToControls() = 0;
    virtual void OnControlsToData() = 0;
    // The close message (close box, Alt+F4, the exit button): stop the workers, close the port,
    // free the buffers, then end the dialog. Enter and Escape arrive as OnCommand with
    // DIALOG_OK / DIALOG_CANCEL and end the dialog the same way.
    virtual void OnClose() = 0;
};

// The window's private messages.
constexpr unsigned WM_DATA_TO_CONTROLS = 0x0400 + 1;
constexpr unsigned WM_CONTROLS_TO_DATA = 0x0400 + 2;
