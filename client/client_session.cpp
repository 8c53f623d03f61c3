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

// The longest pause for letting a report's bytes gather.
constexpr std::chrono::microseconds GATHER_MOST{8000};
// A frame head (or the first bytes of the frame) where the line is not known to echo: the rest of
// an echo would follow at once on a wire; this long past the command's own wire time (or past the
// last byte, when that came later) without it, the bytes are the answer's. An adapter that delivers in bursts can split an echo after
// its head for longer: such a line is set to echo (or is known to, after its first whole echo).
constexpr std::chrono::microseconds ECHO_HOLD{1000};
// What a freshly opened line listens before its first command: a tail of another process's
// answer still streaming shows within two byte times.
constexpr uint32_t FRESH_LISTEN_MS = 1;
// What a line just opened carried before its first command is kept this far, for the message.
constexpr size_t DROPPED_KEPT_MOST = 256;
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
        if (m_pKeepDropped != nullptr) {
            const size_t nRoom = DROPPED_KEPT_MOST - std::min(DROPPED_KEPT_MOST, m_pKeepDropped->size());
            m_pKeepDropped->insert(m_pKeepDropped->end(), chunk, chunk + std::min<size_t>(dwGot, nRoom));
        }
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
    // The longest frame the parser takes, streaming in, is allowed for beyond the settle time and
    // the caller's timeout before the line is given up as never quiet.
    const CClock::time_point giveUp = CClock::now() + settle + std::chrono::milliseconds(dwTimeoutMs) +
                                      std::chrono::ceil<std::chrono::microseconds>(m_timing.WireTime(FRAME_BUFFER_SIZE));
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

// The frame goes out, its write bounded by the port. False (answer.kind set) when it did not.
bool CClientSession::Send(const SCommandFrame& frame, SAnswer& answer)
{
    if (m_trace)
        m_trace("TX", std::vector<uint8_t>(frame.by, frame.by + frame.nLength));
    uint32_t dwWritten = 0;
    m_writeStart = CClock::now();
    const int nWrite = m_port.Write(frame.by, static_cast<uint32_t>(frame.nLength), dwWritten);
    if (nWrite == COMM_OK)
        return true;
    if (nWrite == COMM_LOST || nWrite == COMM_NOT_OPEN) {
        answer.kind = EAnswer::Lost;
        return false;
    }
    // A port that does not take a frame would hold the next one the same way; what part of this
    // one went out may still draw an answer, or noise, for whoever opens it next.
    m_port.Close();
    answer.kind = EAnswer::Unsent;
    Distrust(CClock::now());
    return false;
}

// Feeds what arrives to the protocol's parser, past the adapter's echo of the command, until it
// recognises an answer, the timeout passes, the echo breaks off, or (dwAnswerStartMs) no byte has
// begun an answer in time.
CClientSession::SCollected CClientSession::Collect(const SCommandFrame& frame, uint32_t dwTimeoutMs,
                                                   EExchangeMode mode, uint32_t dwAnswerStartMs, bool bFresh,
                                                   SAnswer& answer)
{
    CPendingCommand pending;
    pending.NoteSentCommand(frame.by);
    CReplyParser parser;
    parser.Reset();
    CAnswerCollector collector(answer);
    CEchoMatch echo;
    const bool bReport = ExpectsReport(frame.FirstCode());
    // Where the line has shown that it does not echo (an answer came with no copy of its command
    // before it), nothing is held for an echo again until the line is opened anew: an adapter
    // echoes every command or none.
    const bool bLookForEcho = m_echoMode == EEchoMode::On || (m_echoMode == EEchoMode::Auto && !m_bNoEchoSeen);
    echo.Begin(frame.by, bLookForEcho ? frame.nLength : 0, Echoes(), bReport);
    // On a wire the whole echo is in by the command's own wire time after the write began.
    const CClock::time_point echoedBy =
        m_writeStart + std::chrono::ceil<std::chrono::microseconds>(m_timing.WireTime(frame.nLength));
    CClock::time_point headUntil{};

    SCollected collected;
    collected.bAnswerStart = dwAnswerStartMs != 0;
    const auto feed = [&](uint8_t by) {
        // On a line just opened, a setting's answer is the first byte that is no echo: anything
        // else before it is the rest of another program's answer, and a 0x64 or 0x84 among it
        // would be taken for this command's.
        if (bFresh && !bReport && by != ANSWER_ACCEPTED && by != ANSWER_REFUSED) {
            collected.bStray = true;
            return;
        }
        // The panel lets a refused report command time out; a program is told at once.
        if (bReport && by == ANSWER_REFUSED && parser.State() == EParserState::WaitHead) {
            collector.Refused(frame.FirstChannel());
            return;
        }
        parser.OnByte(by, pending, collector);
        if (collector.Done() && answer.kind == EAnswer::Report && parser.LastFrameIs(frame.by, frame.nLength)) {
            // The command's own frame, whole: its echo (held apart by a pause longer than the
            // hold), never its report.
            m_bEchoSeen = true;
            collector.Forget();
            return;
        }
        if (collector.Done() && answer.kind == EAnswer::Report && parser.ReportAddress() != frame.Address() &&
            mode == EExchangeMode::Scan) {
            // Another device's late report, whole and self-identifying: not this one's answer.
            collected.nOtherDevice = parser.ReportAddress();
            collector.Forget();
        }
        // A byte that was no answer cleared the command; keep waiting for the real one.
        if (!collector.Done() && pending.PendingParam() == 0)
            pending.NoteSentCommand(frame.by);
    };

    CClock::time_point sent = CClock::now();
    const CClock::time_point deadline = sent + std::chrono::milliseconds(dwTimeoutMs);
    // A device that is there begins its answer within dwAnswerStartMs after the command (after its
    // echo, on a line that echoes).
    const auto answerStartBy = [&](CClock::time_point from) {
        return dwAnswerStartMs != 0 ? std::min(deadline, from + std::chrono::milliseconds(dwAnswerStartMs)) : deadline;
    };
    CClock::time_point startBy = answerStartBy(sent);
    size_t nAnswerBytes = 0;  // received beyond the echo
    bool bNoEcho = false;     // the answer began with the first byte that came
    collected.lastByte = sent;
    for (;;) {
        uint8_t chunk[256];
        uint32_t dwGot = 0;
        const int nRead = m_port.Read(chunk, sizeof chunk, dwGot);
        if (nRead == COMM_LOST || nRead == COMM_NOT_OPEN) {
            collected.bLost = true;
            break;
        }
        if (dwGot > 0)
            collected.lastByte = CClock::now();
        for (uint32_t i = 0; i < dwGot && !collector.Done() && !collected.bEchoDiffers && !collected.bStray; ++i) {
            const uint8_t by = chunk[i];
            answer.received.push_back(by);
            switch (echo.OnByte(by)) {
            case EEchoStep::Echo:
                if (echo.MayBeAnswer())
                    headUntil = std::max(collected.lastByte, echoedBy) + ECHO_HOLD;
                break;
            case EEchoStep::Complete:
                m_bEchoSeen = true;
                startBy = answerStartBy(collected.lastByte);
                break;
            case EEchoStep::Differs:
                collected.bEchoDiffers = true;
                break;
            case EEchoStep::Release:
                bNoEcho = true;
                nAnswerBytes += static_cast<size_t>(echo.HeldCount()) + 1;
                for (int n = 0; n < echo.HeldCount() && !collector.Done() && !collected.bStray; ++n)
                    feed(echo.Held()[n]);
                if (!collector.Done() && !collected.bStray)
                    feed(by);
                break;
            case EEchoStep::Answer:
                if (nAnswerBytes == 0 && !Echoes())
                    bNoEcho = true;
                ++nAnswerBytes;
                feed(by);
                break;
            }
        }
        if (echo.MayBeAnswer() && CClock::now() >= headUntil) {
            // Nothing came to make the bytes held an echo: they are the answer's, and the line does
            // not echo.
            echo.Release();
            bNoEcho = true;
            nAnswerBytes += static_cast<size_t>(echo.HeldCount());
            for (int n = 0; n < echo.HeldCount() && !collector.Done() && !collected.bStray; ++n)
                feed(echo.Held()[n]);
        }
        if (collector.Done() || collected.bEchoDiffers || collected.bStray)
            break;
        const CClock::time_point until = nAnswerBytes == 0 && !echo.Partial() ? startBy : deadline;
        if (MillisecondsLeft(until) == 0)
            break;
        // A report streams in a byte at a time; waking for each would cost more CPU than the
        // whole exchange may. While the frame cannot end yet, the bytes are let gather for a
        // few byte times (never past the earliest place the frame could end).
        if (dwGot > 0 && parser.State() == EParserState::Collect) {
            const int nAhead = parser.Expected() - parser.Count() - 1;
            if (nAhead > 0)
                std::this_thread::sleep_for(
                    std::min<std::chrono::nanoseconds>(GATHER_MOST, m_timing.WireTime(nAhead)));
        }
        const uint32_t dwLeft = MillisecondsLeft(echo.MayBeAnswer() ? std::min(until, headUntil) : until);
        if (dwLeft == 0 && !echo.MayBeAnswer())
            break;
        const int nWait = m_port.WaitForInput(dwLeft);
        if (nWait == COMM_LOST || nWait == COMM_NOT_OPEN) {
            collected.bLost = true;
            break;
        }
    }
    if (collected.bStray)
        answer.kind = EAnswer::Stray;
    else if (collected.bEchoDiffers || (!collector.Done() && echo.BrokeOff()))
        answer.kind = EAnswer::EchoDiffers;
    else if (!collector.Done())
        answer.kind = collected.bLost            ? EAnswer::Lost
                      : answer.received.empty() ? EAnswer::NoAnswer
                      : nAnswerBytes == 0 && echo.Whole() ? EAnswer::NoAnswer
                                                : EAnswer::Malformed;
    if (answer.kind == EAnswer::Report)
        answer.nReportAddress = parser.ReportAddress();
    // Only a clean answer shows that the line does not echo.
    if (bNoEcho && collector.Done() && !collected.bStray)
        m_bNoEchoSeen = true;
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
    // A device that is there begins its answer within the answer-start time: a silence that long
    // leaves nothing on its way.
    const bool bSilentStart = answer.kind == EAnswer::NoAnswer && collected.bAnswerStart && answer.received.empty();
    switch (bSilentStart ? EAnswer::Accepted : answer.kind) {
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
    // On a line just opened, what is dropped before the command goes out is kept: when the
    // command then fails, it may say why (a device server's Telnet negotiation on a raw line).
    std::vector<uint8_t> dropped;
    struct SKeep {
        std::vector<uint8_t>*& pKeep;
        ~SKeep() { pKeep = nullptr; }
    } keep{m_pKeepDropped};
    m_pKeepDropped = bFresh ? &dropped : nullptr;
    bool bDropped = false;
    if (!DropStaleInput(bDropped)) {
        answer.kind = EAnswer::Lost;
        return;
    }
    // A line just opened may carry the rest of an answer to another process: bytes already
    // waiting, or coming within a moment's listen, say that it talks, and it is settled before
    // anything goes out. The listen is short, since a command is a whole process: a tail still
    // streaming on a wire shows within two byte times.
    if (bFresh && !bDropped) {
        const int nWait = m_port.WaitForInput(FRESH_LISTEN_MS);
        if (nWait == COMM_LOST || nWait == COMM_NOT_OPEN || !DropStaleInput(bDropped)) {
            answer.kind = EAnswer::Lost;
            return;
        }
    }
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
    m_pKeepDropped = nullptr;
    if (!dropped.empty()) {
        if (m_trace)
            m_trace("RX", dropped);
        answer.receivedFirst = dropped;
    }
    if (!Send(frame, answer))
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
    // more bytes than its answer holds and none of them an answer (a tail that
    // paused as the read went out ran into the report, whose head the parser took for a byte of
    // the tail's frame), another device's report or a refusal is sent once more after the line has
    // settled. A read changes nothing; a setting is never repeated.
    const bool bCrowded = answer.kind == EAnswer::Malformed &&
                          answer.received.size() > static_cast<size_t>(AnswerLength(frame.FirstCode()));
    const bool bImplausible = answer.kind == EAnswer::Stray || bCrowded || answer.kind == EAnswer::OtherDevice || answer.kind == EAnswer::Refused;
    if (bFresh && bImplausible && frame.FirstCode() == PARAM_READ_CONFIG && mode == EExchangeMode::Settled) {
        m_bUntrusted = true;
        std::vector<uint8_t> first = answer.receivedFirst.empty() ? std::move(answer.received)
                                                                   : std::move(answer.receivedFirst);
        ExchangeOnce(frame, dwTimeoutMs, answer, mode, dwAnswerStartMs, false);
        answer.receivedFirst = std::move(first);
    }
}
