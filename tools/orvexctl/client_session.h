#pragma once
// One command and its answer on an open line, recognised by the protocol's reply parser exactly
// as the panel recognises it, with what a script needs on top: a wait bounded by a silence
// timeout, stale bytes dropped before each command, and line noise skipped while waiting.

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
    NoAnswer,   // silence for the whole timeout
    Malformed,  // bytes came, but never an answer of the kind expected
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
    // Called with "TX" or "RX" and the bytes, for --trace.
    using CTrace = std::function<void(const char* pszDirection, const std::vector<uint8_t>& bytes)>;

    CClientSession(CCommCOM& port, uint32_t dwTimeoutMs, CTrace trace = {});

    // Sends the frame and waits for its answer. Returns false only when the write failed.
    bool Exchange(const SCommandFrame& frame, SAnswer& answer);

private:
    void DropStaleInput();

    CCommCOM& m_port;
    uint32_t m_dwTimeoutMs;
    CTrace m_trace;
};
