#include "protocol/reply_parser.h"

#include <algorithm>

#include "protocol/commands.h"
#include "protocol/crc16.h"
#include "protocol/frame.h"

void CReplyParser::Reset()
{
    DropFrame();
    m_bSeen = false;
    m_bIdlePolled = true;
    m_echo = CEchoMatch{};
    m_nEchoSendId = 0;
    m_bEchoes = false;
    m_bNoEcho = false;
    m_bNoEchoSign = false;
    m_nHeldPolls = 0;
    m_nLastFrameLength = 0;
}

void CReplyParser::DropFrame()
{
    m_state = EParserState::WaitHead;
    m_nCount = 0;
    m_nExpected = 0;
}

const SPendingRecord& CReplyParser::Examine(const CPendingCommand& pending)
{
    if (!m_bSeen || pending.Version() != m_nSeenVersion) {
        m_seen = pending.Snapshot(m_nSeenVersion);
        m_bSeen = true;
    }
    return m_seen;
}

void CReplyParser::OnByte(uint8_t by, CPendingCommand& pending, IReplyActions& actions)
{
    // Every byte, not only the first after an empty poll: the window may put back an older count
    // at any moment (a failed write restores the record it replaced).
    pending.ResetIdle();
    m_bIdlePolled = false;
    const SPendingRecord& seen = Examine(pending);
    if (seen.m_nSentLength > 0 && !PastEcho(by, seen, pending, actions))
        return;
    // Afresh: held bytes handed on before this one may have answered the command.
    Answer(by, Examine(pending), pending, actions);
}

bool CReplyParser::PastEcho(uint8_t by, const SPendingRecord& seen, CPendingCommand& pending, IReplyActions& actions)
{
    if (seen.m_nSendId != m_nEchoSendId) {
        m_nEchoSendId = seen.m_nSendId;
        m_echo.Begin(seen.m_sent.data(), seen.m_nPendParam != 0 && !m_bNoEcho ? seen.m_nSentLength : 0, m_bEchoes,
                     ExpectsReport(seen.m_nPendParam));
        m_bNoEchoSign = false;
    }
    if (m_echo.Done())
        return true;
    m_nHeldPolls = 0;
    switch (m_echo.OnByte(by)) {
    case EEchoStep::Answer:
        // The answer's first byte came with no echo before it.
        m_bNoEchoSign = !m_bEchoes;
        return true;
    case EEchoStep::Echo:
        return false;
    case EEchoStep::Complete:
        m_bEchoes = true;
        return false;
    case EEchoStep::Release:
        m_bNoEchoSign = true;
        ReleaseHeld(pending, actions);
        return true;
    case EEchoStep::Differs:
        break;
    }
    // Another device talking, or noise: nothing that follows is this command's answer.
    pending.ClearIfStill(seen);
    DropFrame();
    return false;
}

void CReplyParser::Answer(uint8_t by, const SPendingRecord& seen, CPendingCommand& pending, IReplyActions& actions)
{
    if (seen.m_nPendParam != 0 && !ExpectsReport(seen.m_nPendParam)) {
        AnswerByte(by, SPendingRecord(seen), pending, actions);
        return;
    }
    // The body of a report: nothing to decide until its next candidate end.
    if (m_state == EParserState::Collect && m_nCount + 1 < m_nExpected) {
        m_frame[m_nCount++] = by;
        return;
    }
    // A copy: the actions below run while the window may change the record.
    FrameByte(by, SPendingRecord(seen), pending, actions);
}

void CReplyParser::AnswerByte(uint8_t by, const SPendingRecord& examined, CPendingCommand& pending,
                              IReplyActions& actions)
{
    if (by == ANSWER_ACCEPTED || by == ANSWER_REFUSED)
        AnswerTaken();
    if (by == ANSWER_ACCEPTED)
        actions.Accepted();
    else if (by == ANSWER_REFUSED)
        actions.Refused(examined.m_nPendChannel);
    pending.ClearIfStill(examined);
    DropFrame();
}

void CReplyParser::FrameByte(uint8_t by, const SPendingRecord& examined, CPendingCommand& pending,
                             IReplyActions& actions)
{
    switch (m_state) {
    case EParserState::WaitHead:
        if (by == FRAME_HEAD) {
            m_frame[0] = by;
            m_nCount = 1;
            m_state = EParserState::WaitLength;
        }
        return;
    case EParserState::WaitLength:
        if (by == 0) {
            DropFrame();
            return;
        }
        m_frame[1] = by;
        m_nCount = 2;
        m_nExpected = by + 5;
        m_state = EParserState::Collect;
        return;
    case EParserState::Collect:
        break;
    }

    // In Collect the count stays below expected, and expected never exceeds the buffer.
    m_frame[m_nCount++] = by;
    if (m_nCount < m_nExpected)
        return;
    if (EndChecks()) {
        m_nLastFrameLength = m_nExpected;
        // The command's own frame, whole, is its echo however it came (held apart by a pause
        // longer than the hold, say), never its report.
        if (m_nExpected == examined.m_nSentLength &&
            std::equal(m_frame, m_frame + m_nExpected, examined.m_sent.begin())) {
            m_bEchoes = true;
            DropFrame();
            return;
        }
        AnswerTaken();
        if (examined.m_nPendParam == PARAM_READ_CONFIG)
            actions.ResetTable();
        // A length byte of 1 makes a frame too short for its function and address bytes; it
        // still checks, and is taken as a report without entries rather than a negative length.
        actions.ApplyReport(m_frame + 4, std::max(0, m_nExpected - FRAME_OVERHEAD));
        DropFrame();
        pending.ClearIfStill(examined);
        return;
    }
    // The length byte holds only the low eight bits of the length: try the next candidate end,
    // unless it lies beyond the buffer, where the frame could never be completed.
    m_nExpected += END_SEARCH_STEP;
    if (m_nExpected > FRAME_BUFFER_SIZE)
        DropFrame();
}

bool CReplyParser::EndChecks() const
{
    const int n = m_nExpected;
    if (m_frame[n - 1] != FRAME_TAIL)
        return false;
    const uint16_t received = static_cast<uint16_t>(m_frame[n - 3] | (m_frame[n - 2] << 8));
    return Crc16(m_frame + 1, n - 4) == received;
}

void CReplyParser::OnEmptyPoll(CPendingCommand& pending, IReplyActions& actions)
{
    pending.AddIdlePoll();
    m_bIdlePolled = true;
    // The first empty poll may come a moment after the held bytes; the second follows a whole
    // poll interval of silence, in which the rest of an echo would have come.
    if (m_echo.MayBeAnswer() && ++m_nHeldPolls > ECHO_HOLD_POLLS) {
        m_echo.Release();
        m_bNoEchoSign = true;
        if (Examine(pending).m_nSendId == m_nEchoSendId)
            ReleaseHeld(pending, actions);
    }
}

void CReplyParser::AnswerTaken()
{
    // A clean answer that came with no echo before it: the line does not echo.
    if (m_bNoEchoSign && !m_bEchoes)
        m_bNoEcho = true;
}

bool CReplyParser::LastFrameIs(const uint8_t* pFrame, int nLength) const
{
    return nLength == m_nLastFrameLength && std::equal(m_frame, m_frame + nLength, pFrame);
}

void CReplyParser::ReleaseHeld(CPendingCommand& pending, IReplyActions& actions)
{
    // Each byte against the record as it is then, as every byte is: one may answer the command.
    for (int n = 0; n < m_echo.HeldCount(); ++n)
        Answer(m_echo.Held()[n], SPendingRecord(Examine(pending)), pending, actions);
}

void CReplyParser::ExpireAfterSilence(CPendingCommand& pending)
{
    if (pending.ExpireIfIdleAbove(IDLE_LIMIT)) {
        DropFrame();
        m_bIdlePolled = false;
    }
}
