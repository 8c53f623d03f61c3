#include "client/client_session.h"

#include "protocol/commands.h"
#include "protocol/pending_command.h"
#include "protocol/reply_parser.h"
#include "protocol/report_decoder.h"
#include "transport/comm_com.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// One byte on the controller's line (19200 baud, 8N1: ten bits), and the longest gathering pause.
constexpr std::chrono::microseconds BYTE_TIME{521};
constexpr std::chrono::microseconds GATHER_MOST{8000};
// The longest frame the parser takes, streaming in: a quiet wait allows for it beyond its own
// settle time and the caller's timeout before it gives the line up as never quiet.
constexpr std::chrono::microseconds LONGEST_FRAME_TIME = BYTE_TIME * FRAME_BUFFER_SIZE;

// Collects what the parser recognises into an answer; the page effects of the panel have no
// meaning here.
class CAnswerCollector : public IReplyActions, private IReportEffects {
public:
    explicit CAnswerCollector(SAnswer& answer) : m_answer(answer) {}

    bool Done() const { return m_bDone; }
    // A report that was not this command's: wait on as if it had not come.
    void Forget()
    {
        m_answer.kind = EAnswer::NoAnswer;
        ::ResetTable(m_answer.table);
        m_answer.nAddress = 0;
        m_answer.channelFault = {};
        m_bDone = false;
    }

    void ResetTable() override { ::ResetTable(m_answer.table); }
    void ApplyReport(const uint8_t* pPayload, int nLength) override
    {
        m_answer.kind = EAnswer::Report;
        ::ApplyReport(pPayload, nLength, m_answer.table, m_answer.nAddress, *this);
        m_bDone = true;
    }
    void Accepted() override
    {
        m_answer.kind = EAnswer::Accepted;
        m_bDone = true;
    }
    void Refused(int nChannel) override
    {
        m_answer.kind = EAnswer::Refused;
        m_answer.nChannel = nChannel;
        m_bDone = true;
    }

private:
    void CommitPage() override {}
    void ShowChannelFault(int nChannel) override
    {
        // The controller tells of a fault on the entry's channel; the rest of the report stands.
        if (IsChannelNumber(nChannel))
            m_answer.channelFault[static_cast<size_t>(nChannel - 1)] = true;
    }
    void RefreshPage() override {}

    SAnswer& m_answer;
    bool m_bDone = false;
};

// Whole milliseconds still to wait, rounded up so that the wait never ends before the deadline.
uint32_t MillisecondsLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<uint32_t>(ms);
}

} // namespace

// Whatever an earlier answer left on the line (noise, a late reply) is not this command's.
// Returns false when the port went away.
bool CClientSession::DropStaleInput()
{
    uint8_t chunk[256];
    for (;;) {
        uint32_t dwGot = 0;
        const int nResult = m_port.Read(chunk, sizeof chunk, dwGot);
        if (nResult == COMM_LOST || nResult == COMM_NOT_OPEN)
            return false;
        if (dwGot == 0)
            return true;
        m_lastActivity = CClock::now();
    }
}

void CClientSession::Distrust(CClock::time_point lastActivity)
{
    m_bUntrusted = true;
    m_lastActivity = lastActivity;
}

// Waits until nothing has arrived for the settle time, discarding what comes meanwhile. Gives up
// (Unsettled) when the line keeps talking well past any late answer.
EAnswer CClientSession::Settle(uint32_t dwTimeoutMs)
{
    const std::chrono::milliseconds settle(m_dwSettleMs);
    const CClock::time_point giveUp =
        CClock::now() + settle + std::chrono::milliseconds(dwTimeoutMs) + LONGEST_FRAME_TIME;
    for (;;) {
        if (!DropStaleInput())
            return EAnswer::Lost;
        const CClock::time_point quietUntil = m_lastActivity + settle;
        const CClock::time_point now = CClock::now();
        if (now >= quietUntil)
            break;
        if (now >= giveUp)
            return EAnswer::Unsettled;
        const int nWait = m_port.WaitForInput(MillisecondsLeft(std::min(quietUntil, giveUp)));
        if (nWait == COMM_LOST || nWait == COMM_NOT_OPEN)
            return EAnswer::Lost;
    }
    m_bUntrusted = false;
    return EAnswer::Accepted;
}

void CClientSession::Exchange(const SCommandFrame& frame, uint32_t dwTimeoutMs, SAnswer& answer, EExchangeMode mode)
{
    answer = SAnswer{};
    ResetTable(answer.table);
    if (m_bUntrusted && mode == EExchangeMode::Settled) {
        const EAnswer settled = Settle(dwTimeoutMs);
        if (settled != EAnswer::Accepted) {
            answer.kind = settled;
            return;
        }
    } else if (!DropStaleInput()) {
        answer.kind = EAnswer::Lost;
        return;
    }

    CPendingCommand pending;
    pending.NoteSentCommand(frame.by);
    CReplyParser parser;
    parser.Reset();
    CAnswerCollector collector(answer);

    if (m_trace)
        m_trace("TX", std::vector<uint8_t>(frame.by, frame.by + frame.nLength));
    uint32_t dwWritten = 0;
    m_port.m_dwWriteBudget = dwTimeoutMs;
    const int nWrite = m_port.Write(frame.by, static_cast<uint32_t>(frame.nLength), dwWritten);
    if (nWrite != COMM_OK) {
        // What part of the frame went out may still draw an answer, or noise; a port that is
        // still there is not lost for a write that could not finish.
        answer.kind = nWrite == COMM_LOST || nWrite == COMM_NOT_OPEN ? EAnswer::Lost : EAnswer::Unsent;
        Distrust(CClock::now());
        return;
    }

    const bool bReport = ExpectsReport(frame.by[4]);
    const CClock::time_point sent = CClock::now();
    const CClock::time_point deadline = sent + std::chrono::milliseconds(dwTimeoutMs);
    CClock::time_point lastByte = sent;
    bool bLost = false;
    int nOtherDevice = -1;
    for (;;) {
        uint8_t chunk[256];
        uint32_t dwGot = 0;
        const int nRead = m_port.Read(chunk, sizeof chunk, dwGot);
        if (nRead == COMM_LOST || nRead == COMM_NOT_OPEN) {
            bLost = true;
            break;
        }
        if (dwGot > 0)
            lastByte = CClock::now();
        for (uint32_t i = 0; i < dwGot && !collector.Done(); ++i) {
            const uint8_t by = chunk[i];
            answer.received.push_back(by);
            // The panel lets a refused report command time out; a program is told at once.
            if (bReport && by == ANSWER_REFUSED && parser.State() == EParserState::WaitHead) {
                collector.Refused(frame.by[5]);
                break;
            }
            parser.OnByte(by, pending, collector);
            if (collector.Done() && answer.kind == EAnswer::Report && parser.ReportAddress() != frame.by[3] &&
                mode == EExchangeMode::Scan) {
                // Another device's late report, whole and self-identifying: not this one's answer.
                nOtherDevice = parser.ReportAddress();
                collector.Forget();
            }
            // A byte that was no answer cleared the command; keep waiting for the real one.
            if (!collector.Done() && pending.PendingParam() == 0)
                pending.NoteSentCommand(frame.by);
        }
        if (collector.Done() || MillisecondsLeft(deadline) == 0)
            break;
        // A report streams in a byte at a time; waking for each would cost more CPU than the
        // whole exchange may. While the frame cannot end yet, the bytes are let gather for a
        // few byte times (never past the earliest place the frame could end).
        if (dwGot > 0 && parser.State() == EParserState::Collect) {
            const int nAhead = parser.Expected() - parser.Count() - 1;
            if (nAhead > 0)
                std::this_thread::sleep_for(std::min(GATHER_MOST, BYTE_TIME * nAhead));
        }
        const uint32_t dwLeft = MillisecondsLeft(deadline);
        if (dwLeft == 0)
            break;
        const int nWait = m_port.WaitForInput(dwLeft);
        if (nWait == COMM_LOST || nWait == COMM_NOT_OPEN) {
            bLost = true;
            break;
        }
    }
    if (!collector.Done())
        answer.kind = bLost ? EAnswer::Lost : answer.received.empty() ? EAnswer::NoAnswer : EAnswer::Malformed;
    if (answer.kind == EAnswer::Malformed && nOtherDevice >= 0) {
        answer.kind = EAnswer::OtherDevice;
        answer.nReportAddress = nOtherDevice;
    }
    if (answer.kind == EAnswer::Report) {
        answer.nReportAddress = parser.ReportAddress();
        // Single-byte answers carry no identity; a report does, and one for another device
        // (a late answer to an earlier command) is not this command's.
        if (answer.nReportAddress != frame.by[3])
            answer.kind = EAnswer::OtherDevice;
    }
    switch (answer.kind) {
    case EAnswer::Accepted:
    case EAnswer::Refused:
    case EAnswer::Report:
        m_lastActivity = lastByte;
        break;
    default:
        // A late answer may still be on its way, or the rest of this one.
        Distrust(lastByte);
        break;
    }
    if (m_trace && !answer.received.empty())
        m_trace("RX", answer.received);
}
