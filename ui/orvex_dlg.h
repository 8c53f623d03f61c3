#pragma once
// The panel's one dialog. Portable: it reaches its window only through IDialogHost, by control
// identifier, and never includes an OS header. Everything here runs on the window thread except
// the two worker threads' bodies, which share only the ring and the pending command record with
// it and hand every other action to the window thread.

#include "model/channel_settings.h"
#include "protocol/commands.h"
#include "protocol/line_timing.h"
#include "protocol/pending_command.h"
#include "protocol/reply_parser.h"
#include "protocol/report_decoder.h"
#include "transport/comm_com.h"
#include "transport/receive_ring.h"
#include "transport/ser_info.h"
#include "ui/channel_columns.h"
#include "ui/dialog_host.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

// The system's own texts.
inline constexpr const char* TEXT_ENTER_INTEGER = "请输入一个整数。";
// A number that does not fit its field on the wire; %d is the field's largest value.
inline constexpr const char* TEXT_ENTER_RANGE = "请输入0到%d之间的整数。";
inline constexpr const char* TEXT_SEND_FAILED = "发送数据失败，请查看数据接口是否异常！";
inline constexpr const char* TEXT_CHANNEL_FAULT = "通道%d数据异常！";
inline constexpr const char* TEXT_CONNECTED = "已连接";
inline constexpr const char* TEXT_CONNECT_FAILED = "连接失败";
inline constexpr const char* TEXT_NOT_CONNECTED = "未连接";
inline constexpr const char* TEXT_CONNECT = "√";
inline constexpr const char* TEXT_DISCONNECT = "X";
inline constexpr const char* TEXT_LAMP_NORMAL = "正常";
inline constexpr const char* TEXT_LAMP_OPEN = "开路";
inline constexpr const char* TEXT_LAMP_SHORT = "短路";

// The fixed line settings of every connection.
constexpr uint32_t LINE_BAUD_RATE = CONTROLLER_BAUD;
constexpr uint8_t LINE_BYTE_SIZE = CONTROLLER_DATA_BITS;
constexpr uint32_t LINE_TIMEOUT_MS = 1000;
constexpr int PORT_NAME_MAX = 9;  // characters of the port field that are used

constexpr int CLIENT_WIDTH = 936;
constexpr int CLIENT_HEIGHT = 545;
constexpr int PAGE_COUNT = 8;

class COrvexDlg : public IDialogEvents, private IReplyActions, private IReportEffects {
public:
    using CPortLister = std::function<void(CSerInfoArray&)>;

    // pPort replaces the real serial port (tests use ports whose operations fail); pListPorts
    // replaces the platform's port discovery.
    explicit COrvexDlg(IDialogHost& host, std::unique_ptr<CCommCOM> pPort = nullptr,
                       CPortLister listPorts = ListSerialPorts);
    ~COrvexDlg() override;
    COrvexDlg(const COrvexDlg&) = delete;
    COrvexDlg& operator=(const COrvexDlg&) = delete;

    // IDialogEvents
    bool OnInitDialog() override;
    void OnCommand(int nId, int nNotifyCode) override;
    int OnDeltaPos(int nId, int nDelta) override;
    void OnSliderCustomDraw(int nId) override;
    void OnLButtonDown(int x, int y) override;
    void OnDataToControls() override;
    void OnControlsToData() override;
    void OnClose() override;

    // The dialog data exchange: TRUE takes the controls' texts into the members and returns
    // false (after telling the operator) at the first text that is not an integer.
    bool UpdateData(bool bSaveAndValidate);

    // Pages.
    void SelectPage(int nPage);
    void RefreshPage() override;
    void CommitPage() override;
    void ArrangeControls();

    // A number the frame carries, with the edit it comes from and the largest value its field
    // on the wire holds.
    struct SWireValue {
        int nId;
        const int32_t* pValue;
        int32_t nMax;
    };
    // Send sequence shared by every command handler: saves the controls, refuses a number that
    // does not fit its field (the operator is told, nothing is sent), clamps both device numbers,
    // builds the frame from the members, records it as pending and writes it. On a failed write
    // the pending record is put back and the operator is told; returns whether it went out.
    bool SendFrame(const std::function<SCommandFrame()>& buildFrame, std::initializer_list<SWireValue> values = {});

    // Connection.
    bool IsConnected() const { return m_Comm.IsOpen(); }
    void StopWorkers();

    // State the tests read.
    const CChannelTable& Channels() const { return m_Channels; }
    // Tests stand in for the controller's reports and for the parser thread through these.
    CChannelTable& Channels() { return m_Channels; }
    IReplyActions& ReplyActions() { return *this; }
    int Page() const { return m_nPage; }
    SPendingRecord Pending() const { return m_Pending.Snapshot(); }
    const CReceiveRing& Ring() const { return *m_pRing; }
    bool WorkersRunning() const { return m_nRunningWorkers.load() > 0; }

    // Channel number shown by a column of the current page.
    int ColumnChannel(int nColumn) const { return 2 * m_nPage + 1 + nColumn; }

protected:
    // Starts a worker thread running body; throws std::system_error when the system cannot
    // start one, as std::thread does.
    virtual std::thread StartWorkerThread(std::function<void()> body);

private:
    // Per column: the value members bound to its edits and labels.
    struct SColumnValues {
        int32_t* pCurrent;
        int32_t* pMaxCurrent;
        int32_t* pFrequency;
        int32_t* pDelay;
        int32_t* pDuration;
        int32_t* pBoostPercent;
        int32_t* pScaleMin;
        int32_t* pScaleMax;
        int32_t* pLastCurrent;
    };
    SColumnValues Values(int nColumn);
    SChannelSettings& ColumnRecord(int nColumn) { return m_Channels[static_cast<size_t>(ColumnChannel(nColumn) - 1)]; }
    int Ctl(int nColumn, EColumnRole role) const { return COLUMN_CONTROLS[nColumn][role]; }

    // Routing of the column controls' notifications.
    void OnColumnCommand(int nColumn, EColumnRole role, int nNotifyCode);
    int OnColumnDeltaPos(int nColumn, EColumnRole role, int nDelta);

    // Connection panel and device panel.
    void OnRefreshPorts();
    void OnConnect();
    void Connect();
    void Disconnect();
    void OnExit();
    void OnSetDeviceNumber();
    void OnReadConfiguration();

    // Output switch and current.
    void OnOutputSwitch(int nColumn, bool bOn);
    void OnCurrentSpin(int nColumn, int nDelta);
    void OnCurrentChange(int nColumn);
    void OnSendCurrent(int nColumn);
    // Maximum current.
    void OnMaxAuto(int nColumn);
    void OnMaxManual(int nColumn);
    void OnMaxSpin(int nColumn, int nDelta);
    void OnMaxUnlock(int nColumn);
    void OnMaxConfirm(int nColumn);
    // Trigger rules and timing.
    void TriggerOnRule(int nColumn);
    void TriggerOffRule(int nColumn);
    void InternalRule(int nColumn);
    void ExternalRule(int nColumn);
    void LevelRule(int nColumn);
    void EdgeRule(int nColumn);
    void PolarityRule(int nColumn, EColumnRole clicked);
    void OnTriggerUnlock(int nColumn);
    void OnTriggerConfirm(int nColumn);
    void OnTimingSpin(int nColumn, EColumnRole spin, int nDelta);
    void OnUnitRadio(int nColumn, EColumnRole clicked);
    // Brightness boost.
    void BoostOnRule(int nColumn);
    void BoostOffRule(int nColumn);
    void OnBoostSpin(int nColumn, int nDelta);
    void OnBoostUnlock(int nColumn);
    void OnBoostConfirm(int nColumn);

    // Painting and mouse.
    void ApplyCurrentOnClick(int x, int y);

    // Shutdown steps that must have run before the object goes away: workers stopped, port
    // closed, buffers freed. Safe to run more than once.
    void Shutdown();

    // IReplyActions: run on the parser thread, each carried out on the window thread.
    void ResetTable() override;
    void ApplyReport(const uint8_t* pPayload, int nLength) override;
    void Accepted() override;
    void Refused(int nChannel) override;
    // IReportEffects: on the window thread, inside ApplyReport.
    void ShowChannelFault(int nChannel) override;
    // CommitPage and RefreshPage serve IReportEffects as they are.

    // The eighteen bound members in the exchange order.
    struct SBoundValue {
        int nId;
        int32_t COrvexDlg::*pMember;
    };
    static constexpr size_t BOUND_VALUE_COUNT = 18;
    static const SBoundValue BOUND_VALUES[BOUND_VALUE_COUNT];

    void ShowMessage(const std::string& strText) { m_host.MessageBox(strText); }
    void SetChecks(int nColumn, EColumnRole checked, EColumnRole unchecked);
    void EnableRoles(int nColumn, std::initializer_list<EColumnRole> roles, bool bEnable);

    IDialogHost& m_host;
    CPortLister m_listPorts;

    // Members in the order the window's design gives them.
    std::unique_ptr<CCommCOM> m_pCommOwned;
    CCommCOM& m_Comm;
    std::unique_ptr<uint8_t[]> m_pChunk;
    std::unique_ptr<CReceiveRing> m_pRing;  // holds m_pRing's bytes and both indices
    std::thread m_hReaderThread;
    std::thread m_hParserThread;
    std::atomic<bool> m_bStopWorkers{false};
    std::atomic<int> m_nRunningWorkers{0};
    int32_t m_nPage = -1;
    CPendingCommand m_Pending;  // m_nPendChannel, m_nPendParam, m_nIdleCount under one lock
    int32_t m_nLastCurrentLeft = 0;
    int32_t m_nLastCurrentRight = 0;
    CChannelTable m_Channels{};
    // Per column: the boost radios show "off" because the level rule switched them, not because
    // the operator or the controller chose it. No frame carried that "off", so a commit keeps the
    // record's boost state.
    bool m_bBoostOffByLevel[COLUMN_COUNT] = {};

    // The eighteen value members bound to edits and labels.
    int32_t m_nDeviceNumber = 0;
    int32_t m_nAddress = 0;
    int32_t m_nCurrentLeft = 0;
    int32_t m_nMaxCurrentLeft = 0;
    int32_t m_nFrequencyLeft = 0;
    int32_t m_nDelayLeft = 0;
    int32_t m_nDurationLeft = 0;
    int32_t m_nBoostPercentLeft = 0;
    int32_t m_nCurrentRight = 0;
    int32_t m_nMaxCurrentRight = 0;
    int32_t m_nFrequencyRight = 0;
    int32_t m_nDelayRight = 0;
    int32_t m_nDurationRight = 0;
    int32_t m_nBoostPercentRight = 0;
    int32_t m_nScaleMinLeft = 0;
    int32_t m_nScaleMaxLeft = 0;
    int32_t m_nScaleMinRight = 0;
    int32_t m_nScaleMaxRight = 0;
};
