// The network line on POSIX systems: a non-blocking TCP socket, waited on with poll().
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "transport/comm_net.h"
#include "transport/net_port_name.h"
#include "transport/posix_fd.h"
#include "transport/telnet_codec.h"

namespace {

using CClock = std::chrono::steady_clock;
using CDeadline = std::optional<CClock::time_point>;

// Parity and stop-bit codes as the port takes them (Windows numbering) and as RFC 2217 sends them.
struct SCodePair {
    uint8_t byPort;
    uint8_t byRfc2217;
};
constexpr SCodePair PARITY_CODES[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}};  // none odd even mark space
constexpr SCodePair STOP_CODES[] = {{0, 1}, {1, 3}, {2, 2}};                     // 1, 1.5, 2

template <size_t N>
std::optional<uint8_t> CodeOf(const SCodePair (&table)[N], uint8_t byPort)
{
    for (const SCodePair& pair : table)
        if (pair.byPort == byPort)
            return pair.byRfc2217;
    return std::nullopt;
}

int MillisecondsLeft(const CDeadline& deadline)
{
    if (!deadline)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - CClock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
}

enum class ESocketWait { READY, EXPIRED };

// Waits for the events, or an error or hang-up on the socket (READY too: the next call says
// which), or the deadline.
ESocketWait WaitForSocket(int fd, short nEvents, const CDeadline& deadline)
{
    for (;;) {
        const int nWaitMs = MillisecondsLeft(deadline);
        pollfd pfd{fd, nEvents, 0};
        const int n = ::poll(&pfd, 1, nWaitMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0)
            return ESocketWait::READY;
        if (n < 0 || nWaitMs == 0)
            return ESocketWait::EXPIRED;
    }
}

std::string ErrnoText(int nErrno)
{
    return std::strerror(nErrno);
}

// One connection attempt per address the name resolves to, all within the deadline.
CPosixFd Connect(const SNetAddress& address, const CDeadline& deadline, std::string& strError)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* pList = nullptr;
    const std::string strService = std::to_string(address.nPort);
    const int nResolve = ::getaddrinfo(address.strHost.c_str(), strService.c_str(), &hints, &pList);
    if (nResolve != 0) {
        strError = "cannot resolve " + address.strHost + ": " + ::gai_strerror(nResolve);
        return CPosixFd();
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(pList, &::freeaddrinfo);

    strError = "no address for " + address.strHost;
    for (const addrinfo* p = pList; p != nullptr; p = p->ai_next) {
        CPosixFd fd(::socket(p->ai_family, p->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, p->ai_protocol));
        if (!fd.IsValid()) {
            strError = "socket: " + ErrnoText(errno);
            continue;
        }
        int nError = 0;
        if (::connect(fd.Get(), p->ai_addr, p->ai_addrlen) != 0) {
            nError = errno;
            if (nError == EINPROGRESS) {
                if (WaitForSocket(fd.Get(), POLLOUT, deadline) == ESocketWait::EXPIRED) {
                    strError = "no connection to " + address.strHost + " within the timeout";
                    return CPosixFd();
                }
                socklen_t nLength = sizeof nError;
                if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &nError, &nLength) != 0)
                    nError = errno;
            }
        }
        if (nError != 0) {
            strError = "connecting to " + address.strHost + ": " + ErrnoText(nError);
            continue;
        }
        // Frames are small and answered at once; Nagle would hold each back for an ACK.
        int nOn = 1;
        ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
        return fd;
    }
    return CPosixFd();
}

enum class ESend { SENT, LOST, EXPIRED };

ESend SendAll(int fd, const std::vector<uint8_t>& bytes, size_t& nSent, const CDeadline& deadline)
{
    nSent = 0;
    while (nSent < bytes.size()) {
        // MSG_NOSIGNAL: a closed connection is a result, not a signal that ends the process.
        const ssize_t n = ::send(fd, bytes.data() + nSent, bytes.size() - nSent, MSG_NOSIGNAL);
        if (n > 0) {
            nSent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (WaitForSocket(fd, POLLOUT, deadline) == ESocketWait::EXPIRED)
                return ESend::EXPIRED;
            continue;
        }
        return ESend::LOST;
    }
    return ESend::SENT;
}

} // namespace

struct CCommNet::SNetLine {
    static constexpr size_t PUMP_MOST = 65536;
    CPosixFd fd;
    ENetMode mode = ENetMode::Raw;
    CTelnetCodec codec;
    std::vector<uint8_t> data;   // received and decoded, not yet read
    std::vector<uint8_t> reply;  // negotiation answers not yet sent
    bool bLost = false;          // the peer closed or reset the connection

    // Takes what the socket holds without waiting; false once the connection is gone.
    bool Pump()
    {
        uint8_t raw[4096];
        for (;;) {
            const ssize_t n = ::recv(fd.Get(), raw, sizeof raw, MSG_DONTWAIT);
            if (n > 0) {
                if (mode == ENetMode::Rfc2217)
                    codec.Decode(raw, static_cast<size_t>(n), data, reply);
                else
                    data.insert(data.end(), raw, raw + n);
                // A peer that floods is read in bounded steps, between which the caller runs.
                if (static_cast<size_t>(n) < sizeof raw || data.size() >= PUMP_MOST)
                    break;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            bLost = true;  // 0: closed by the peer; anything else: reset or unreachable
            return false;
        }
        if (!reply.empty()) {
            size_t nSent = 0;
            // Answers are a few bytes; a connection that cannot take them now is not waited on.
            if (SendAll(fd.Get(), reply, nSent, CClock::now()) == ESend::LOST) {
                bLost = true;
                return false;
            }
            reply.erase(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(nSent));
        }
        return true;
    }

    // Pumps until the condition holds; false when the connection went or the deadline passed.
    template <typename Done>
    bool PumpUntil(Done&& done, const CDeadline& deadline)
    {
        while (!done()) {
            if (WaitForSocket(fd.Get(), POLLIN, deadline) == ESocketWait::EXPIRED || !Pump())
                return false;
        }
        return true;
    }
};

void CCommNet::SNetLineDeleter::operator()(SNetLine* pLine) const noexcept
{
    delete pLine;
}

CCommNet::CCommNet() = default;

CCommNet::~CCommNet()
{
    Close();
}

bool CCommNet::IsOpen() const
{
    return m_pLine != nullptr;
}

int CCommNet::Establish()
{
    if (m_pLine)
        return COMM_ALREADY_OPEN;
    m_strError.clear();

    SNetAddress address;
    if (!ParseNetPortName(m_strPort, address, m_strError))
        return COMM_OPEN_FAILED;
    const uint32_t dwBound = m_dwOpenTimeout != 0 ? m_dwOpenTimeout : m_dwTimeout;
    CDeadline deadline;
    if (dwBound != 0)
        deadline = CClock::now() + std::chrono::milliseconds(dwBound);

    std::unique_ptr<SNetLine, SNetLineDeleter> pLine(new SNetLine);
    pLine->fd = Connect(address, deadline, m_strError);
    if (!pLine->fd.IsValid())
        return COMM_OPEN_FAILED;
    pLine->mode = address.mode;

    if (address.mode == ENetMode::Rfc2217) {
        const auto parity = CodeOf(PARITY_CODES, m_byParity);
        const auto stop = CodeOf(STOP_CODES, m_byStopBits);
        if (!parity || !stop) {
            m_strError = "parity or stop bits the COM-port option cannot ask for";
            return COMM_CONFIG_FAILED;
        }
        const SComPortSettings asked{m_dwBaudRate, m_byByteSize, *parity, *stop};
        SNetLine& line = *pLine;
        std::vector<uint8_t> out;
        size_t nSent = 0;
        line.codec.Start(out);
        const auto send = [&] { return SendAll(line.fd.Get(), out, nSent, deadline) == ESend::SENT; };
        const auto agreed = [&] {
            return line.codec.ComPort() == EOptionState::On || line.codec.ComPortRefused();
        };
        if (!send() || !line.PumpUntil(agreed, deadline)) {
            m_strError = line.bLost ? "the device server closed the connection during Telnet negotiation"
                                    : "the device server did not agree to the COM-port option (RFC 2217) within the timeout";
            return COMM_CONFIG_FAILED;
        }
        if (line.codec.ComPortRefused()) {
            m_strError = "the device server refused the COM-port option (RFC 2217); is it a raw TCP port (tcp://)?";
            return COMM_CONFIG_FAILED;
        }
        out.clear();
        CTelnetCodec::SettingsRequest(asked, out);
        if (!send() || !line.PumpUntil([&] { return line.codec.SettingsAnswered(); }, deadline)) {
            m_strError = line.bLost ? "the device server closed the connection while setting the line"
                                    : "the device server did not answer the line settings within the timeout";
            return COMM_CONFIG_FAILED;
        }
        if (!(line.codec.Applied() == asked)) {
            const SComPortSettings& got = line.codec.Applied();
            m_strError = "the device server applied " + std::to_string(got.dwBaudRate) + " baud, " +
                         std::to_string(got.byDataSize) + " data bits, parity code " + std::to_string(got.byParity) +
                         ", stop code " + std::to_string(got.byStopSize) + " instead of the settings asked for";
            return COMM_CONFIG_FAILED;
        }
    }

    m_pLine = std::move(pLine);
    return COMM_OK;
}

int CCommNet::Close()
{
    if (!m_pLine)
        return COMM_CLOSE_NOT_OPEN;
    const bool bClosed = m_pLine->fd.Reset();
    m_pLine.reset();
    return bClosed ? COMM_OK : COMM_CLOSE_FAILED;
}

int CCommNet::Write(const uint8_t* pData, uint32_t dwCount, uint32_t& dwWritten)
{
    dwWritten = 0;
    if (!m_pLine)
        return COMM_NOT_OPEN;
    SNetLine& line = *m_pLine;
    if (line.bLost)
        return COMM_LOST;

    // Negotiation answers still owed go first, so that the server never reads them inside data.
    std::vector<uint8_t> out;
    out.swap(line.reply);
    if (line.mode == ENetMode::Rfc2217)
        CTelnetCodec::Escape(pData, dwCount, out);
    else
        out.insert(out.end(), pData, pData + dwCount);

    // Bounded as a serial port's write is: a server that takes nothing more holds a stalled line.
    const CDeadline deadline = CClock::now() + std::chrono::milliseconds(WriteBoundMs(static_cast<uint32_t>(out.size())));
    size_t nSent = 0;
    const ESend sent = SendAll(line.fd.Get(), out, nSent, deadline);
    if (sent == ESend::LOST) {
        line.bLost = true;
        return COMM_LOST;
    }
    if (sent == ESend::EXPIRED)
        return COMM_STALLED;
    dwWritten = dwCount;
    return COMM_OK;
}

int CCommNet::Read(uint8_t* pBuffer, uint32_t dwCapacity, uint32_t& dwReceived)
{
    dwReceived = 0;
    if (!m_pLine)
        return COMM_NOT_OPEN;
    SNetLine& line = *m_pLine;
    if (!line.bLost)
        line.Pump();
    if (line.data.empty())
        return line.bLost ? COMM_LOST : COMM_NOTHING;
    const size_t n = std::min<size_t>(dwCapacity, line.data.size());
    std::copy_n(line.data.begin(), n, pBuffer);
    line.data.erase(line.data.begin(), line.data.begin() + static_cast<std::ptrdiff_t>(n));
    dwReceived = static_cast<uint32_t>(n);
    return COMM_OK;
}

int CCommNet::WaitForInput(uint32_t dwMilliseconds)
{
    if (!m_pLine)
        return COMM_NOT_OPEN;
    SNetLine& line = *m_pLine;
    // Negotiation bytes wake the wait without being input; only data ends it.
    const bool bData = line.PumpUntil([&] { return !line.data.empty() || line.bLost; },
                                      CClock::now() + std::chrono::milliseconds(dwMilliseconds));
    if (!line.data.empty())
        return COMM_OK;
    if (line.bLost)
        return COMM_LOST;
    return bData ? COMM_OK : COMM_NOTHING;
}
