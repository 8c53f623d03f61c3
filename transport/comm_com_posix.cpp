// The serial port on POSIX systems (termios): what the CLI, the simulator and the native tests
// use. The result codes and out-arguments follow the Windows implementation exactly.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "transport/comm_com.h"
#include "transport/comm_com_posix_port.h"
#include "transport/open_failure_posix.h"

namespace {

struct SBaudRate {
    uint32_t dwRate;
    speed_t speed;
};

// The standard rates that termios can set; any other rate fails the configuration.
constexpr SBaudRate BAUD_RATES[] = {
    {110, B110},       {300, B300},       {600, B600},       {1200, B1200},     {2400, B2400},
    {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

struct SByteSize {
    uint8_t byBits;
    tcflag_t flag;
};
constexpr SByteSize BYTE_SIZES[] = {{5, CS5}, {6, CS6}, {7, CS7}, {8, CS8}};

// Parity and stop-bit codes are numbered as Windows numbers them.
struct SParity {
    uint8_t byCode;
    tcflag_t flags;
};
constexpr SParity PARITIES[] = {{0, 0}, {1, PARENB | PARODD}, {2, PARENB}};

struct SStopBits {
    uint8_t byCode;
    tcflag_t flags;
};
constexpr SStopBits STOP_BITS[] = {{0, 0}, {2, CSTOPB}};

template <typename Table, typename Key, typename Field>
auto Find(const Table& table, Key key, Field field) -> decltype(&table[0])
{
    for (const auto& entry : table)
        if (entry.*field == key)
            return &entry;
    return nullptr;
}

using CClock = std::chrono::steady_clock;

// How a tty reports that its device went away: a USB adapter pulled out, the far end of a
// pseudo-terminal closed (the kernel hangs the tty up in both cases).
bool IsGone(int nErrno)
{
    return nErrno == EIO || nErrno == ENXIO || nErrno == ENODEV;
}

constexpr short GONE_EVENTS = POLLERR | POLLHUP | POLLNVAL;

bool Configure(int fd, const CCommCOM& port)
{
    const auto* pBaud = Find(BAUD_RATES, port.m_dwBaudRate, &SBaudRate::dwRate);
    const auto* pSize = Find(BYTE_SIZES, port.m_byByteSize, &SByteSize::byBits);
    const auto* pParity = Find(PARITIES, port.m_byParity, &SParity::byCode);
    const auto* pStop = Find(STOP_BITS, port.m_byStopBits, &SStopBits::byCode);
    if (!pBaud || !pSize || !pParity || !pStop)
        return false;

    // Built from zero rather than from the port's current state, which another program may have
    // left with parity marking, echo or flow control: no input or output processing, no flow
    // control, no modem control, and reads that take only what is queued and never wait.
    termios tio{};
    tio.c_cflag = CLOCAL | CREAD | pSize->flag | pParity->flags | pStop->flags;
    if (::cfsetispeed(&tio, pBaud->speed) != 0 || ::cfsetospeed(&tio, pBaud->speed) != 0)
        return false;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0)
        return false;

    // A freshly opened port starts with empty queues, as it does on Windows.
    ::tcflush(fd, TCIOFLUSH);
    // The controller needs neither line; a pseudo-terminal has none, so failure is ignored.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIC, &lines);
    // Keeps out programs that do not take the lock below (not effective against root).
    ::ioctl(fd, TIOCEXCL);
    return true;
}

enum class EWait { READY, GONE, EXPIRED };

// Waits until fd reports nEvents, or it hangs up, or the deadline passes (none: no bound).
EWait WaitFor(int fd, short nEvents, const std::optional<CClock::time_point>& deadline)
{
    for (;;) {
        int nWaitMs = -1;
        if (deadline) {
            // Rounded up, so that the wait never ends before the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - CClock::now());
            if (left.count() <= 0)
                nWaitMs = 0;
            else
                nWaitMs = static_cast<int>(std::min<int64_t>(left.count(), 60000));
        }
        pollfd pfd{fd, nEvents, 0};
        const int n = ::poll(&pfd, 1, nWaitMs);
        if (n < 0 && errno == EINTR)
            continue;
        // A poll that cannot wait at all (out of memory) says nothing about the device.
        if (n < 0)
            return EWait::EXPIRED;
        if (pfd.revents & GONE_EVENTS)
            return EWait::GONE;
        if (pfd.revents & nEvents)
            return EWait::READY;
        if (nWaitMs == 0)
            return EWait::EXPIRED;
    }
}

enum class EDrain { EMPTY, GONE, EXPIRED };

// Waits until the driver has sent what it holds, by its output count rather than tcdrain, which
// can block for ever on a stalled USB adapter. Sleeps about as long as the queued bytes take on
// the wire between looks.
EDrain Drain(int fd, const CLineTiming& timing, CClock::time_point deadline)
{
    for (;;) {
        int nQueued = 0;
        if (::ioctl(fd, TIOCOUTQ, &nQueued) != 0)
            return IsGone(errno) ? EDrain::GONE : EDrain::EMPTY;
        if (nQueued <= 0)
            return EDrain::EMPTY;
        const auto now = CClock::now();
        if (now >= deadline)
            return EDrain::EXPIRED;
        const auto wire = std::chrono::ceil<std::chrono::microseconds>(timing.WireTime(nQueued));
        std::this_thread::sleep_for(std::min(std::max(wire, std::chrono::microseconds(100)),
                                             std::chrono::ceil<std::chrono::microseconds>(deadline - now)));
    }
}

}  // namespace

int CCommCOM::OpenPort()
{
    std::unique_ptr<SOpenPort, SOpenPortDeleter> pOpen(new SOpenPort);
    pOpen->fd.Reset(::open(m_strPort.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!pOpen->fd.IsValid()) {
        m_openFailure = DescribeOpenError(m_strPort, errno);
        return COMM_OPEN_FAILED;
    }
    // Exclusive like share mode 0 on Windows, also between two objects of this process.
    if (::flock(pOpen->fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        const int nError = errno;
        m_openFailure = nError == EWOULDBLOCK ? DescribeBusy(m_strPort, nError) : DescribeOpenError(m_strPort, nError);
        return COMM_OPEN_FAILED;
    }
    if (!::isatty(pOpen->fd.Get())) {
        m_openFailure = DescribeNotATerminal(m_strPort);
        return COMM_CONFIG_FAILED;
    }
    if (!Configure(pOpen->fd.Get(), *this)) {
        m_openFailure.kind = EOpenFailure::Unknown;
        m_openFailure.nSystemError = errno;
        m_openFailure.strReason = "the line settings were not taken";
        return COMM_CONFIG_FAILED;
    }
    m_pOpen = std::move(pOpen);
    return COMM_OK;
}

bool CCommCOM::ClosePort()
{
    ::ioctl(m_pOpen->fd.Get(), TIOCNXCL);
    // POSIX releases the descriptor even when close reports an error, so the port counts as
    // closed either way; keeping it would close a reused descriptor later.
    const bool bClosed = m_pOpen->fd.Reset();
    m_pOpen.reset();
    return bClosed;
}

int CCommCOM::WritePort(const uint8_t* pData, uint32_t dwCount, uint32_t& dwDone)
{
    const int fd = m_pOpen->fd.Get();
    const CClock::time_point deadline = CClock::now() + std::chrono::milliseconds(WriteBoundMs(dwCount));

    bool bStalled = false;
    while (dwDone < dwCount) {
        const ssize_t n = ::write(fd, pData + dwDone, dwCount - dwDone);
        if (n > 0) {
            dwDone += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const EWait wait = WaitFor(fd, POLLOUT, deadline);
            if (wait == EWait::READY)
                continue;
            if (wait == EWait::GONE)
                return COMM_LOST;
            bStalled = true;
            break;
        }
        if (n < 0 && IsGone(errno))
            return COMM_LOST;
        break;
    }

    if (dwDone != 0 && !bStalled) {
        const EDrain drain = Drain(fd, LineTimingOf(*this), deadline);
        if (drain == EDrain::GONE)
            return COMM_LOST;
        bStalled = drain == EDrain::EXPIRED;
    }
    if (bStalled) {
        // What the stalled driver still holds must not go out later behind the caller's back.
        ::tcflush(fd, TCOFLUSH);
        return COMM_STALLED;
    }
    return COMM_OK;
}

int CCommCOM::ReadPort(uint8_t* pBuffer, uint32_t dwCapacity, uint32_t& dwGot, uint32_t& dwWanted)
{
    const int fd = m_pOpen->fd.Get();

    int nQueued = 0;
    if (::ioctl(fd, FIONREAD, &nQueued) != 0)
        return IsGone(errno) ? COMM_LOST : COMM_NOTHING;
    if (nQueued <= 0)
        return COMM_NOTHING;
    dwWanted = std::min(dwCapacity, static_cast<uint32_t>(nQueued));

    while (dwGot < dwWanted) {
        const ssize_t n = ::read(fd, pBuffer + dwGot, dwWanted - dwGot);
        if (n > 0)
            dwGot += static_cast<uint32_t>(n);
        else if (n < 0 && IsGone(errno) && dwGot == 0)
            return COMM_LOST;
        else if (!(n < 0 && errno == EINTR))
            break;
    }
    return COMM_OK;
}

int CCommCOM::WaitPort(uint32_t dwMilliseconds)
{
    const int fd = m_pOpen->fd.Get();
    switch (WaitFor(fd, POLLIN, CClock::now() + std::chrono::milliseconds(dwMilliseconds))) {
    case EWait::READY:
        return COMM_OK;
    case EWait::GONE:
        return COMM_LOST;
    case EWait::EXPIRED:
        break;
    }
    return COMM_NOTHING;
}

void CCommCOM::SOpenPortDeleter::operator()(SOpenPort* pOpen) const noexcept
{
    delete pOpen;
}
