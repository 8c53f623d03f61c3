/*
 * Runs programs as child processes for the tests and gathers their output, exit status and ending
 * signal. Spawn() starts a child on two pipes and CollectRun() drains them, then reaps it;
 * RunProgram() does both in one call, while CCtlProcess holds the pid and pipes in between, so a
 * test can signal the child. Two helpers stand apart: one exchanges a line with a Unix socket, the
 * other writes a temporary file.
 */
#include "tool_processes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds PROCESS_DEADLINE{60};

std::string TempDir()
{
    const char* pszDir = std::getenv("TEST_TMPDIR");
    return pszDir != nullptr ? pszDir : ::testing::TempDir();
}

// Runs the program with stdout and stderr on two new pipes (read ends returned).
pid_t Spawn(const char* pszProgram, const std::vector<std::string>& args, int& nOut, int& nErr)
{
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps these ends out of other children; a write end leaked into one would hold
    // back end of file here.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
        return -1;
    std::vector<std::string> argv = {pszProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = SpawnProgram(argv, outPipe[1], errPipe[1]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The parent's own write ends are closed by now, otherwise the read ends would never reach end
    // of file.
    nOut = outPipe[0];
    nErr = errPipe[0];
    return pid;
}

} // namespace

SCtlRun RunCtl(const std::vector<std::string>& args) { return RunProgram(ORVEXCTL_BIN, args); }

CCtlProcess::CCtlProcess(const std::vector<std::string>& args)
{
    m_pid = Spawn(ORVEXCTL_BIN, args, m_nOut, m_nErr);
}

CCtlProcess::~CCtlProcess()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        Wait();
    }
}

void CCtlProcess::Signal(int nSignal)
{
    if (m_pid > 0)
        ::kill(m_pid, nSignal);
}

SCtlRun CCtlProcess::Wait()
{
    if (m_pid <= 0)
        return SCtlRun{};
    const SCtlRun run = CollectRun(m_pid, m_nOut, m_nErr);
    // Clearing the pid keeps Signal() and the destructor from hitting a reused pid, and makes a
    // second Wait() return an empty result.
    m_pid = -1;
    return run;
}

SCtlRun RunProgram(const std::string& strProgram, const std::vector<std::string>& args)
{
    int nOut = -1;
    int nErr = -1;
    const pid_t pid = Spawn(strProgram.c_str(), args, nOut, nErr);
    if (pid < 0)
        return SCtlRun{};
    return CollectRun(pid, nOut, nErr);
}

SCtlRun CollectRun(pid_t pid, int nOut, int nErr)
{
    SCtlRun run;
    const Clock::time_point deadline = Clock::now() + PROCESS_DEADLINE;
    // Both pipes are watched together, since a child blocked on a full stderr pipe would never
    // finish its stdout.
    pollfd fds[2] = {{nOut, POLLIN, 0}, {nErr, POLLIN, 0}};
    std::string* texts[2] = {&run.strOut, &run.strErr};
    int nOpen = 2;
    while (nOpen > 0 && Clock::now() < deadline) {
        // The one-second timeout lets the loop look at the deadline even when the child writes
        // nothing.
        if (::poll(fds, 2, 1000) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                texts[i]->append(buf, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll() skips negative descriptors, so a finished pipe stays in the array
                // harmlessly.
                fds[i].fd = -1;
                --nOpen;
            }
        }
    }
    // A pipe still open here means the deadline passed, so the child is killed before waitpid()
    // waits for it.
    for (pollfd& fd : fds)
        if (fd.fd >= 0) {
            ::kill(pid, SIGKILL);
            ::close(fd.fd);
        }
    int nWait = 0;
    ::waitpid(pid, &nWait, 0);
    // An exit with 3 gives status 3 and signal 0; a SIGKILL gives -1 and 9.
    run.nStatus = WIFEXITED(nWait) ? WEXITSTATUS(nWait) : -1;
    run.nSignal = WIFSIGNALED(nWait) ? WTERMSIG(nWait) : 0;
    return run;
}

std::string SimControl(const std::string& strSocket, const std::string& strLine, bool bNewline)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most size - 1 bytes are copied into the zeroed array, which keeps the path terminated.
    strSocket.copy(address.sun_path, sizeof address.sun_path - 1);
    std::string strReply;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string strSend = bNewline ? strLine + "\n" : strLine;
        if (::write(fd, strSend.data(), strSend.size()) == static_cast<ssize_t>(strSend.size())) {
            // Only the sending side is closed, so the reply can still be read.
            if (!bNewline)
                ::shutdown(fd, SHUT_WR);
            char c = 0;
            while (::read(fd, &c, 1) == 1 && c != '\n')
                strReply += c;
        }
    }
    ::close(fd);
    return strReply;
}

std::string WriteTempFile(const std::string& strName, const std::string& strText)
{
    // The process id keeps test processes running in parallel off each other's files.
    const std::string strPath = TempDir() + "/" + std::to_string(::getpid()) + "-" + strName;
    // The unnamed stream closes at the end of this statement, so the text is flushed before the
    // path is returned.
    std::ofstream(strPath) << strText;
    return strPath;
}
