#pragma once
// orvexctl's exit statuses, one per kind of outcome, so that scripts can tell them apart. Failures
// of the library end with the status of their kind. A command the port does not take within its
// wire time and a margin (a line that does not drain: flow control, a stalled device server) is
// the library's timeout, so 4: the device is still there (the library closes the port), and the
// command may or may not have reached the controller. A write the system refuses means the port
// is gone: 2.

#include "client/error_table.h"
#include "orvex/errors.hpp"

#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string>

enum EExitStatus : int {
    EXIT_DONE = 0,
    EXIT_USAGE = 1,        // bad arguments or file; nothing was sent
    EXIT_PORT = 2,         // the port cannot be opened, or was lost (a write the system refused)
    EXIT_REFUSED = 3,      // the controller answered 0x84
    EXIT_NO_ANSWER = 4,    // no whole answer within the timeout, or the command not taken by the port
    EXIT_MALFORMED = 5,    // bytes came, but no answer the command expects
    EXIT_LAMP_FAULT = 6,   // watch --until-fault: a lamp went open or short
    EXIT_DIFFERS = 7,      // apply --check: the controller does not hold what the file sets
};

struct SKindExitStatus {
    orvex::ErrorKind kind;
    EExitStatus status;
};

inline constexpr SKindExitStatus KIND_EXIT_STATUSES[] = {
    {orvex::ErrorKind::invalid_argument, EXIT_USAGE},
    {orvex::ErrorKind::closed, EXIT_PORT},
    {orvex::ErrorKind::port_open_failed, EXIT_PORT},
    {orvex::ErrorKind::port_lost, EXIT_PORT},
    {orvex::ErrorKind::timeout, EXIT_NO_ANSWER},
    {orvex::ErrorKind::malformed, EXIT_MALFORMED},
    {orvex::ErrorKind::refused, EXIT_REFUSED},
    {orvex::ErrorKind::buffer_too_small, EXIT_USAGE},
    {orvex::ErrorKind::system, EXIT_PORT},
};

// Where the kind stands in the table, or -1. An index, not a pointer: the undefined-behaviour
// sanitizer makes a pointer compared with null no constant expression.
constexpr int ExitStatusIndex(orvex::ErrorKind kind)
{
    for (size_t i = 0; i < std::size(KIND_EXIT_STATUSES); ++i)
        if (KIND_EXIT_STATUSES[i].kind == kind)
            return static_cast<int>(i);
    return -1;
}

// A kind the library grows fails the build here until it has its status.
constexpr bool EveryKindHasExitStatus()
{
    for (const SErrorKindInfo& info : ERROR_KINDS)
        if (ExitStatusIndex(info.kind) < 0)
            return false;
    return true;
}
static_assert(EveryKindHasExitStatus(), "every failure kind of the library needs an exit status");

constexpr EExitStatus ExitStatusOf(orvex::ErrorKind kind)
{
    return KIND_EXIT_STATUSES[static_cast<size_t>(ExitStatusIndex(kind))].status;
}

// Ends the command with its status and a one-line message for stderr.
class CCtlFailure : public std::runtime_error {
public:
    CCtlFailure(int status, const std::string& strMessage) : std::runtime_error(strMessage), m_status(status) {}
    int Status() const { return m_status; }

private:
    int m_status;
};
