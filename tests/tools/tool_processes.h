#pragma once
// The client as a child process, beside the simulator from the one launcher; both are ended and
// reaped by their owner.

#include "tests/support/sim_process.h"

#include <string>
#include <sys/types.h>
#include <vector>

struct SCtlRun {
    int nStatus = -1;  // exit status, or -1 when it did not exit normally
    int nSignal = 0;   // the signal that ended it, if one did
    std::string strOut;
    std::string strErr;
};

// Runs a program with the arguments to its end (killed after a generous deadline).
SCtlRun RunProgram(const std::string& strProgram, const std::vector<std::string>& args);
// The same for orvexctl.
SCtlRun RunCtl(const std::vector<std::string>& args);

// Reads the child's two pipes to their end, reaps it and returns what it wrote (killed after a
// generous deadline).
SCtlRun CollectRun(pid_t pid, int nOut, int nErr);

// orvexctl running beside the test (a watch); Wait() collects its end, the destructor kills it.
class CCtlProcess {
public:
    explicit CCtlProcess(const std::vector<std::string>& args);
    CCtlProcess(const CCtlProcess&) = delete;
    CCtlProcess& operator=(const CCtlProcess&) = delete;
    ~CCtlProcess();

    pid_t Pid() const { return m_pid; }
    void Signal(int nSignal);
    SCtlRun Wait();

private:
    pid_t m_pid = -1;
    int m_nOut = -1;
    int m_nErr = -1;
};

// Sends one line to a simulator's --control socket; returns its one-line reply. Without the
// newline, the line is ended by closing the sending side, as `printf 'ping' | socat ...` does.
std::string SimControl(const std::string& strSocket, const std::string& strLine, bool bNewline = true);

// A file in the test's temporary folder with the given text; returns its path.
std::string WriteTempFile(const std::string& strName, const std::string& strText);
