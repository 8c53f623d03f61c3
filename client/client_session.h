#pragma once
// One command and its answer on an open line, recognised by the protocol's reply parser exactly
// as the panel recognises it, with what a program needs on top: a write bounded by the port (a
// port that does not take the frame is closed) and a wait on the line itself bounded by the
// caller's timeout; stale bytes dropped before each command; line
// noise skipped while waiting; and, since single-byte answers carry no identity, a line that
// had a failed exchange is trusted again only after it has been quiet for the settle time,
// counted from when the exchange stopped listening or from the last byte, whichever is later.
// An adapter's echo of the command is dropped before the answer is looked for (echo_match.h);
// an echo that differs from what was sent distrusts the line. An answer may come as soon as the
// controller likes: a controller on native USB answers sooner than the wire time.
// A freshly opened line may still carry the tail of another process's answer: the first
// exchange listens a moment before it sends, and settles first when bytes come; a first read
// whose answer came mixed with stray bytes or is implausible is sent once more after the line
// has settled (a read changes nothing; a setting is never sent twice).

#include "model/channel_settings.h"
#include "protocol/echo_match.h"
#include "protocol/frame.h"
#include "protocol/line_timing.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

class CCommCOM;

enum class EAnswer {
    Accepted,     // 0x64
    Refused,      // 0x84
    Report,       // a report frame that checked and names the device asked
    NoAnswer,     // nothing within the timeout
    Malformed,    // bytes came, but no answer of the kind expected within the timeout
    OtherDevice,  // a report that names another device (nReportAddress)
    Unsent,       // the port did not take the frame within its write bound; the port was closed
    Unsettled,    // the line never fell quiet before the command could go out; nothing was sent
    EchoDiffers,  // the line's echo of the command differs from what was sent
    Stray,        // on a line just opened, bytes that are no answer came before the answer
    Lost,         // the port went away
};

// What a wait for a quiet line came to.
enum class ESettle {
    Quiet,      // nothing arrived for the settle time
    Unsettled,  // the line kept talking well past any late answer
    Lost,       // the port went away
};

struct SAnswer {
    EAnswer kind = EAnswer::NoAnswer;
    int nChannel = 0;            // Refused: the channel of the command
    CChannelTable table{};       // Report: defaults, changed by what the report holds
    int32_t nAddress = 0;        // Report: the device number entry, 0 when there was none
    int nReportAddress = 0;      // Report, OtherDevice: the address byte of the report frame
    std::array<bool, CHANNEL_COUNT> channelFault{};  // Report: channels with a fault entry
    std::vector<uint8_t> received;
    // What a line just opened carried before the command went out (dropped), or, for a read sent
    // once more, what its first sending drew.
    std::vector<uint8_t> receivedFirst;
};

enum class EExchangeMode {
    Settled,  // waits for the settle time first when the line is not trusted
    // One of a run of configuration reads to different devices: their answers are reports that
    // name their device, so a late one is told apart and skipped, and the run need not wait for
    // the line to settle between reads (the run's first read does).
    Scan,
};

class CClientSession {
public:
    // Called with "TX" or "RX" and the bytes, for tracing.
    using CTrace = std::function<void(const char* pszDirection, const std::vector<uint8_t>& bytes)>;

    explicit CClientSession(CCommCOM& port) : m_port(port) {}

    void SetSettleTime(uint32_t dwSettleMs) { m_dwSettleMs = dwSettleMs; }
    uint32_t SettleTime() const { return m_dwSettleMs; }
    void SetTrace(CTrace trace) { m_trace = std::move(trace); }
    void SetEchoMode(EEchoMode mode) { m_echoMode = mode; }
    EEchoMode EchoMode() const { return m_echoMode; }
    // Whether this line has been seen to echo since it was opened (or is set to).
    bool Echoes() const { return m_echoMode == EEchoMode::On || (m_echoMode == EEchoMode::Auto && m_bEchoSeen); }
    // The line's byte and wire times; the owner sets them from the port's settings at each open.
    void SetLineTiming(const CLineTiming& timing) { m_timing = timing; }

    // A new port, or one opened again: what a previous owner left in flight is unknown.
    void Fresh()
    {
        m_bUntrusted = false;
        m_bFresh = true;
        m_bEchoSeen = false;
        m_bNoEchoSeen = false;
    }

    // Waits for the line to settle if it must, sends the frame (the write bounded by the
    // port's WriteBoundMs) and waits for its answer, at most the timeout from the end of sending. A non-zero
    // dwAnswerStartMs gives up early when no byte has come that long after sending (a device
    // that is not there, in a scan).
    void Exchange(const SCommandFrame& frame, uint32_t dwTimeoutMs, SAnswer& answer,
                  EExchangeMode mode = EExchangeMode::Settled, uint32_t dwAnswerStartMs = 0);

private:
    using CClock = std::chrono::steady_clock;

    // What one wait for an answer saw, beside what it recognised.
    struct SCollected {
        CClock::time_point lastByte{};
        bool bLost = false;
        int nOtherDevice = -1;  // Scan: a whole report of this device that was skipped
        bool bEchoDiffers = false;
        bool bStray = false;    // a line just opened: bytes that are no answer came before it
        bool bAnswerStart = false;  // the wait gave up when no answer had begun in time
    };

    void ExchangeOnce(const SCommandFrame& frame, uint32_t dwTimeoutMs, SAnswer& answer, EExchangeMode mode,
                      uint32_t dwAnswerStartMs, bool bFresh);
    bool DropStaleInput(bool& bDropped);
    ESettle Settle(uint32_t dwTimeoutMs);
    bool Send(const SCommandFrame& frame, SAnswer& answer);
    SCollected Collect(const SCommandFrame& frame, uint32_t dwTimeoutMs, EExchangeMode mode, uint32_t dwAnswerStartMs,
                       bool bFresh, SAnswer& answer);
    void Classify(const SCommandFrame& frame, const SCollected& collected, SAnswer& answer);
    void Distrust(CClock::time_point lastActivity);

    CCommCOM& m_port;
    uint32_t m_dwSettleMs = 2000;  // set by the owner
    bool m_bUntrusted = false;
    bool m_bFresh = true;                 // no exchange yet since the line was opened
    EEchoMode m_echoMode = EEchoMode::Auto;
    bool m_bEchoSeen = false;             // a whole echo came since the line was opened
    bool m_bNoEchoSeen = false;           // an answer came with no echo before it
    CLineTiming m_timing = CONTROLLER_LINE;
    std::vector<uint8_t>* m_pKeepDropped = nullptr;  // set while a fresh line's first exchange drops
    CClock::time_point m_lastActivity{};  // the last byte seen, or when listening stopped
    CClock::time_point m_writeStart{};    // when the last frame began to go out
    CTrace m_trace;
};
