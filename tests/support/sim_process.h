#pragma once
// orvex-sim as a child process of a C++ test or benchmark: started on a fresh pseudo-terminal,
// awaited until it prints its port path, ended and reaped by its owner. Python's tests have their
// own launcher in python/tests/conftest.py.

#include <string>
#include <sys/types.h>
#include <vector>

// The simulator this build made. Throws when it is missing, so that a test needing it fails
// instead of passing without it.
std::string SimulatorProgram();

// Starts argv[0] with the arguments; its stdout and stderr go to the given descriptors (-1: the
// caller's own), and extra "NAME=VALUE" entries join its environment. The child ends with its
// parent, so a crashed test leaves none behind. Returns the process id, or -1.
pid_t SpawnProgram(const std::vector<std::string>& argv, int nStdout = -1, int nStderr = -1,
                   const std::vector<std::string>& env = {});
// The same with stdout and stderr appended to a file.
pid_t SpawnProgramLogged(const std::vector<std::string>& argv, const std::string& strOutput,
                         const std::vector<std::string>& env = {});

class CSimProcess {
public:
    enum class ELog { OWN, NONE };

    // Starts orvex-sim with the arguments; on return its line is up and Path() names it. Unless the
    // arguments hold a --log of their own, ELog::OWN adds a frame log in the temporary folder.
    // Throws when the simulator is missing or prints no path.
    explicit CSimProcess(const std::vector<std::string>& args = {}, ELog log = ELog::OWN);
    CSimProcess(const CSimProcess&) = delete;
    CSimProcess& operator=(const CSimProcess&) = delete;
    ~CSimProcess();  // SIGTERM and reap; an own frame log is removed

    const std::string& Path() const { return m_strPath; }
    pid_t Pid() const { return m_pid; }
    bool Running() const { return m_pid > 0; }
    // Ends the simulator at once, as a pulled-out adapter ends the line.
    void Kill();
    // Every frame the simulator received so far, one hex line each.
    std::vector<std::string> LogLines() const;
    const std::string& LogPath() const { return m_strLog; }

private:
    void End(int nSignal);

    pid_t m_pid = -1;
    std::string m_strPath;
    std::string m_strLog;
    bool m_bOwnLog = false;
};
