#pragma once
// A dialog host without windows: it records every control's state, raises the notifications the
// real controls raise, and pumps the worker threads' hand-overs like a message loop. The thread
// that constructs it is its window thread.

#include "ui/dialog_host.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct SControlState {
    bool bEnabled = true;
    bool bVisible = true;
    bool bChecked = false;
    std::string strText;
    int nRangeMin = 0;
    int nRangeMax = 100;
    int nPos = 0;
    int nBitmap = 0;
    SRect rect;
    int nMoves = 0;
    int nSetTexts = 0;  // SetText calls, whether or not the text changed
};

class CMemoryHost : public IDialogHost {
public:
    CMemoryHost();

    void SetEvents(IDialogEvents* pEvents) { m_pEvents = pEvents; }

    // IDialogHost. Plain states are kept as they are set (inline); what a real control does beside
    // them (an edit's change, a slider's range, a combo box's order) is in memory_host.cpp.
    void EnableControl(int nId, bool bEnable) override { State(nId).bEnabled = bEnable; }
    bool IsControlEnabled(int nId) const override { return Control(nId).bEnabled; }
    void ShowControl(int nId, bool bShow) override { State(nId).bVisible = bShow; }
    bool IsControlVisible(int nId) const override { return Control(nId).bVisible; }
    void SetCheck(int nId, bool bChecked) override { State(nId).bChecked = bChecked; }
    bool IsChecked(int nId) const override { return Control(nId).bChecked; }
    std::string GetText(int nId) const override { return Control(nId).strText; }
    void SetText(int nId, const std::string& strText) override;
    void FocusAndSelectAll(int nId) override;
    void SetSliderRange(int nId, int nMin, int nMax) override;
    void SetSliderPos(int nId, int nPos) override;
    int GetSliderPos(int nId) const override { return Control(nId).nPos; }
    void SetButtonBitmap(int nId, int nBitmapId) override { State(nId).nBitmap = nBitmapId; }
    void ResetComboBox(int nId) override;
    void AddComboString(int nId, const std::string& strItem) override;
    void SelectComboItem(int nId, int nIndex) override;
    SRect GetControlRect(int nId) const override { return Control(nId).rect; }
    void MoveControl(int nId, int x, int y, int cx, int cy) override;
    void SetClientSize(int cx, int cy) override;
    void MessageBox(const std::string& strText) override;
    void Repaint() override { ++m_nRepaints; }
    void RequestClose() override;
    void EndDialog(int nResult) override;
    void RunOnWindowThread(const std::function<void()>& fn) override;
    void DispatchHandOvers(int nWaitMs) override;

    // What the operator does. Clicks and spin presses reach only enabled, visible controls, as
    // with real windows; they return whether the control took them.
    bool Click(int nId);
    bool Spin(int nId, int nDelta);
    bool Type(int nId, const std::string& strText);
    // A slider moved by the operator: its position changes and it repaints.
    void DragSlider(int nId, int nPos);
    void PressMouse(int x, int y);

    // Window thread: dispatches hand-overs until pred holds or nTimeoutMs passes.
    bool PumpUntil(const std::function<bool()>& pred, int nTimeoutMs = 10000);

    const SControlState& Control(int nId) const;
    const std::vector<std::string>& ComboItems(int nId) const;
    int ComboSelection(int nId) const;

    // Message boxes shown so far; the callback runs while a box is open.
    const std::vector<std::string>& Messages() const { return m_messages; }
    void ClearMessages() { m_messages.clear(); }
    void SetMessageBoxCallback(std::function<void(const std::string&)> fn) { m_onMessageBox = std::move(fn); }

    int FocusedControl() const { return m_nFocus; }
    bool SelectedAll() const { return m_bSelectAll; }
    int ClientWidth() const { return m_nClientWidth; }
    int ClientHeight() const { return m_nClientHeight; }
    int Repaints() const { return m_nRepaints; }
    bool Ended() const { return m_bEnded; }
    int EndResult() const { return m_nEndResult; }
    int CloseRequests() const { return m_nCloseRequests; }
    // Change notifications raised by SetText, per control.
    int ChangeNotifications(int nId) const;
    bool OnWindowThread() const { return std::this_thread::get_id() == m_windowThread; }

private:
    struct SHandOver {
        std::function<void()> fn;
        bool bDone = false;
    };

    SControlState& State(int nId);
    bool RunOneHandOver(std::unique_lock<std::mutex>& lock);

    IDialogEvents* m_pEvents = nullptr;
    std::thread::id m_windowThread;
    std::map<int, SControlState> m_controls;
    std::map<int, std::vector<std::string>> m_comboItems;
    std::map<int, int> m_comboSelection;
    std::map<int, int> m_changeCount;
    std::vector<std::string> m_messages;
    std::function<void(const std::string&)> m_onMessageBox;
    int m_nFocus = 0;
    bool m_bSelectAll = false;
    int m_nClientWidth = 0;
    int m_nClientHeight = 0;
    int m_nRepaints = 0;
    bool m_bEnded = false;
    int m_nEndResult = -1;
    int m_nCloseRequests = 0;

    std::mutex m_lock;
    std::condition_variable m_cvQueued;
    std::condition_variable m_cvDone;
    std::deque<SHandOver*> m_queue;
};
