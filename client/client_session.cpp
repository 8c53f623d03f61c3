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
bool CClientSession::DropStaleInput(bool& bDropped)
{
    uint8_t chunk[256];
    for (;;) {
        uint32_t dwGot = 0;
        const int nResult = m_port.Read(chunk, sizeof chunk, dwGot);
        if (nResult == COMM_LOST || nResult == COMM_NOT_OPEN)
            return false;
        if (dwGot == 0)
            return true;
        bDropped = true;
        m_lastActivity = CClock::now();
    }
}

void CClientSession::Distrust(CClock::time_point lastActivity)
{
    m_bUntrusted = true;
    m_lastActivity = lastActivity;
}

// Waits until nothing has arrived for the settle time, discarding what comes meanwhile. Gives up
// when the line keeps talking well past any late answer.
ESettle CClientSession::Settle(uint32_t dwTimeoutMs)
{
    const std::chrono::milliseconds settle(m_dwSettleMs);
    const CClock::time_point giveUp =
        CClock::now() + settle + std::chrono::milliseconds(dwTimeoutMs) + LONGEST_FRAME_TIME;
    for (;;) {
        bool bDropped = false;
        if (!DropStaleInput(bDropped))
            return ESettle::Lost;
        const CClock::time_point quietUntil = m_lastActivity + settle;
        const CClock::time_point now = CClock::now();
        if (now >= quietUntil)
            break;
        if (now >= giveUp)
            return ESettle::Unsettled;
        const int nWait = m_port.WaitForInput(MillisecondsLeft(std::min(quietUntil, giveUp)));
        if (nWait == COMM_LOST || nWait == COMM_NOT_OPEN)
            return ESettle::Lost;
    }
    m_bUntrusted = false;
    return ESettle::Quiet;
}

// The frame goes out, its write bounded by the timeout. False (answer.kind set) when it did not.
bool CClientSession::Send(const SCommandFrame& frame, uint32_t dwTimeoutMs, SAnswer& answer)
{
    if (m_trace)
        m_trace("TX", std::vector<uint8_t>(frame.by, frame.by + frame.nLength));
    uint32_t dwWritten = 0;
    m_port.m_dwWriteBudget = dwTimeoutMs;
    m_writeStart = CClock::now();
    const int nWrite = m_port.Write(frame.by, static_cast<uint32_t>(frame.nLength), dwWritten);
    if (nWrite == COMM_OK)
        return true;
    // What part of the frame went out may still draw an answer, or noise; a port that is still
    // there is not lost for a write that could not finish.
    answer.kind = nWrite == COMM_LOST || nWrite == COMM_NOT_OPEN ? EAnswer::Lost : EAnswer::Unsent;
    Distrust(CClock::now());
    return false;
}

// Feeds what arrives to the protocol's parser until it recognises an answer, the timeout passes
// or (dwAnswerStartMs) no byte has begun an answer in time.
CClientSession::SCollected CClientSession::Collect(const SCommandFrame& frame, uint32_t dwTimeoutMs,
                                                   EExchangeMode mode, uint32_t dwAnswerStartMs, bool bFresh,
                                                   SAnswer& answer)
{
    // The controller has the command whole no sooner than its wire time after the write began.
    const CClock::time_point earliest = m_writeStart + BYTE_TIME * frame.nLength;
    CPendingCommand pending;
    pending.NoteSentCommand(frame.by);
    CReplyParser parser;
    parser.Reset();
    CAnswerCollector collector(answer);

    const bool bReport = ExpectsReport(frame.FirstCode());
    const CClock::time_point sent = CClock::now();
    const CClock::time_point deadline = sent + std::chrono::milliseconds(dwTimeoutMs);
    const CClock::time_point startBy =
        dwAnswerStartMs != 0 ? std::min(deadline, sent + std::chrono::milliseconds(dwAnswerStartMs)) : deadline;
    SCollected collected;
    collected.lastByte = sent;
    for (;;) {
        uint8_t chunk[256];
        uint32_t dwGot = 0;
        const int nRead = m_port.Read(chunk, sizeof chunk, dwGot);
        if (nRead == COMM_LOST || nRead == COMM_NOT_OPEN) {
            collected.bLost = true;
            break;
        }
        if (dwGot > 0) {
            collected.lastByte = CClock::now();
            if (bFresh && answer.received.empty() && collected.lastByte < earliest) {
                // The rest of someone else's answer: what this command drew, if anything, is
                // mixed with it.
                collected.bEarly = true;
                answer.received.assign(chunk, chunk + dwGot);
                break;
            }
        }
        for (uint32_t i = 0; i < dwGot && !collector.Done(); ++i) {
            const uint8_t by = chunk[i];
            answer.received.push_back(by);
            // The panel lets a refused report command time out; a program is told at once.
            if (bReport && by == ANSWER_REFUSED && parser.State() == EParserState::WaitHead) {
                collector.Refused(frame.FirstChannel());
                break;
            }
            parser.OnByte(by, pending, collector);
            if (collector.Done() && answer.kind == EAnswer::Report && parser.ReportAddress() != frame.Address() &&
                mode == EExchangeMode::Scan) {
                // Another device's late report, whole and self-identifying: not this one's answer.
                collected.nOtherDevice = parser.ReportAddress();
                collector.Forget();
            }
            // A byte that was no answer cleared the command; keep waiting for the real one.
            if (!collector.Done() && pending.PendingParam() == 0)
                pending.NoteSentCommand(frame.by);
        }
        if (collector.Done())
            break;
        const CClock::time_point until = answer.received.empty() ? startBy : deadline;
        if (MillisecondsLeft(until) == 0)
            break;
        // A report streams in a byte at a time; waking for each would cost more CPU than the
        // whole exchange may. While the frame cannot end yet, the bytes are let gather for a
        // few byte times (never past the earliest place the frame could end).
        if (dwGot > 0 && parser.State() == EParserState::Collect) {
            const int nAhead = parser.Expected() - parser.Count() - 1;
            if (nAhead > 0)
                std::this_thread::sleep_for(std::min(GATHER_MOST, BYTE_TIME * nAhead));
        }
        const uint32_t dwLeft = MillisecondsLeft(until);
        if (dwLeft == 0)
            break;
        const int nWait = m_port.WaitForInput(dwLeft);
        if (nWait == COMM_LOST || nWait == COMM_NOT_OPEN) {
            collected.bLost = true;
            break;
        }
    }
    if (collected.bEarly)
        answer.kind = EAnswer::Stray;
    else if (!collector.Done())
        answer.kind = collected.bLost            ? EAnswer::Lost
                      : answer.received.empty() ? EAnswer::NoAnswer
                                                : EAnswer::Malformed;
    if (answer.kind == EAnswer::Report)
        answer.nReportAddress = parser.ReportAddress();
    return collected;
}

// What the answer was for this command, and whether the line can be trusted after it.
void CClientSession::Classify(const SCommandFrame& frame, const SCollected& collected, SAnswer& answer)
{
    if (answer.kind == EAnswer::Malformed && collected.nOtherDevice >= 0) {
        answer.kind = EAnswer::OtherDevice;
        answer.nReportAddress = collected.nOtherDevice;
    }
    // Single-byte answers carry no identity; a report does, and one for another device (a late
    // answer to an earlier command) is not this command's.
    if (answer.kind == EAnswer::Report && answer.nReportAddress != frame.Address())
        answer.kind = EAnswer::OtherDevice;
    switch (answer.kind) {
    case EAnswer::Accepted:
    case EAnswer::Refused:
    case EAnswer::Report:
        m_lastActivity = collected.lastByte;
        break;
    default:
        // A late answer may still be on its way, or the rest of this one: the quiet time starts
        // when listening stopped, or at the last byte when that came later.
        Distrust(std::max(CClock::now(), collected.lastByte));
        break;
    }
}

void CClientSession::ExchangeOnce(const SCommandFrame& frame, uint32_t dwTimeoutMs, SAnswer& answer,
                                  EExchangeMode mode, uint32_t dwAnswerStartMs, bool bFresh)
{
    answer = SAnswer{};
    ResetTable(answer.table);
    bool bDropped = false;
    if (!DropStaleInput(bDropped)) {
        answer.kind = EAnswer::Lost;
        return;
    }
    // A line just opened may carry the rest of an answer to another process: bytes already
    // waiting say that it talks, and it is settled before anything goes out; a tail that starts
    // while the command goes out shows as bytes that came too early. No time is spent listening
    // for one: a command is a whole process, and its wire time is what it should cost.
    if (bFresh && bDropped)
        Distrust(CClock::now());
    if (m_bUntrusted && mode == EExchangeMode::Settled) {
        switch (Settle(dwTimeoutMs)) {
        case ESettle::Quiet:
            break;
        case ESettle::Unsettled:
            answer.kind = EAnswer::Unsettled;
            return;
        case ESettle::Lost:
            answer.kind = EAnswer::Lost;
            return;
        }
    }
    if (!Send(frame, dwTimeoutMs, answer))
        return;
    const SCollected collected = Collect(frame, dwTimeoutMs, mode, dwAnswerStartMs, bFresh, answer);
    Classify(frame, collected, answer);
    if (m_trace && !answer.received.empty())
        m_trace("RX", answer.received);
}

void CClientSession::Exchange(const SCommandFrame& frame, uint32_t dwTimeoutMs, SAnswer& answer, EExchangeMode mode,
                              uint32_t dwAnswerStartMs)
{
    const bool bFresh = m_bFresh;
    m_bFresh = false;
    ExchangeOnce(frame, dwTimeoutMs, answer, mode, dwAnswerStartMs, bFresh);
    // The first answer on a fresh line may be the tail of another process's: a read that drew
    // stray bytes, more bytes than its answer holds and none of them an answer (a tail that
    // paused as the read went out ran into the report, whose head the parser took for a byte of
    // the tail's frame), another device's report or a refusal is sent once more after the line has
    // settled. A read changes nothing; a setting is never repeated.
    const bool bCrowded = answer.kind == EAnswer::Malformed &&
                          answer.received.size() > static_cast<size_t>(AnswerLength(frame.FirstCode()));
    const bool bImplausible = answer.kind == EAnswer::Stray || bCrowded || answer.kind == EAnswer::OtherDevice ||
                              answer.kind == EAnswer::Refused;
    if (bFresh && bImplausible && frame.FirstCode() == PARAM_READ_CONFIG && mode == EExchangeMode::Settled) {
        m_bUntrusted = true;
        std::vector<uint8_t> first = std::move(answer.received);
        ExchangeOnce(frame, dwTimeoutMs, answer, mode, dwAnswerStartMs, false);
        answer.receivedFirst = std::move(first);
    }
}
