#pragma once
// The simulator and the client as child processes: the simulator is started on a fresh
// pseudo-terminal and awaited until it prints its path; both are ended and reaped by their owner.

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

class CSimProcess {
public:
    // Starts orvex-sim with the arguments plus a frame log of its own; the path is known on return.
    explicit CSimProcess(const std::vector<std::string>& args = {});
    CSimProcess(const CSimProcess&) = delete;
    CSimProcess& operator=(const CSimProcess&) = delete;
    ~CSimProcess();

    const std::string& Path() const { return m_strPath; }
    // Ends the simulator at once, as a pulled-out adapter ends the line.
    void Kill();
    // Every frame the simulator received so far, one hex line each.
    std::vector<std::string> LogLines() const;

private:
    pid_t m_pid = -1;
    std::string m_strPath;
    std::string m_strLog;
};

// Sends one line to a simulator's --control socket; returns its one-line reply. Without the
// newline, the line is ended by closing the sending side, as `printf 'ping' | socat ...` does.
std::string SimControl(const std::string& strSocket, const std::string& strLine, bool bNewline = true);

// A file in the test's temporary folder with the given text; returns its path.
std::string WriteTempFile(const std::string& strName, const std::string& strText);
