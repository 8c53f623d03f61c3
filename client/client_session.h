#pragma once
// One command and its answer on an open line, recognised by the protocol's reply parser exactly
// as the panel recognises it, with what a program needs on top: a wait on the line itself that
// ends when the answer is complete or the caller's timeout has passed, stale bytes dropped before
// each command, and line noise skipped while waiting.

#include "model/channel_settings.h"
#include "protocol/frame.h"

#include <cstdint>
#include <functional>
#include <vector>

class CCommCOM;

enum class EAnswer {
    Accepted,   // 0x64
    Refused,    // 0x84, or a fault entry in a report
    Report,     // a report frame that checked
    NoAnswer,   // nothing within the timeout
    Malformed,  // bytes came, but no answer of the kind expected within the timeout
    Lost,       // the port went away, or the frame could not be written
};

struct SAnswer {
    EAnswer kind = EAnswer::NoAnswer;
    int nChannel = 0;            // Refused: the channel of the command or of the fault entry
    CChannelTable table{};       // Report: defaults, changed by what the report holds
    int32_t nAddress = 0;        // Report: the device number entry, 0 when there was none
    std::vector<uint8_t> received;
};

class CClientSession {
public:
    // Called with "TX" or "RX" and the bytes, for tracing.
    using CTrace = std::function<void(const char* pszDirection, const std::vector<uint8_t>& bytes)>;

    explicit CClientSession(CCommCOM& port) : m_port(port) {}

    void SetTimeout(uint32_t dwTimeoutMs) { m_dwTimeoutMs = dwTimeoutMs; }
    uint32_t Timeout() const { return m_dwTimeoutMs; }
    void SetTrace(CTrace trace) { m_trace = std::move(trace); }

    // Sends the frame and waits for its answer, at most the timeout after the frame went out.
    void Exchange(const SCommandFrame& frame, SAnswer& answer);

private:
    bool DropStaleInput();

    CCommCOM& m_port;
    uint32_t m_dwTimeoutMs = 2000;
    CTrace m_trace;
};
