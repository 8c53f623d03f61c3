#include "tools/orvex-sim/sim_line.h"

#include "protocol/frame.h"
#include "tools/common/hex_text.h"
#include "tools/orvex-sim/sim_controller.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <random>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

class CFd {
public:
    CFd() = default;
    explicit CFd(int fd) : m_fd(fd) {}
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    ~CFd() { if (m_fd >= 0) ::close(m_fd); }
    int Get() const { return m_fd; }
    void Reset(int fd) { if (m_fd >= 0) ::close(m_fd); m_fd = fd; }

private:
    int m_fd = -1;
};

// Removes the symlink however the run ends.
class CLink {
public:
    ~CLink() { if (!m_strPath.empty()) ::unlink(m_strPath.c_str()); }
    bool Make(const std::string& strTarget, const std::string& strPath)
    {
        ::unlink(strPath.c_str());
        if (::symlink(strTarget.c_str(), strPath.c_str()) != 0)
            return false;
        m_strPath = strPath;
        return true;
    }

private:
    std::string m_strPath;
};

bool MakeRaw(int fd)
{
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        return false;
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&tio, B19200);
    ::cfsetospeed(&tio, B19200);
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

class CLineWriter {
public:
    CLineWriter(int fd, bool bPace) : m_fd(fd), m_bPace(bPace) {}

    void Send(const std::vector<uint8_t>& bytes)
    {
        if (!m_bPace) {
            WriteAll(bytes.data(), bytes.size());
            return;
        }
        // Absolute deadlines, so that sleeping late on one byte does not delay the rest.
        const Clock::time_point start = Clock::now();
        for (size_t i = 0; i < bytes.size(); ++i) {
            std::this_thread::sleep_until(start + std::chrono::nanoseconds(SIM_BYTE_TIME_NS * static_cast<int64_t>(i + 1)));
            WriteAll(&bytes[i], 1);
        }
    }

private:
    void WriteAll(const uint8_t* p, size_t n)
    {
        while (n > 0) {
            const ssize_t nDone = ::write(m_fd, p, n);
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

    int m_fd;
    bool m_bPace;
};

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

int RunSimLine(const SSimLineOptions& options, CSimController& controller)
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
        MakeRaw(nSlave);
    } else {
        line.Reset(::open(options.strDevice.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (line.Get() < 0 || !MakeRaw(line.Get())) {
            std::fprintf(stderr, "orvex-sim: cannot open %s: %s\n", options.strDevice.c_str(), std::strerror(errno));
            return 1;
        }
        strClientPath = options.strDevice;
    }
    ::fcntl(line.Get(), F_SETFL, ::fcntl(line.Get(), F_GETFL) | O_NONBLOCK);

    CLink link;
    if (!options.strLink.empty() && !link.Make(strClientPath, options.strLink)) {
        std::fprintf(stderr, "orvex-sim: cannot link %s: %s\n", options.strLink.c_str(), std::strerror(errno));
        return 1;
    }

    std::FILE* pLog = nullptr;
    if (!options.strLog.empty()) {
        pLog = std::fopen(options.strLog.c_str(), "w");
        if (pLog == nullptr) {
            std::fprintf(stderr, "orvex-sim: cannot write %s: %s\n", options.strLog.c_str(), std::strerror(errno));
            return 1;
        }
    }
    controller.m_onFrame = [pLog](const std::vector<uint8_t>& frame) {
        if (pLog != nullptr) {
            std::fprintf(pLog, "%s\n", HexText(frame).c_str());
            std::fflush(pLog);
        }
    };

    std::printf("%s\n", strClientPath.c_str());
    std::fflush(stdout);

    CLineWriter writer(line.Get(), options.bPace);
    std::mt19937 random(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    Clock::time_point lastDelivery = Clock::now();
    bool bRunning = true;
    while (bRunning) {
        pollfd fds[2] = {{line.Get(), POLLIN, 0}, {signals.Get(), POLLIN, 0}};
        const int nReady = ::poll(fds, 2, controller.InFrame() ? SIM_GAP_MS : -1);
        if (nReady < 0 && errno != EINTR)
            break;
        if (nReady == 0) {
            controller.OnGap();
            continue;
        }
        if (fds[1].revents & POLLIN)
            bRunning = false;
        if (fds[0].revents & (POLLERR | POLLNVAL))
            break;  // the device went away
        if (!(fds[0].revents & POLLIN))
            continue;
        uint8_t chunk[256];
        const ssize_t nRead = ::read(line.Get(), chunk, sizeof chunk);
        if (nRead <= 0)
            continue;
        const Clock::time_point arrived = Clock::now();
        for (ssize_t i = 0; i < nRead; ++i) {
            if (options.bPace) {
                // The client wrote its frame at once; on a wire each byte takes its time to come in.
                lastDelivery = std::max(arrived, lastDelivery) + std::chrono::nanoseconds(SIM_BYTE_TIME_NS);
                std::this_thread::sleep_until(lastDelivery);
            }
            const std::vector<uint8_t> answer = controller.OnByte(chunk[i]);
            if (answer.empty())
                continue;
            if (options.nReplyDelayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(options.nReplyDelayMs));
            writer.Send(answer);
            if (options.bNoise)
                writer.Send(NoiseBurst(random));
        }
    }
    if (pLog != nullptr)
        std::fclose(pLog);
    return 0;
}
