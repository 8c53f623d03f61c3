#include "tests/support/sim_process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// Generous: it bounds a hang, never a speed (sanitizer builds start slowly).
constexpr std::chrono::seconds START_DEADLINE{60};

std::string TempDir()
{
    const char* pszDir = std::getenv("TEST_TMPDIR");
    if (pszDir == nullptr)
        pszDir = std::getenv("TMPDIR");
    return pszDir != nullptr ? pszDir : "/tmp";
}

// Reads the first line the child writes, until the deadline or its end.
std::string ReadFirstLine(int fd)
{
    std::string text;
    const Clock::time_point deadline = Clock::now() + START_DEADLINE;
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return {};
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return {};
        text.append(buf, static_cast<size_t>(n));
    }
    return text.substr(0, text.find('\n'));
}

} // namespace

std::string SimulatorProgram()
{
    const std::string strPath = ORVEX_SIM_BIN;
    if (::access(strPath.c_str(), X_OK) != 0)
        throw std::runtime_error("orvex-sim belongs to this build but is missing: " + strPath);
    return strPath;
}

pid_t SpawnProgram(const std::vector<std::string>& argv, int nStdout, int nStderr, const std::vector<std::string>& env)
{
    // Everything the child needs is made before the fork: after it, only exec-safe calls.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (char** p = environ; *p != nullptr; ++p)
        envp.push_back(*p);
    for (const std::string& entry : env)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(126);
        if (nStdout >= 0)
            ::dup2(nStdout, 1);
        if (nStderr >= 0)
            ::dup2(nStderr, 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

pid_t SpawnProgramLogged(const std::vector<std::string>& argv, const std::string& strOutput,
                         const std::vector<std::string>& env)
{
    const int fd = ::open(strOutput.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot write " + strOutput);
    const pid_t pid = SpawnProgram(argv, fd, fd, env);
    ::close(fd);
    return pid;
}

CSimProcess::CSimProcess(const std::vector<std::string>& args, ELog log)
{
    std::vector<std::string> argv = {SimulatorProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--log")
            m_strLog = args[i + 1];
    if (m_strLog.empty() && log == ELog::OWN) {
        static int nSerial = 0;
        m_strLog = TempDir() + "/sim-" + std::to_string(::getpid()) + "-" + std::to_string(++nSerial) + ".log";
        m_bOwnLog = true;
        argv.insert(argv.end(), {"--log", m_strLog});
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe for orvex-sim");
    m_pid = SpawnProgram(argv, pipeFds[1]);
    ::close(pipeFds[1]);
    // The path comes once the line, its link, the log and the control socket are all there.
    if (m_pid > 0)
        m_strPath = ReadFirstLine(pipeFds[0]);
    ::close(pipeFds[0]);
    if (m_strPath.empty()) {
        End(SIGKILL);
        throw std::runtime_error("orvex-sim did not start (see its message above)");
    }
}

CSimProcess::~CSimProcess()
{
    End(SIGTERM);
    if (m_bOwnLog)
        ::unlink(m_strLog.c_str());
}

void CSimProcess::Kill() { End(SIGKILL); }

void CSimProcess::End(int nSignal)
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, nSignal);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

std::vector<std::string> CSimProcess::LogLines() const
{
    std::vector<std::string> lines;
    std::ifstream file(m_strLog);
    for (std::string strLine; std::getline(file, strLine);)
        lines.push_back(strLine);
    return lines;
}
