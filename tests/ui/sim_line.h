#pragma once
// A serial line for the panel tests. The port field holds at most nine characters, so the line
// is reached through a short relative link ("simtty") in a temporary working directory that the
// test moves into for its lifetime.

#include "tests/support/sim_process.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr const char* LINE_LINK_NAME = "simtty";

// A temporary directory that is the working directory while the object lives.
class CTempWorkDir {
public:
    CTempWorkDir();
    ~CTempWorkDir();
    CTempWorkDir(const CTempWorkDir&) = delete;
    CTempWorkDir& operator=(const CTempWorkDir&) = delete;
    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
    std::string m_strPrevious;
};

// A pty whose far end the test reads and writes itself; the panel opens LINE_LINK_NAME.
class CPtyLine {
public:
    CPtyLine();
    ~CPtyLine();
    CPtyLine(const CPtyLine&) = delete;
    CPtyLine& operator=(const CPtyLine&) = delete;

    // Collects bytes from the far end until nCount arrived or nTimeoutMs passed.
    std::vector<uint8_t> ReadBytes(size_t nCount, int nTimeoutMs = 5000);
    void WriteBytes(const std::vector<uint8_t>& bytes);

private:
    CTempWorkDir m_dir;
    int m_nMaster = -1;
    int m_nSlave = -1;  // kept open so the line never hangs up between the panel's opens
};

// orvex-sim on its own pty, reached through LINE_LINK_NAME; its log goes to sim.log. Throws when
// the simulator is missing or does not start.
class CSimLine {
public:
    // Extra options after --link and --log (for example {"--refuse", "3"}).
    explicit CSimLine(const std::vector<std::string>& extraArgs = {});

    std::string LogText() const;
    // Waits until the log holds strText.
    bool WaitForLog(const std::string& strText, int nTimeoutMs = 5000) const;
    std::string Dir() const { return m_dir.Path(); }

private:
    static std::vector<std::string> Args(const std::string& strDir, const std::vector<std::string>& extraArgs);

    CTempWorkDir m_dir;
    CSimProcess m_process;
};
