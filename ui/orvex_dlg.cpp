/*
 * Sets up the panel's dialog, routes its events and closes it down. Events arrive by control
 * identifier: those of the two channel columns become a column and a role for that column's
 * handlers, the rest go to the page, port and device handlers. Calls from the parser thread are
 * carried out on the window thread, where the channel table and bound members are used. A page
 * must be set before a column can reach its record.
 */
#include "ui/orvex_dlg.h"

#include "model/channel_schema.h"
#include "res/resource.h"
#include "ui/page_buttons.h"

#include <cstdio>

namespace {

std::string ChannelFaultText(int nChannel)
{
    // In UTF-8 the fixed text takes 21 bytes and a 32-bit number at most 11, so the result fits.
    char szText[64];
    std::snprintf(szText, sizeof szText, TEXT_CHANNEL_FAULT, nChannel);
    return szText;
}

}  // namespace

// A null pPort is replaced by a default CCommCOM. m_Comm refers to the object m_pCommOwned holds,
// so that member must stay declared first: members are built in declaration order.
COrvexDlg::COrvexDlg(IDialogHost& host, std::unique_ptr<CCommCOM> pPort, CPortLister listPorts)
    : m_host(host),
      m_listPorts(std::move(listPorts)),
      m_pCommOwned(pPort ? std::move(pPort) : std::make_unique<CCommCOM>()),
      m_Comm(*m_pCommOwned),
      // Both buffers live as long as the window; an allocation failure ends construction.
      m_pChunk(std::make_unique<uint8_t[]>(CHUNK_SIZE)),
      m_pRing(std::make_unique<CReceiveRing>())
{
}

COrvexDlg::~COrvexDlg()
{
    Shutdown();
}

bool COrvexDlg::OnInitDialog()
{
    UpdateData(false);
    m_host.ShowControl(IDC_VERSION, false);
    // Column commands are ignored while the page is -1, so the exchange above runs before this.
    // From here the columns stand for channels 1 and 2.
    m_nPage = 0;
    OnRefreshPorts();
    m_host.SetClientSize(CLIENT_WIDTH, CLIENT_HEIGHT);
    m_host.ShowControl(COLUMN_CONTROLS[COLUMN_LEFT][ROLE_MAX_UNIT], false);
    m_host.ShowControl(COLUMN_CONTROLS[COLUMN_RIGHT][ROLE_MAX_UNIT], false);

    m_nDeviceNumber = 1;
    m_nAddress = 1;
    m_Pending.Restore(SPendingRecord{});
    ::ResetTable(m_Channels);

    // The scale starts at the record's default maximum.
    constexpr int32_t SCALE_MAX = ChannelField("max_current").nDefault;
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        const SColumnValues v = Values(c);
        *v.pScaleMin = 0;
        *v.pScaleMax = SCALE_MAX;
    }
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        m_host.SetSliderRange(Ctl(c, ROLE_SLIDER), 0, SCALE_MAX);
        m_host.SetSliderPos(Ctl(c, ROLE_SLIDER), 0);
    }
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        const SColumnValues v = Values(c);
        for (int32_t* p : {v.pCurrent, v.pMaxCurrent, v.pFrequency, v.pDelay, v.pDuration, v.pBoostPercent})
            *p = 0;
    }

    // SelectPage first commits the window, reading its texts back into the members. Without this
    // refresh the device number set to 1 above would return to the 0 loaded at the start.
    RefreshPage();
    SelectPage(0);
    ArrangeControls();

    // These locks follow SelectPage because its refresh enables the controls of a reported group.
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        EnableRoles(c, {ROLE_TRIGGER_ON, ROLE_TRIGGER_OFF}, false);
        TriggerOffRule(c);
    }
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        EnableRoles(c, {ROLE_BOOST_ON, ROLE_BOOST_OFF}, false);
        SetChecks(c, ROLE_BOOST_OFF, ROLE_BOOST_ON);
        EnableRoles(c, {ROLE_BOOST_SPIN, ROLE_BOOST_EDIT}, false);
    }
    return true;
}

void COrvexDlg::OnCommand(int nId, int nNotifyCode)
{
    if (nId == DIALOG_OK || nId == DIALOG_CANCEL) {
        // Enter keeps the window open while a field is not an integer, as the operator was
        // just told; Escape always closes.
        if (nId == DIALOG_OK && !UpdateData(true))
            return;
        Shutdown();
        m_host.EndDialog(nId);
        return;
    }

    int nColumn = 0;
    EColumnRole role = ROLE_COUNT;
    // Looked up before the click filter below, since the current edit acts on a change
    // notification, not a click.
    if (FindColumnControl(nId, nColumn, role)) {
        OnColumnCommand(nColumn, role, nNotifyCode);
        return;
    }
    if (nNotifyCode != NOTIFY_CLICKED)
        return;

    const int nPage = PageOfButton(nId);
    if (nPage >= 0) {
        SelectPage(nPage);
        return;
    }
    switch (nId) {
    case IDC_REFRESH_PORTS: OnRefreshPorts(); break;
    case IDC_CONNECT: OnConnect(); break;
    case IDC_EXIT: OnExit(); break;
    case IDC_SET_NUMBER: OnSetDeviceNumber(); break;
    case IDC_READ_CONFIG:
    case IDC_REFRESH_CONFIG: OnReadConfiguration(); break;
    default: break;
    }
}

void COrvexDlg::OnColumnCommand(int nColumn, EColumnRole role, int nNotifyCode)
{
    // The first loading exchange of the initialisation changes the empty edits before any page
    // is shown; there is no record behind the columns yet.
    if (m_nPage < 0)
        return;
    if (role == ROLE_CURRENT_EDIT) {
        if (nNotifyCode == NOTIFY_CHANGE)
            OnCurrentChange(nColumn);
        return;
    }
    if (nNotifyCode != NOTIFY_CLICKED)
        return;

    switch (role) {
    case ROLE_CHANNEL_BUTTON: OnSendCurrent(nColumn); break;
    case ROLE_OUTPUT_ON: OnOutputSwitch(nColumn, true); break;
    case ROLE_OUTPUT_OFF: OnOutputSwitch(nColumn, false); break;
    case ROLE_MAX_SET: OnMaxUnlock(nColumn); break;
    case ROLE_MAX_AUTO: OnMaxAuto(nColumn); break;
    case ROLE_MAX_MANUAL: OnMaxManual(nColumn); break;
    case ROLE_MAX_CONFIRM: OnMaxConfirm(nColumn); break;
    case ROLE_TRIGGER_ON: TriggerOnRule(nColumn); break;
    case ROLE_TRIGGER_OFF: TriggerOffRule(nColumn); break;
    case ROLE_SOURCE_INT: InternalRule(nColumn); break;
    case ROLE_SOURCE_EXT: ExternalRule(nColumn); break;
    case ROLE_MODE_LEVEL: LevelRule(nColumn); break;
    case ROLE_MODE_EDGE: EdgeRule(nColumn); break;
    case ROLE_LEVEL_HIGH:
    case ROLE_LEVEL_LOW:
    case ROLE_EDGE_RISING:
    case ROLE_EDGE_FALLING: PolarityRule(nColumn, role); break;
    case ROLE_DELAY_MS:
    case ROLE_DELAY_US:
    case ROLE_DURATION_MS:
    case ROLE_DURATION_US: OnUnitRadio(nColumn, role); break;
    case ROLE_TRIGGER_SET: OnTriggerUnlock(nColumn); break;
    case ROLE_TRIGGER_CONFIRM: OnTriggerConfirm(nColumn); break;
    case ROLE_BOOST_ON:
    case ROLE_BOOST_OFF:
        // The operator's own choice, which a commit takes as it does any other shown value.
        m_bBoostOffByLevel[nColumn] = false;
        if (role == ROLE_BOOST_ON)
            BoostOnRule(nColumn);
        else
            BoostOffRule(nColumn);
        break;
    case ROLE_BOOST_SET: OnBoostUnlock(nColumn); break;
    case ROLE_BOOST_CONFIRM: OnBoostConfirm(nColumn); break;
    default: break;  // labels, lamp and scale texts, slider: nothing to act on
    }
}

int COrvexDlg::OnDeltaPos(int nId, int nDelta)
{
    int nColumn = 0;
    EColumnRole role = ROLE_COUNT;
    if (FindColumnControl(nId, nColumn, role))
        return OnColumnDeltaPos(nColumn, role, nDelta);
    return 0;
}

int COrvexDlg::OnColumnDeltaPos(int nColumn, EColumnRole role, int nDelta)
{
    // With page -1 the left column would be channel 2 * -1 + 1 = -1 and its record index -2,
    // outside the table.
    if (m_nPage < 0)
        return 0;
    switch (role) {
    case ROLE_CURRENT_SPIN: OnCurrentSpin(nColumn, nDelta); break;
    case ROLE_MAX_SPIN: OnMaxSpin(nColumn, nDelta); break;
    case ROLE_FREQ_SPIN:
    case ROLE_DELAY_SPIN:
    case ROLE_DURATION_SPIN: OnTimingSpin(nColumn, role, nDelta); break;
    case ROLE_BOOST_SPIN: OnBoostSpin(nColumn, nDelta); break;
    default: break;
    }
    // The spins have no buddy and their own position is never used: always accept.
    return 0;
}

void COrvexDlg::OnControlsToData()
{
    // The result is dropped: after a text that is no integer CommitPage still goes on, with
    // earlier values in the members not yet taken.
    UpdateData(true);
}

void COrvexDlg::OnDataToControls()
{
    UpdateData(false);
}

void COrvexDlg::OnClose()
{
    Shutdown();
    m_host.EndDialog(DIALOG_CANCEL);
}

// Stops the workers before freeing the ring they share. The destructor comes here again after a
// normal close: a closed port is then skipped, and resetting an empty pointer does nothing. Ring()
// must not be called afterwards, as it dereferences m_pRing.
void COrvexDlg::Shutdown()
{
    StopWorkers();
    if (m_Comm.IsOpen())
        m_Comm.Close();
    m_pChunk.reset();
    m_pRing.reset();
}

// The parser thread's actions: each is carried out on the window thread, and the parser waits.
void COrvexDlg::ResetTable()
{
    m_host.RunOnWindowThread([this] { ::ResetTable(m_Channels); });
}

// The dialog passes itself as receiver of the report's effects, so they run inside this one call.
// The payload is captured by address only, which holds because the parser waits.
void COrvexDlg::ApplyReport(const uint8_t* pPayload, int nLength)
{
    m_host.RunOnWindowThread([this, pPayload, nLength] {
        ::ApplyReport(pPayload, nLength, m_Channels, m_nAddress, *this);
    });
}

// The commit moves the shown values into the channel records before the refresh displays those
// records. In the other order the old records would overwrite what was just accepted.
void COrvexDlg::Accepted()
{
    m_host.RunOnWindowThread([this] {
        CommitPage();
        RefreshPage();
    });
}

void COrvexDlg::Refused(int nChannel)
{
    m_host.RunOnWindowThread([this, nChannel] { ShowMessage(ChannelFaultText(nChannel)); });
}

// Already on the window thread, so unlike Refused it shows the message directly.
void COrvexDlg::ShowChannelFault(int nChannel)
{
    ShowMessage(ChannelFaultText(nChannel));
}

// Writing through these pointers changes the bound members themselves. Their order must match
// SColumnValues: all have one type, so a swapped pair would still compile and mix two values.
COrvexDlg::SColumnValues COrvexDlg::Values(int nColumn)
{
    if (nColumn == COLUMN_LEFT)
        return {&m_nCurrentLeft,  &m_nMaxCurrentLeft, &m_nFrequencyLeft, &m_nDelayLeft,
                &m_nDurationLeft, &m_nBoostPercentLeft, &m_nScaleMinLeft, &m_nScaleMaxLeft,
                &m_nLastCurrentLeft};
    return {&m_nCurrentRight,  &m_nMaxCurrentRight, &m_nFrequencyRight, &m_nDelayRight,
            &m_nDurationRight, &m_nBoostPercentRight, &m_nScaleMinRight, &m_nScaleMaxRight,
            &m_nLastCurrentRight};
}

void COrvexDlg::SetChecks(int nColumn, EColumnRole checked, EColumnRole unchecked)
{
    m_host.SetCheck(Ctl(nColumn, checked), true);
    m_host.SetCheck(Ctl(nColumn, unchecked), false);
}

void COrvexDlg::EnableRoles(int nColumn, std::initializer_list<EColumnRole> roles, bool bEnable)
{
    for (EColumnRole role : roles)
        m_host.EnableControl(Ctl(nColumn, role), bEnable);
}
