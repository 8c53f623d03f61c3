#pragma once
// Recognises the controller's answers byte by byte. Whether a byte belongs to a report frame or
// is a single-byte answer is decided afresh for every byte by the pending command. The parser
// itself touches nothing of the window: it reports what it recognised through IReplyActions,
// whose implementation carries each action out on the window thread and returns when done.

#include "protocol/echo_match.h"
#include "protocol/pending_command.h"

#include <cstdint>

constexpr int IDLE_LIMIT = 100;          // the wait ends on the 101st consecutive empty poll
constexpr int FRAME_BUFFER_SIZE = 1024;  // longest report the parser collects
constexpr int END_SEARCH_STEP = 256;     // a report's length byte carries only the low 8 bits
// Where a line is not known to echo, bytes that may be the head of an echo wait this many whole
// poll intervals for the rest: a wire delivers an echo at once, and only the first exchange of a
// connection waits (its answer tells whether the line echoes).
constexpr int ECHO_HOLD_POLLS = 5;

enum class EParserState { WaitHead, WaitLength, Collect };

class IReplyActions {
public:
    virtual ~IReplyActions() = default;
    virtual void ResetTable() = 0;                                  // all sixteen records to defaults
    virtual void ApplyReport(const uint8_t* pPayload, int nLength) = 0;
    virtual void Accepted() = 0;                                    // take the page in, show it again
    virtual void Refused(int nChannel) = 0;                         // the refusal message, until closed
};

// Whether the pending command is cleared: only when it is still the command whose answer was
// examined. The window may send between the parser's look at the record and its clear (the
// parser waits on the window meanwhile); wiping that newer command would make its own answer be
// read as the start of a report. Every documented case is unchanged: with no newer send the
// clear happens exactly as before.
class CReplyParser {
public:
    // Back to WaitHead with an empty buffer (also what every new thread starts from).
    void Reset();

    // One byte taken from the ring: resets the idle count and acts on the byte.
    void OnByte(uint8_t by, CPendingCommand& pending, IReplyActions& actions);
    // The ring was empty on this pass. Bytes held as a possible echo that the silence shows to be
    // the answer's are acted on.
    void OnEmptyPoll(CPendingCommand& pending, IReplyActions& actions);
    // The silence test that ends every pass: past IDLE_LIMIT empty polls the frame collected so
    // far and the pending command are dropped.
    void CheckSilence(CPendingCommand& pending)
    {
        // After a byte the count was just set to 0; the next empty poll tests it again.
        if (m_bIdlePolled)
            ExpireAfterSilence(pending);
    }

    EParserState State() const { return m_state; }
    int Count() const { return m_nCount; }
    int Expected() const { return m_nExpected; }
    // The address byte of the report frame last handed to ApplyReport (valid until the next
    // frame begins).
    uint8_t ReportAddress() const { return m_frame[3]; }
    // Whether the frame last checked whole is byte for byte the one given (valid until the next
    // frame begins).
    bool LastFrameIs(const uint8_t* pFrame, int nLength) const;

private:
    const SPendingRecord& Examine(const CPendingCommand& pending);
    // The byte after the line's echo of the command sent, if it is one: false when the echo
    // holds it (or it ended the echo, or broke it off).
    bool PastEcho(uint8_t by, const SPendingRecord& seen, CPendingCommand& pending, IReplyActions& actions);
    void ReleaseHeld(CPendingCommand& pending, IReplyActions& actions);
    void AnswerTaken();
    void Answer(uint8_t by, const SPendingRecord& seen, CPendingCommand& pending, IReplyActions& actions);
    void AnswerByte(uint8_t by, const SPendingRecord& examined, CPendingCommand& pending, IReplyActions& actions);
    void FrameByte(uint8_t by, const SPendingRecord& examined, CPendingCommand& pending, IReplyActions& actions);
    bool EndChecks() const;
    void ExpireAfterSilence(CPendingCommand& pending);
    void DropFrame();

    EParserState m_state = EParserState::WaitHead;
    uint8_t m_frame[FRAME_BUFFER_SIZE] = {};
    int m_nCount = 0;
    int m_nExpected = 0;

    // The pending record as last read and the version it was read at: the byte loop takes the
    // lock only when the record changed.
    SPendingRecord m_seen;
    uint32_t m_nSeenVersion = 0;
    bool m_bSeen = false;
    // Whether this parser has polled an empty ring since its last byte; until it has, the silence
    // test has nothing to look at.
    bool m_bIdlePolled = true;

    // The echo of the command last sent, looked for where the record carries the frame. A line
    // seen to echo once is expected to echo whole from then on; bytes that may be the answer's
    // head are held until the next byte decides, or until a whole poll interval has passed
    // without one.
    CEchoMatch m_echo;
    uint32_t m_nEchoSendId = 0;
    bool m_bEchoes = false;
    bool m_bNoEcho = false;      // an answer came clean with no echo before it: look for none
    bool m_bNoEchoSign = false;  // this command's answer began with no echo before it
    int m_nHeldPolls = 0;
    int m_nLastFrameLength = 0;
};
