#pragma once
// The kinds of failure a client of the controller can meet, one table for every layer: the C++
// API throws orvex::Error carrying its kind, the C interface returns the kind's ORVEX_E_* code,
// orvexctl ends with the kind's exit status.

#include <stdexcept>
#include <string>

namespace orvex {

enum class ErrorKind {
    invalid_argument,   // a value outside its field on the wire, a bad channel or device number,
                        // a malformed JSON document; nothing was sent
    closed,             // the controller object is not open
    port_open_failed,   // the port cannot be opened
    port_lost,          // the port went away (adapter pulled out) or a write failed
    timeout,            // no answer within the timeout
    malformed,          // bytes came, but no answer of the kind the command expects
    refused,            // the controller answered 0x84 or reported a fault entry (channel())
    buffer_too_small,   // C interface only: the caller's buffer cannot take the result
    system,             // the operating system failed otherwise (listing the ports)
};

// A short stable name ("timeout", "port_lost", ...).
const char* to_string(ErrorKind kind) noexcept;

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message, int channel = 0)
        : std::runtime_error(message), m_kind(kind), m_channel(channel)
    {
    }
    ErrorKind kind() const noexcept { return m_kind; }
    // refused: the channel byte of the refused command or of the fault entry; otherwise 0.
    int channel() const noexcept { return m_channel; }

private:
    ErrorKind m_kind;
    int m_channel;
};

} // namespace orvex
