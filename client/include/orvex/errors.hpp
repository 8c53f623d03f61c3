#pragma once
// The kinds of failure a client of the controller can meet, one table for every layer: the C++
// API throws orvex::Error carrying its kind, the C interface returns the kind's ORVEX_E_* code,
// orvexctl ends with the kind's exit status.

#include <stdexcept>
#include <string>
#include <vector>

namespace orvex {

enum class ErrorKind {
    invalid_argument,   // a value outside its field on the wire, a bad channel or device number,
                        // a malformed JSON document; nothing was sent
    closed,             // the controller object is not open
    port_open_failed,   // the port cannot be opened
    port_lost,          // the port went away (adapter pulled out) or a write failed
    timeout,            // no whole answer within the timeout after sending, or the frame could
                        // not be written within it
    malformed,          // bytes came, but no answer of the kind the command expects
    refused,            // the controller answered 0x84 (channel())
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

// An apply that failed part way: the controller has taken some of the document. kind() and
// channel() are those of the failed command.
class ApplyError : public Error {
public:
    ApplyError(const Error& cause, std::vector<int> applied_channels, std::string failed_step);
    // The channels whose every step the controller accepted, in the order sent.
    std::vector<int> applied_channels() const { return m_applied; }
    // The step that failed ("channel 3 output"); the steps of that channel before it (maximum
    // current, current, output, trigger, boost, in this order) were accepted.
    std::string failed_step() const { return m_strStep; }

private:
    std::vector<int> m_applied;
    std::string m_strStep;
};

} // namespace orvex
