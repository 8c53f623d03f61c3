#include "bridge/metrics_server.h"

#include "bridge/metrics_text.h"

#include <algorithm>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// After accept() ran out of descriptors, it is tried again after this pause.
constexpr std::chrono::milliseconds ACCEPT_RETRY{100};
constexpr size_t SEND_BUFFER_MAX = 4 * 1024 * 1024;

struct SConnection {
    CPosixFd fd;
    std::string strIn;
    std::string strOut;
    size_t nSent = 0;
    bool bAnswered = false;
    Clock::time_point deadline;

    // Answered and fully sent, or failed: nothing more to do, and no slot to hold.
    bool Ended() const { return !fd.IsValid() || (bAnswered && nSent == strOut.size()); }
};

std::string Response(const char* pszStatus, const char* pszContentType, const std::string& strBody,
                     const char* pszExtraHeader = "")
{
    std::string out = std::string("HTTP/1.1 ") + pszStatus + "\r\nContent-Type: " + pszContentType +
                      "\r\nContent-Length: " + std::to_string(strBody.size()) + "\r\n" + pszExtraHeader +
                      "Connection: close\r\n\r\n";
    out += strBody;
    return out;
}

} // namespace

bool SplitListenAddress(const std::string& strListen, int nDefaultPort, std::string& strHost, int& nPort)
{
    std::string strPort;
    if (!strListen.empty() && strListen[0] == '[') {
        const size_t nClose = strListen.find(']');
        if (nClose == std::string::npos)
            return false;
        strHost = strListen.substr(1, nClose - 1);
        if (nClose + 1 < strListen.size()) {
            if (strListen[nClose + 1] != ':')
                return false;
            strPort = strListen.substr(nClose + 2);
        }
    } else {
        const size_t nColon = strListen.find(':');
        if (nColon != std::string::npos && strListen.find(':', nColon + 1) != std::string::npos)
            return false;  // a bare IPv6 address needs its brackets
        strHost = strListen.substr(0, nColon);
        if (nColon != std::string::npos)
            strPort = strListen.substr(nColon + 1);
    }
    if (strHost.empty())
        return false;
    if (strListen.find_first_of(" \t\r\n") != std::string::npos)
        return false;
    nPort = nDefaultPort;
    if (strListen.back() == ':')
        return false;
    if (!strPort.empty()) {
        if (strPort.size() > 5 || strPort.find_first_not_of("0123456789") != std::string::npos)
            return false;
        nPort = std::stoi(strPort);
        if (nPort < 1 || nPort > 65535)
            return false;
    }
    return true;
}

CMetricsServer::CMetricsServer(const std::string& strHost, int nPort, CBody body, CBridgeLog& log)
    : m_body(std::move(body)), m_log(log)
{
    const std::string strAddress = strHost + ":" + std::to_string(nPort);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* pFound = nullptr;
    const std::string strPort = std::to_string(nPort);
    if (const int nError = getaddrinfo(strHost.c_str(), strPort.c_str(), &hints, &pFound); nError != 0)
        throw std::runtime_error("metrics: " + strAddress + ": " + gai_strerror(nError));
    std::string strWhy = "no address";
    for (addrinfo* p = pFound; p != nullptr && !m_listen.IsValid(); p = p->ai_next) {
        CPosixFd fd(::socket(p->ai_family, p->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, p->ai_protocol));
        const int nOn = 1;
        if (fd.IsValid() && ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn) == 0 &&
            ::bind(fd.Get(), p->ai_addr, p->ai_addrlen) == 0 && ::listen(fd.Get(), SOMAXCONN) == 0)
            m_listen = std::move(fd);
        else
            strWhy = std::strerror(errno);
    }
    freeaddrinfo(pFound);
    if (!m_listen.IsValid())
        throw std::runtime_error("metrics: cannot listen on " + strAddress + ": " + strWhy);
    sockaddr_storage bound{};
    socklen_t nLength = sizeof bound;
    ::getsockname(m_listen.Get(), reinterpret_cast<sockaddr*>(&bound), &nLength);
    m_nPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    m_wake = CPosixFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!m_wake.IsValid())
        throw std::runtime_error(std::string("metrics: eventfd: ") + std::strerror(errno));
}

CMetricsServer::~CMetricsServer() { Stop(); }

std::string CMetricsServer::Answer(const std::string& strRequest, size_t nHeadEnd)
{
    if (nHeadEnd == std::string::npos || nHeadEnd + 4 > REQUEST_MAX_BYTES)
        return Response("431 Request Header Fields Too Large", "text/plain", "request too large\n");
    // The request line: METHOD SP TARGET SP HTTP/1.x
    const std::string strLine = strRequest.substr(0, strRequest.find("\r\n"));
    const size_t nSp1 = strLine.find(' ');
    const size_t nSp2 = nSp1 == std::string::npos ? nSp1 : strLine.find(' ', nSp1 + 1);
    if (nSp2 == std::string::npos || strLine.compare(nSp2 + 1, 7, "HTTP/1.") != 0)
        return Response("400 Bad Request", "text/plain", "bad request\n");
    const std::string strMethod = strLine.substr(0, nSp1);
    std::string strPath = strLine.substr(nSp1 + 1, nSp2 - nSp1 - 1);
    strPath = strPath.substr(0, strPath.find('?'));
    if (strPath != "/metrics")
        return Response("404 Not Found", "text/plain", "not found; the metrics are on /metrics\n");
    if (strMethod != "GET")
        return Response("405 Method Not Allowed", "text/plain", "only GET\n", "Allow: GET\r\n");
    return Response("200 OK", METRICS_CONTENT_TYPE, m_body());
}

void CMetricsServer::Start()
{
    m_thread = std::thread([this] {
        try {
            Run();
        } catch (const std::exception& e) {
            m_log.Error(std::string("metrics endpoint stopped: ") + e.what());
        }
    });
}

void CMetricsServer::Stop()
{
    if (!m_thread.joinable())
        return;
    const uint64_t nOne = 1;
    (void)!::write(m_wake.Get(), &nOne, sizeof nOne);
    m_thread.join();
}

void CMetricsServer::Run()
{
    std::vector<SConnection> connections;
    std::vector<pollfd> fds;
    // While accept() is out of descriptors: when to try it again (min: accepting).
    Clock::time_point acceptPausedUntil = Clock::time_point::min();
    // Reads the request until it is whole, answers it, and sends what the socket takes now.
    const auto Progress = [this](SConnection& c) {
        if (!c.bAnswered) {
            char buffer[2048];
            const ssize_t n = ::recv(c.fd.Get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    c.fd.Reset();
                return;
            }
            c.strIn.append(buffer, static_cast<size_t>(n));
            const size_t nEnd = c.strIn.find("\r\n\r\n");
            if (nEnd == std::string::npos && c.strIn.size() < REQUEST_MAX_BYTES)
                return;
            c.bAnswered = true;
            c.strOut = Answer(c.strIn, nEnd);
            // A send buffer that takes the whole answer at once spares the loop a wake-up per
            // buffer's worth (the kernel caps it at net.core.wmem_max).
            const int nBuffer = static_cast<int>(std::min<size_t>(c.strOut.size(), SEND_BUFFER_MAX));
            ::setsockopt(c.fd.Get(), SOL_SOCKET, SO_SNDBUF, &nBuffer, sizeof nBuffer);
        }
        while (c.nSent < c.strOut.size()) {
            const ssize_t n = ::send(c.fd.Get(), c.strOut.data() + c.nSent, c.strOut.size() - c.nSent, MSG_NOSIGNAL);
            if (n <= 0) {
                if (errno != EAGAIN && errno != EINTR)
                    c.fd.Reset();
                return;
            }
            c.nSent += static_cast<size_t>(n);
        }
    };
    for (;;) {
        const Clock::time_point now = Clock::now();
        // Answered and fully sent, failed, or out of time: the slot is freed.
        std::erase_if(connections, [&](const SConnection& c) {
            return c.Ended() || now >= c.deadline;
        });
        const bool bAcceptPaused = now < acceptPausedUntil;

        fds.clear();
        fds.push_back({m_wake.Get(), POLLIN, 0});
        fds.push_back({bAcceptPaused ? -1 : m_listen.Get(), POLLIN, 0});
        Clock::time_point next = now + CONNECTION_LIFETIME;
        if (bAcceptPaused)
            next = std::min(next, acceptPausedUntil);
        for (const SConnection& c : connections) {
            fds.push_back({c.fd.Get(), static_cast<short>(c.bAnswered ? POLLOUT : POLLIN), 0});
            next = std::min(next, c.deadline);
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(wait.count(), 0))) < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        if (fds[0].revents != 0)
            return;

        for (size_t i = 0; i < connections.size(); ++i)
            if (fds[i + 2].revents != 0)
                Progress(connections[i]);

        if (fds[1].revents != 0) {
            // Take every waiting connection; beyond the bound they are closed at once, so that
            // the backlog never fills with ones that would wait for nothing.
            for (;;) {
                CPosixFd fd(::accept4(m_listen.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
                if (!fd.IsValid()) {
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                        m_log.Warning(std::string("metrics: accept: ") + std::strerror(errno));
                        acceptPausedUntil = Clock::now() + ACCEPT_RETRY;
                    }
                    break;
                }
                if (connections.size() >= CONNECTIONS_MAX)
                    continue;
                SConnection c;
                c.fd = std::move(fd);
                c.deadline = Clock::now() + CONNECTION_LIFETIME;
                // The request is often there already: answering now saves a turn of the loop,
                // and a connection answered whole (or failed) here holds no slot, so that a
                // flood of quick scrapes never turns away the one behind it.
                Progress(c);
                if (!c.Ended())
                    connections.push_back(std::move(c));
            }
        }
    }
}
