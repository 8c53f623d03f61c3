#pragma once
// Why a port could not be opened, as the operating system told it: the kind for programs, the
// reason for people. Each platform's port fills it in at a failed Open.

#include <string>

enum class EOpenFailure {
    None,        // the last Open succeeded, or none was made
    Unknown,     // the system gave a reason that names none of the kinds below
    Missing,     // no such port
    NotSerial,   // something is there, but no serial device (a directory, /dev/null, a file)
    Permission,  // the port exists, but this user may not open it
    Busy,        // another program (or another port object) holds it
};

struct SOpenFailure {
    EOpenFailure kind = EOpenFailure::None;
    int nSystemError = 0;   // errno or GetLastError()
    int nHolderPid = 0;     // Busy: the process holding the port, where the system tells it
    std::string strReason;  // one phrase, e.g. "no permission (... add yourself to dialout ...)"
};
