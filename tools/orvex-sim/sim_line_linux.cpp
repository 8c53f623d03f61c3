#include "tools/orvex-sim/sim_line.h"

#include "protocol/frame.h"
#include "protocol/hex_text.h"
#include "tools/orvex-sim/sim_control.h"
#include "tools/orvex-sim/sim_controller.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <random>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <iterator>
#include <unistd.h>

namespace {

class CFd {
public:
    CFd() = default;
    explicit CFd(int fd) : m_fd(fd) {}
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    CFd(CFd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    CFd& operator=(CFd&& other) noexcept
    {
        if (this != &other) {
            Reset(other.m_fd);
            other.m_fd = -1;
        }
        return *this;
    }
    ~CFd() { if (m_fd >= 0) ::close(m_fd); }
    int Get() const { return m_fd; }
    void Reset(int fd) { if (m_fd >= 0) ::close(m_fd); m_fd = fd; }

private:
    int m_fd = -1;
};

// The symlink to the line, held through a lock file beside it (PATH.lock, locked with flock and
// holding the holder's process id): a second simulator on a link in use is refused and names the
// holder; a link whose holder has ended (killed, crashed) is taken over. Link and lock file are
// removed however the run ends.
class CLink {
public:
    ~CLink()
    {
        if (m_strPath.empty())
            return;
        ::unlink(m_strPath.c_str());
        // Removed while still locked: whoever opened it meanwhile finds it gone and tries again.
        ::unlink(LockPath().c_str());
    }

    // Empty when the link is made; otherwise why not.
    std::string Make(const std::string& strTarget, const std::string& strPath)
    {
        m_strPath = strPath;
        std::string strProblem = Lock();
        if (strProblem.empty()) {
            // Ours now: a link left by a holder that ended is replaced, anything else is no link of ours.
            struct stat info {};
            const bool bOther = ::lstat(strPath.c_str(), &info) == 0 && !S_ISLNK(info.st_mode);
            if (!bOther)
                ::unlink(strPath.c_str());
            if (bOther)
                strProblem = strPath + " exists and is not a link; it is left as it is";
            else if (::symlink(strTarget.c_str(), strPath.c_str()) != 0)
                strProblem = "cannot link " + strPath + ": " + std::strerror(errno);
            else
                return {};
            ::unlink(LockPath().c_str());
        }
        m_strPath.clear();
        m_lock.Reset(-1);
        return strProblem;
    }

private:
    std::string LockPath() const { return m_strPath + ".lock"; }

    std::string Lock()
    {
        const std::string strLock = LockPath();
        for (;;) {
            m_lock.Reset(::open(strLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
            if (m_lock.Get() < 0)
                return "cannot lock " + strLock + ": " + std::strerror(errno);
            if (::flock(m_lock.Get(), LOCK_EX | LOCK_NB) != 0)
                return errno == EWOULDBLOCK ? m_strPath + " is in use by " + Holder() + "; end it or choose another --link"
                                            : "cannot lock " + strLock + ": " + std::strerror(errno);
            // The file locked must still be the one at the path: a holder that ended removed it.
            struct stat held {}, named {};
            if (::fstat(m_lock.Get(), &held) == 0 && ::stat(strLock.c_str(), &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino)
                break;
        }
        const std::string strPid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(m_lock.Get(), 0) != 0 ||
            ::write(m_lock.Get(), strPid.data(), strPid.size()) != static_cast<ssize_t>(strPid.size()))
            return "cannot write " + LockPath() + ": " + std::strerror(errno);
        return {};
    }

    // "orvex-sim (PID 4242)", from the lock file and what /proc tells of that process.
    std::string Holder() const
    {
        char szText[32] = {};
        const ssize_t nRead = ::pread(m_lock.Get(), szText, sizeof szText - 1, 0);
        const long nPid = nRead > 0 ? std::strtol(szText, nullptr, 10) : 0;
        if (nPid <= 0)
            return "another process (lock " + LockPath() + ")";
        std::string strName = "PID " + std::to_string(nPid);
        char szName[64] = {};
        const int fd = ::open(("/proc/" + std::to_string(nPid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            const ssize_t n = ::read(fd, szName, sizeof szName - 1);
            ::close(fd);
            if (n > 0) {
                szName[n - (szName[n - 1] == '\n' ? 1 : 0)] = '\0';
                strName = std::string(szName) + " (" + strName + ")";
            }
        }
        return strName;
    }

    std::string m_strPath;
    CFd m_lock;
};

// The control channel: a listening Unix socket, removed however the run ends, and its clients,
// each sending lines and reading one answer line per line.
class CControlChannel {
public:
    static constexpr size_t MAX_CLIENTS = 8;
    static constexpr size_t MAX_LINE = 256;

    ~CControlChannel() { if (!m_strPath.empty()) ::unlink(m_strPath.c_str()); }

    bool Listen(const std::string& strPath)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (strPath.size() >= sizeof address.sun_path) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::memcpy(address.sun_path, strPath.c_str(), strPath.size() + 1);
        m_listener.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (m_listener.Get() < 0)
            return false;
        ::unlink(strPath.c_str());
        if (::bind(m_listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener.Get(), 4) != 0)
            return false;
        m_strPath = strPath;
        return true;
    }

    bool Active() const { return m_listener.Get() >= 0; }

    // The descriptors to wait on: the listener, then each client.
    void AddPollFds(std::vector<pollfd>& fds) const
    {
        if (!Active())
            return;
        fds.push_back({m_listener.Get(), POLLIN, 0});
        for (const SClient& client : m_clients)
            fds.push_back({client.fd.Get(), POLLIN, 0});
    }

    void OnReady(const pollfd* pFds, std::deque<CSimController>& controllers)
    {
        if (!Active())
            return;
        std::vector<size_t> gone;
        for (size_t i = 0; i < m_clients.size(); ++i)
            if (pFds[1 + i].revents & (POLLIN | POLLHUP | POLLERR))
                if (!Serve(m_clients[i], controllers))
                    gone.push_back(i);
        for (auto it = gone.rbegin(); it != gone.rend(); ++it)
            m_clients.erase(m_clients.begin() + static_cast<std::ptrdiff_t>(*it));
        if (pFds[0].revents & POLLIN) {
            CFd client(::accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.Get() >= 0 && m_clients.size() < MAX_CLIENTS)
                m_clients.push_back({std::move(client), {}});
        }
    }

private:
    struct SClient {
        CFd fd;
        std::string strPending;
    };

    // False when the client has gone (or sent a line longer than any command).
    static bool Serve(SClient& client, std::deque<CSimController>& controllers)
    {
        char buf[256];
        const ssize_t n = ::read(client.fd.Get(), buf, sizeof buf);
        if (n == 0 && !client.strPending.empty() && client.strPending.size() <= MAX_LINE) {
            // The client ended its side after a last line without a newline (printf 'ping' | socat ...):
            // it is still a line, and the client may still wait for its answer.
            const std::string strReply = ApplyControlLine(client.strPending, controllers) + "\n";
            client.strPending.clear();
            ::send(client.fd.Get(), strReply.data(), strReply.size(), MSG_NOSIGNAL);
            return false;
        }
        if (n <= 0)
            return n < 0 && (errno == EINTR || errno == EAGAIN);
        client.strPending.append(buf, static_cast<size_t>(n));
        for (size_t nEnd; (nEnd = client.strPending.find('\n')) != std::string::npos;) {
            const std::string strReply = ApplyControlLine(client.strPending.substr(0, nEnd), controllers) + "\n";
            client.strPending.erase(0, nEnd + 1);
            if (::send(client.fd.Get(), strReply.data(), strReply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(strReply.size()))
                return false;
        }
        return client.strPending.size() <= MAX_LINE;
    }

    CFd m_listener;
    std::string m_strPath;
    std::vector<SClient> m_clients;
};

constexpr speed_t SIM_SPEEDS[] = {B1200, B2400, B4800, B9600, B19200, B38400, B57600, B115200};
static_assert(std::size(SIM_SPEEDS) == std::size(SIM_BAUD_RATES));

bool MakeRaw(int fd, uint32_t dwBaud)
{
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        return false;
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    speed_t speed = B19200;
    for (size_t i = 0; i < std::size(SIM_BAUD_RATES); ++i)
        if (SIM_BAUD_RATES[i] == dwBaud)
            speed = SIM_SPEEDS[i];
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

void WriteAll(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t nDone = ::write(fd, p, n);
        if (nDone > 0) {
            p += nDone;
            n -= static_cast<size_t>(nDone);
        } else if (nDone < 0 && errno == EINTR) {
            continue;
        } else {
            // Nobody reads the line and its queue is full: the bytes are lost, as on a wire.
            return;
        }
    }
}

// The answer log's lines, each written when its answer begins to go out (at once for none), in
// the order the frames ended.
class CAnswerLog {
public:
    explicit CAnswerLog(std::FILE* pFile) : m_pFile(pFile) {}

    void Add(const std::vector<uint8_t>& frame, const std::vector<uint8_t>& answer, int nDelayMs, SimTime due)
    {
        if (m_pFile == nullptr)
            return;
        if (!m_pending.empty())
            due = std::max(due, m_pending.back().due);
        m_pending.push_back({HexText(frame) + " => " + (answer.empty() ? "-" : HexText(answer)) + " delay " +
                                 std::to_string(nDelayMs),
                             due});
    }

    // The time is the system clock's (seconds since the epoch), so that a test can set it against
    // its own or another process's trace.
    void WriteDue(SimTime now)
    {
        for (; !m_pending.empty() && m_pending.front().due <= now; m_pending.pop_front()) {
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
            std::fprintf(m_pFile, "%s at %lld.%06lld\n", m_pending.front().strLine.c_str(),
                         static_cast<long long>(us / 1000000), static_cast<long long>(us % 1000000));
            std::fflush(m_pFile);
        }
    }

    SimTime NextDue() const { return m_pending.empty() ? SimTime::max() : m_pending.front().due; }

private:
    struct SPending {
        std::string strLine;
        SimTime due;
    };

    std::FILE* m_pFile;
    std::deque<SPending> m_pending;
};

constexpr size_t SIM_BACKLOG_MAX = 4096;

// Line noise never holds the two bytes a client could take for an answer or a frame head.
std::vector<uint8_t> NoiseBurst(std::mt19937& random)
{
    std::uniform_int_distribution<int> count(1, 8);
    std::uniform_int_distribution<int> value(0, 255);
    std::vector<uint8_t> noise(static_cast<size_t>(count(random)));
    for (uint8_t& by : noise) {
        do
            by = static_cast<uint8_t>(value(random));
        while (by == FRAME_HEAD || by == ANSWER_REFUSED);
    }
    return noise;
}

} // namespace

int RunSimLine(const SSimLineOptions& options, std::deque<CSimController>& controllers)
{
    // End with the test or shell that started us, whatever way it ends (unless it had already
    // ended before we could ask).
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    CFd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
    if (signals.Get() < 0 || ::getppid() != parent)
        return 1;

    CFd line;
    CFd clientEnd;  // held open so that the line stays up between clients
    std::string strClientPath;
    if (options.strDevice.empty()) {
        int nMaster = -1;
        int nSlave = -1;
        if (::openpty(&nMaster, &nSlave, nullptr, nullptr, nullptr) != 0) {
            std::fprintf(stderr, "orvex-sim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
            return 1;
        }
        line.Reset(nMaster);
        clientEnd.Reset(nSlave);
        strClientPath = ::ttyname(nSlave);
        MakeRaw(nSlave, options.timing.Baud());
    } else {
        line.Reset(::open(options.strDevice.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (line.Get() < 0 || !MakeRaw(line.Get(), options.timing.Baud())) {
            std::fprintf(stderr, "orvex-sim: cannot open %s: %s\n", options.strDevice.c_str(), std::strerror(errno));
            return 1;
        }
        strClientPath = options.strDevice;
    }
    ::fcntl(line.Get(), F_SETFL, ::fcntl(line.Get(), F_GETFL) | O_NONBLOCK);

    CLink link;
    if (!options.strLink.empty()) {
        const std::string strProblem = link.Make(strClientPath, options.strLink);
        if (!strProblem.empty()) {
            std::fprintf(stderr, "orvex-sim: %s\n", strProblem.c_str());
            return 1;
        }
    }

    std::FILE* pLog = nullptr;
    if (!options.strLog.empty()) {
        pLog = std::fopen(options.strLog.c_str(), "w");
        if (pLog == nullptr) {
            std::fprintf(stderr, "orvex-sim: cannot write %s: %s\n", options.strLog.c_str(), std::strerror(errno));
            return 1;
        }
    }
    CControlChannel control;
    if (!options.strControl.empty() && !control.Listen(options.strControl)) {
        std::fprintf(stderr, "orvex-sim: cannot listen on %s: %s\n", options.strControl.c_str(), std::strerror(errno));
        return 1;
    }
    std::FILE* pAnswerLog = nullptr;
    if (!options.strAnswerLog.empty()) {
        pAnswerLog = std::fopen(options.strAnswerLog.c_str(), "w");
        if (pAnswerLog == nullptr) {
            std::fprintf(stderr, "orvex-sim: cannot write %s: %s\n", options.strAnswerLog.c_str(), std::strerror(errno));
            return 1;
        }
    }
    // Every controller sees the same frames; one log line each is enough. The answer log's line
    // for a frame is written once its answer (or none) is known.
    std::vector<uint8_t> endedFrame;
    bool bFrameEnded = false;
    controllers.front().m_onFrame = [pLog, &endedFrame, &bFrameEnded](const std::vector<uint8_t>& frame) {
        if (pLog != nullptr) {
            std::fprintf(pLog, "%s\n", HexText(frame).c_str());
            std::fflush(pLog);
        }
        endedFrame = frame;
        bFrameEnded = true;
    };
    CAnswerLog answerLog(pAnswerLog);

    std::printf("%s\n", strClientPath.c_str());
    std::fflush(stdout);

    CSimLineModel model(options.behaviour, options.timing);
    const auto gap = SimFrameGap(options.timing);
    std::mt19937 random(static_cast<unsigned>(SimClock::now().time_since_epoch().count()));
    SimTime lastHeard = SimClock::now();
    bool bRunning = true;
    std::vector<pollfd> fds;
    std::vector<uint8_t> delivered;
    const auto inFrame = [&controllers] {
        for (const CSimController& controller : controllers)
            if (controller.InFrame())
                return true;
        return false;
    };
    while (bRunning) {
        SimTime due = std::min(model.NextDue(), answerLog.NextDue());
        if (inFrame() && !model.Hearing())
            due = std::min(due, lastHeard + gap);
        timespec wait{};
        const timespec* pWait = nullptr;
        if (due != SimTime::max()) {
            const auto ns = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(due - SimClock::now()).count());
            wait.tv_sec = static_cast<time_t>(ns / 1000000000);
            wait.tv_nsec = static_cast<long>(ns % 1000000000);
            pWait = &wait;
        }
        // What the wire has not taken yet stays in the line's own queue, as it does on a UART.
        const short nLineEvents = model.Backlog() < SIM_BACKLOG_MAX ? POLLIN : 0;
        fds.assign({{line.Get(), nLineEvents, 0}, {signals.Get(), POLLIN, 0}});
        control.AddPollFds(fds);
        const int nReady = ::ppoll(fds.data(), fds.size(), pWait, nullptr);
        if (nReady < 0 && errno != EINTR)
            break;
        if (nReady > 0) {
            if (fds[1].revents & POLLIN)
                bRunning = false;
            control.OnReady(fds.data() + 2, controllers);
            if (fds[0].revents & (POLLERR | POLLNVAL))
                break;  // the device went away
            if (fds[0].revents & POLLIN) {
                uint8_t chunk[256];
                const ssize_t nRead = ::read(line.Get(), chunk, sizeof chunk);
                if (nRead > 0)
                    model.Receive(chunk, static_cast<size_t>(nRead), SimClock::now());
            }
        }

        SimTime now = SimClock::now();
        uint8_t by = 0;
        SimTime heard;
        while (model.TakeHeard(now, by, heard)) {
            lastHeard = heard;
            std::vector<uint8_t> answer;
            int nDelayMs = 0;
            for (CSimController& controller : controllers) {
                std::vector<uint8_t> one = controller.OnByte(by);
                if (!one.empty()) {
                    answer = std::move(one);
                    nDelayMs = controller.TakeReplyDelay();
                }
            }
            SimTime begin = heard;
            if (!answer.empty()) {
                // Answered once the whole command has reached the controller.
                begin = model.Send(answer, heard + std::chrono::milliseconds(nDelayMs));
                if (options.bNoise)
                    model.Send(NoiseBurst(random), begin);
            }
            if (bFrameEnded)
                answerLog.Add(endedFrame, answer, nDelayMs, begin);
            bFrameEnded = false;
        }
        if (inFrame() && !model.Hearing() && now >= lastHeard + gap) {
            for (CSimController& controller : controllers)
                controller.OnGap();
            if (bFrameEnded)
                answerLog.Add(endedFrame, {}, 0, now);
            bFrameEnded = false;
        }
        answerLog.WriteDue(now);
        delivered.clear();
        model.Deliver(now, delivered);
        WriteAll(line.Get(), delivered.data(), delivered.size());
    }
    if (pLog != nullptr)
        std::fclose(pLog);
    if (pAnswerLog != nullptr)
        std::fclose(pAnswerLog);
    return 0;
}
