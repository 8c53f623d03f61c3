#pragma once
// orvexctl's exit statuses, one per kind of outcome, so that scripts can tell them apart. Failures
// of the library end with the status its table of failure kinds gives.

#include <stdexcept>
#include <string>

enum EExitStatus : int {
    EXIT_DONE = 0,
    EXIT_USAGE = 1,        // bad arguments or file; nothing was sent
    EXIT_PORT = 2,         // the port cannot be opened, was lost, or a write failed
    EXIT_REFUSED = 3,      // the controller answered 0x84
    EXIT_NO_ANSWER = 4,    // nothing came within the timeout
    EXIT_MALFORMED = 5,    // bytes came, but no answer the command expects
    EXIT_LAMP_FAULT = 6,   // watch --until-fault: a lamp went open or short
};

// Ends the command with its status and a one-line message for stderr.
class CCtlFailure : public std::runtime_error {
public:
    CCtlFailure(int status, const std::string& strMessage) : std::runtime_error(strMessage), m_status(status) {}
    int Status() const { return m_status; }

private:
    int m_status;
};
