#pragma once
// GET /metrics over HTTP/1.x, on a thread of its own that waits in poll(): nothing it does can
// hold up a line. Every connection is bounded in request bytes and lifetime, and the number of
// connections is bounded (beyond it a new one is closed at once), so that a flood or a slow
// reader costs a slot, never the daemon. One request per connection; the answer closes it.
//
// A minimal server of our own rather than a library: one path, one method, no TLS and no
// keep-alive need fewer lines here than a library's configuration and threading rules would.

#include "bridge/bridge_log.h"
#include "transport/posix_fd.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

class CMetricsServer {
public:
    static constexpr size_t CONNECTIONS_MAX = 64;
    static constexpr size_t REQUEST_MAX_BYTES = 8192;
    // A connection that has not been answered and read by then is closed.
    static constexpr std::chrono::seconds CONNECTION_LIFETIME{30};

    using CBody = std::function<std::string()>;

    // Binds and listens at once (throws std::runtime_error naming the address when it cannot);
    // nPort 0 takes any free port (see Port()).
    CMetricsServer(const std::string& strHost, int nPort, CBody body, CBridgeLog& log);
    ~CMetricsServer();
    CMetricsServer(const CMetricsServer&) = delete;
    CMetricsServer& operator=(const CMetricsServer&) = delete;

    int Port() const { return m_nPort; }
    void Start();
    void Stop();

private:
    void Run();
    // The whole response to a request whose head ends at nHeadEnd (npos: it did not end in time).
    std::string Answer(const std::string& strRequest, size_t nHeadEnd);

    CBody m_body;
    CBridgeLog& m_log;
    int m_nPort = 0;
    CPosixFd m_listen;
    CPosixFd m_wake;  // an eventfd: Stop() makes it readable
    std::thread m_thread;
};

// "HOST:PORT", "[V6]:PORT", or a host alone with the default port; false when it is none of those.
bool SplitListenAddress(const std::string& strListen, int nDefaultPort, std::string& strHost, int& nPort);
