// The test line natively: a pseudo-terminal whose slave CCommCOM opens by name. The test keeps
// its own slave descriptor (opened before the port sets exclusive mode) to see the input queue.
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>

#include "tests/serial/test_line.h"
#include "transport/posix_fd.h"

namespace {

// The two factories at the end both start from OpenPty, which opens a terminal pair into an SPty,
// and move its parts into the line they return, so each descriptor has one owner. CPtyLine keeps
// both ends: what it writes to the master becomes the port's input, and the port's output is read
// back from the master. CPullablePty keeps just the master, because closing that is how it takes
// the device away.
struct SPty {
    CPosixFd master;
    CPosixFd slave;
    std::string strName;
};

// On failure pty is left untouched and strWhyNot holds the reason; on success strWhyNot is not
// written.
bool OpenPty(SPty& pty, std::string& strWhyNot)
{
    int master = -1;
    int slave = -1;
    // openpty is told no buffer size, so the array must have room to spare: "/dev/pts/12" takes 12
    // bytes with its terminator.
    std::array<char, 128> name{};
    if (::openpty(&master, &slave, name.data(), nullptr, nullptr) != 0) {
        strWhyNot = "no pseudo-terminal available";
        return false;
    }
    pty.master.Reset(master);
    pty.slave.Reset(slave);
    pty.strName = name.data();
    return true;
}

class CPtyLine : public CTestLine {
public:
    explicit CPtyLine(SPty pty) : m_master(std::move(pty.master)), m_slave(std::move(pty.slave)), m_strName(std::move(pty.strName))
    {
        // A new terminal echoes input and gathers it into lines. Without raw mode, bytes sent
        // before the port opens could come back to the master.
        termios tio{};
        ::tcgetattr(m_slave.Get(), &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(m_slave.Get(), TCSANOW, &tio);
    }

    std::string NearName() const override { return m_strName; }
    std::vector<std::string> MissingNames() const override { return {"/dev/orvex-no-such-port", "COM3", "\\\\.\\COM3"}; }
    std::string NotAPortName() const override { return "/dev/null"; }

    void SendFromFar(const std::vector<uint8_t>& bytes) override
    {
        size_t nDone = 0;
        while (nDone < bytes.size()) {
            // A write may take part of the data: if 4 of 10 bytes go, the next pass sends 6 from
            // offset 4.
            const ssize_t n = ::write(m_master.Get(), bytes.data() + nDone, bytes.size() - nDone);
            if (n <= 0)
                return;
            nDone += static_cast<size_t>(n);
        }
    }

    std::vector<uint8_t> ReceiveAtFar(size_t n, std::chrono::milliseconds wait) override
    {
        std::vector<uint8_t> bytes;
        const auto end = std::chrono::steady_clock::now() + wait;
        while (bytes.size() < n) {
            // Worked out anew on each pass, so the wait bounds the whole call and not each chunk.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd pfd{m_master.Get(), POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
                continue;
            std::array<uint8_t, 512> chunk{};
            // Never takes more than is still missing, so later bytes stay queued for the next
            // call: for n = 600, at most 512 and then 88.
            const ssize_t got = ::read(m_master.Get(), chunk.data(), std::min(chunk.size(), n - bytes.size()));
            if (got <= 0)
                break;
            bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
        }
        return bytes;
    }

    uint32_t QueuedAtNear(CCommCOM&) override
    {
        int nQueued = 0;
        return ::ioctl(m_slave.Get(), FIONREAD, &nQueued) == 0 ? static_cast<uint32_t>(nQueued) : 0;
    }

    // The terminal's output stops for every descriptor on it, so the test's own does.
    void HoldOutput(CCommCOM&, bool bHeld) override { ::tcflow(m_slave.Get(), bHeld ? TCOOFF : TCOON); }

private:
    CPosixFd m_master;
    CPosixFd m_slave;
    std::string m_strName;
};

class CPullablePty : public CPullableLine {
public:
    explicit CPullablePty(SPty pty) : m_master(std::move(pty.master)), m_strName(std::move(pty.strName)) {}
    std::string NearName() const override { return m_strName; }
    // The kernel hangs the terminal up when its master closes, as it does when an adapter goes.
    void PullOut(CCommCOM&) override { m_master.Reset(); }

private:
    // Must stay the only master descriptor, since a duplicate would keep the terminal alive after
    // PullOut.
    CPosixFd m_master;
    std::string m_strName;
};

}  // namespace

std::unique_ptr<CPullableLine> MakePullableLine(std::string& strWhyNot)
{
    SPty pty;
    if (!OpenPty(pty, strWhyNot))
        return nullptr;
    pty.slave.Reset();
    return std::make_unique<CPullablePty>(std::move(pty));
}

std::unique_ptr<CTestLine> MakeTestLine(std::string& strWhyNot)
{
    SPty pty;
    if (!OpenPty(pty, strWhyNot))
        return nullptr;
    return std::make_unique<CPtyLine>(std::move(pty));
}
