/*
 * Keeps the state of a dialog's controls in maps and plays both the window system and the operator
 * for the dialog logic. Operator calls such as Click or Type check the stored state, change it and
 * then raise the event synchronously, so a handler already reads the new value. Worker threads
 * pass functions through a queue guarded by m_lock and block until the window thread runs them, so
 * a test has to pump while it waits. The control maps have no lock of their own.
 */
#include "tests/ui/memory_host.h"

#include "res/resource.h"
#include "ui/channel_columns.h"
#include "ui/layout.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace {

// The texts the controls are created with, where the logic reads them.
struct STemplateText {
    int nId;
    const char* pszText;
};
constexpr STemplateText TEMPLATE_TEXTS[] = {
    {IDC_VERSION, "Ver:1.0"}, {IDC_STATUS, "未连接"}, {IDC_REFRESH_PORTS, "〇"}, {IDC_CONNECT, "√"},
    {IDC_L_CHANNEL, "CH1"},   {IDC_R_CHANNEL, "CH2"}, {IDC_L_LAMP, "ON"},        {IDC_R_LAMP, "ON"},
    {IDC_L_SCALE_MIN, "0"},   {IDC_L_SCALE_MAX, "400"}, {IDC_R_SCALE_MIN, "0"},  {IDC_R_SCALE_MAX, "400"},
};

// Template sizes in dialog units of the column controls the click rule measures; the rest get
// a label's size. Converted with the base units of a 9-point dialog font.
struct SRoleSize {
    EColumnRole role;
    int cx;
    int cy;
};
constexpr SRoleSize ROLE_SIZES[] = {
    {ROLE_CHANNEL_BUTTON, 34, 23}, {ROLE_OUTPUT_ON, 24, 8},     {ROLE_OUTPUT_OFF, 25, 8},
    {ROLE_SLIDER, 113, 15},        {ROLE_CURRENT_EDIT, 19, 14}, {ROLE_CURRENT_SPIN, 10, 14},
};
constexpr int DEFAULT_CX = 24;
constexpr int DEFAULT_CY = 8;
constexpr int BASE_X = 7;   // pixels per 4 horizontal dialog units
constexpr int BASE_Y = 15;  // pixels per 8 vertical dialog units

// Click consults this list to decide whether to check the control: a radio role left out would
// raise its click but stay unchecked.
constexpr EColumnRole RADIO_ROLES[] = {
    ROLE_OUTPUT_ON,   ROLE_OUTPUT_OFF,  ROLE_MAX_AUTO,      ROLE_MAX_MANUAL,     ROLE_TRIGGER_ON,
    ROLE_TRIGGER_OFF, ROLE_SOURCE_INT,  ROLE_SOURCE_EXT,    ROLE_MODE_LEVEL,     ROLE_MODE_EDGE,
    ROLE_LEVEL_HIGH,  ROLE_LEVEL_LOW,   ROLE_EDGE_RISING,   ROLE_EDGE_FALLING,   ROLE_DELAY_MS,
    ROLE_DELAY_US,    ROLE_DURATION_MS, ROLE_DURATION_US,   ROLE_BOOST_ON,       ROLE_BOOST_OFF,
};

// SetText raises NOTIFY_CHANGE only for these, so an edit left out would change without the dialog
// hearing of it.
constexpr int EDITS[] = {
    IDC_DEVICE_NUMBER, IDC_ADDRESS, IDC_L_CURRENT, IDC_L_MAX, IDC_L_FREQ, IDC_L_DELAY, IDC_L_DURATION, IDC_L_BOOST,
    IDC_R_CURRENT,     IDC_R_MAX,   IDC_R_FREQ,    IDC_R_DELAY, IDC_R_DURATION, IDC_R_BOOST,
};

bool IsEdit(int nId)
{
    return std::find(std::begin(EDITS), std::end(EDITS), nId) != std::end(EDITS);
}

bool IsRadio(int nId)
{
    int nColumn = 0;
    EColumnRole role = ROLE_COUNT;
    if (!FindColumnControl(nId, nColumn, role))
        return false;
    return std::find(std::begin(RADIO_ROLES), std::end(RADIO_ROLES), role) != std::end(RADIO_ROLES);
}

bool IsSlider(int nId)
{
    return nId == COLUMN_CONTROLS[COLUMN_LEFT][ROLE_SLIDER] || nId == COLUMN_CONTROLS[COLUMN_RIGHT][ROLE_SLIDER];
}

// Compares as text, so COM10 sorts before COM2. The casts are needed because std::tolower is
// undefined for negative char values other than EOF.
bool LessNoCase(const std::string& a, const std::string& b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

CMemoryHost::CMemoryHost() : m_windowThread(std::this_thread::get_id())
{
    // Every control exists from the start with its template size, at the origin until the dialog
    // arranges it: a control the arrangement misses stays where no rule expects it.
    for (const SControlPlacement& p : ControlPlacements()) {
        int cx = DEFAULT_CX;
        int cy = DEFAULT_CY;
        int nColumn = 0;
        EColumnRole role = ROLE_COUNT;
        if (FindColumnControl(p.nId, nColumn, role)) {
            for (const SRoleSize& s : ROLE_SIZES) {
                if (s.role == role) {
                    cx = s.cx;
                    cy = s.cy;
                }
            }
        }
        SControlState& c = m_controls[p.nId];
        // Integer division drops the fraction: the channel button's 34 by 23 units become 34 * 7 /
        // 4 = 59 by 23 * 15 / 8 = 43 pixels, and a default control is 42 by 15.
        c.rect = {0, 0, cx * BASE_X / 4, cy * BASE_Y / 8};
    }
    for (const STemplateText& t : TEMPLATE_TEXTS)
        m_controls[t.nId].strText = t.pszText;
}

// Throws for an unknown id where operator[] would create an entry, so a wrong id shows up at once.
SControlState& CMemoryHost::State(int nId)
{
    auto it = m_controls.find(nId);
    if (it == m_controls.end())
        throw std::out_of_range("no control " + std::to_string(nId));
    return it->second;
}

const SControlState& CMemoryHost::Control(int nId) const
{
    auto it = m_controls.find(nId);
    if (it == m_controls.end())
        throw std::out_of_range("no control " + std::to_string(nId));
    return it->second;
}

void CMemoryHost::SetText(int nId, const std::string& strText)
{
    // Every call counts, the same text included: a real edit raises its change for it too, which
    // is why the logic must not repeat a text the control already shows.
    SControlState& c = State(nId);
    ++c.nSetTexts;
    c.strText = strText;
    if (IsEdit(nId)) {
        ++m_changeCount[nId];
        if (m_pEvents)
            m_pEvents->OnCommand(nId, NOTIFY_CHANGE);
    }
}

void CMemoryHost::FocusAndSelectAll(int nId)
{
    State(nId);
    m_nFocus = nId;
    m_bSelectAll = true;
}

void CMemoryHost::SetSliderRange(int nId, int nMin, int nMax)
{
    SControlState& c = State(nId);
    c.nRangeMin = nMin;
    c.nRangeMax = nMax;
    // std::clamp needs a lower bound that is not above the upper one, so an inverted range
    // collapses to nMin: 0 to -5 puts the position at 0.
    c.nPos = std::clamp(c.nPos, nMin, std::max(nMin, nMax));
}

// Clamps to the range held now, so a wider range must be set first: with the initial 0 to 100,
// position 250 becomes 100.
void CMemoryHost::SetSliderPos(int nId, int nPos)
{
    SControlState& c = State(nId);
    c.nPos = std::clamp(nPos, c.nRangeMin, std::max(c.nRangeMin, c.nRangeMax));
}

void CMemoryHost::ResetComboBox(int nId)
{
    m_comboItems[nId].clear();
    m_comboSelection[nId] = -1;
    State(nId).strText.clear();
}

void CMemoryHost::AddComboString(int nId, const std::string& strItem)
{
    std::vector<std::string>& items = m_comboItems[nId];
    // Inserts in sorted order, after any equal items. The stored selection index does not shift,
    // so select after adding.
    items.insert(std::upper_bound(items.begin(), items.end(), strItem, LessNoCase), strItem);
}

void CMemoryHost::SelectComboItem(int nId, int nIndex)
{
    const std::vector<std::string>& items = m_comboItems[nId];
    if (nIndex < 0 || nIndex >= static_cast<int>(items.size())) {
        m_comboSelection[nId] = -1;
        State(nId).strText.clear();
        return;
    }
    m_comboSelection[nId] = nIndex;
    State(nId).strText = items[static_cast<size_t>(nIndex)];
}

const std::vector<std::string>& CMemoryHost::ComboItems(int nId) const
{
    static const std::vector<std::string> none;
    auto it = m_comboItems.find(nId);
    return it == m_comboItems.end() ? none : it->second;
}

int CMemoryHost::ComboSelection(int nId) const
{
    auto it = m_comboSelection.find(nId);
    return it == m_comboSelection.end() ? -1 : it->second;
}

void CMemoryHost::MoveControl(int nId, int x, int y, int cx, int cy)
{
    SControlState& c = State(nId);
    // A negative size keeps the present one: a control of 197 by 28 moved to 10, 20 with sizes -1,
    // -1 gets the rectangle 10, 20, 207, 48.
    const int nWidth = cx < 0 ? c.rect.right - c.rect.left : cx;
    const int nHeight = cy < 0 ? c.rect.bottom - c.rect.top : cy;
    c.rect = {x, y, x + nWidth, y + nHeight};
    ++c.nMoves;
}

void CMemoryHost::SetClientSize(int cx, int cy)
{
    m_nClientWidth = cx;
    m_nClientHeight = cy;
}

void CMemoryHost::MessageBox(const std::string& strText)
{
    m_messages.push_back(strText);
    if (m_onMessageBox)
        m_onMessageBox(strText);
}

void CMemoryHost::RequestClose()
{
    ++m_nCloseRequests;
    if (m_pEvents)
        m_pEvents->OnClose();
}

void CMemoryHost::EndDialog(int nResult)
{
    m_bEnded = true;
    m_nEndResult = nResult;
}

// On the window thread fn runs at once, since that thread would otherwise wait for a queue only it
// empties. From another thread the queue holds a pointer to handOver on this stack, so the call
// must not return before bDone. The predicate also sorts out wake-ups meant for other callers.
void CMemoryHost::RunOnWindowThread(const std::function<void()>& fn)
{
    if (OnWindowThread()) {
        fn();
        return;
    }
    SHandOver handOver{fn};
    std::unique_lock<std::mutex> lock(m_lock);
    m_queue.push_back(&handOver);
    m_cvQueued.notify_all();
    m_cvDone.wait(lock, [&] { return handOver.bDone; });
}

// Expects the lock held and gives it back held, but releases it while fn runs so that other
// threads can queue and fn itself can pump. An exception still marks the hand-over done, or its
// sender would wait for ever, and then continues on the window thread. The sender may destroy the
// object once bDone is set and the lock is free.
bool CMemoryHost::RunOneHandOver(std::unique_lock<std::mutex>& lock)
{
    if (m_queue.empty())
        return false;
    SHandOver* pHandOver = m_queue.front();
    m_queue.pop_front();
    lock.unlock();
    try {
        pHandOver->fn();
    } catch (...) {
        lock.lock();
        pHandOver->bDone = true;
        m_cvDone.notify_all();
        throw;
    }
    lock.lock();
    pHandOver->bDone = true;
    m_cvDone.notify_all();
    return true;
}

// nWaitMs limits only the wait for the first hand-over. The loop then runs until the queue is
// empty, including what arrives meanwhile.
void CMemoryHost::DispatchHandOvers(int nWaitMs)
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_cvQueued.wait_for(lock, std::chrono::milliseconds(nWaitMs), [this] { return !m_queue.empty(); });
    while (RunOneHandOver(lock)) {
    }
}

// pred is tested before the deadline, so a condition that already holds succeeds even with a
// timeout of 0. The short waits of 5 ms let it notice changes that come without a hand-over.
bool CMemoryHost::PumpUntil(const std::function<bool()>& pred, int nTimeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        DispatchHandOvers(5);
    }
    return true;
}

bool CMemoryHost::Click(int nId)
{
    const SControlState& c = Control(nId);
    if (!c.bEnabled || !c.bVisible || !m_pEvents)
        return false;
    // Each radio button is a group of its own: a click checks it and touches no partner.
    if (IsRadio(nId))
        State(nId).bChecked = true;
    m_pEvents->OnCommand(nId, NOTIFY_CLICKED);
    return true;
}

bool CMemoryHost::Spin(int nId, int nDelta)
{
    const SControlState& c = Control(nId);
    if (!c.bEnabled || !c.bVisible || !m_pEvents)
        return false;
    m_pEvents->OnDeltaPos(nId, nDelta);
    return true;
}

bool CMemoryHost::Type(int nId, const std::string& strText)
{
    const SControlState& c = Control(nId);
    if (!c.bEnabled || !c.bVisible)
        return false;
    SetText(nId, strText);
    return true;
}

// Sets the position before raising the custom draw, so the handler reads the new one. Unlike
// Click, it does not ask whether the control is enabled.
void CMemoryHost::DragSlider(int nId, int nPos)
{
    if (!IsSlider(nId))
        throw std::invalid_argument("not a slider");
    SetSliderPos(nId, nPos);
    if (m_pEvents)
        m_pEvents->OnSliderCustomDraw(nId);
}

void CMemoryHost::PressMouse(int x, int y)
{
    if (m_pEvents)
        m_pEvents->OnLButtonDown(x, y);
}

int CMemoryHost::ChangeNotifications(int nId) const
{
    auto it = m_changeCount.find(nId);
    return it == m_changeCount.end() ? 0 : it->second;
}
