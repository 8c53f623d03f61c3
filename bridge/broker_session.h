#pragma once
// The bridge's connection to the broker: one thread runs the client's network loop, connects,
// and after a loss connects again with a backoff (1 s doubling to 30 s, with jitter), which
// starts again from 1 s only after a connection held for a minute: two bridges with one client
// id (a cloned station) take each other's connection slower and slower, and the log says so. The
// last will marks the bridge offline. Every accepted (re)connection calls onConnected, where the
// bridge subscribes again and republishes what it holds.

#include "bridge/bridge_config.h"
#include "bridge/bridge_log.h"
#include "bridge/mqtt_client.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class CBrokerSession {
public:
    struct SHandlers {
        std::function<void()> onConnected;  // on the loop thread
        std::function<void(const CMqttClient::SMessage& message)> onMessage;
        std::function<void()> onTick;  // on the loop thread, about every 100 ms
    };

    // Throws std::runtime_error when the client cannot be set up (TLS files, will).
    CBrokerSession(const SBrokerConfig& config, const std::string& strWillTopic, CBridgeLog& log, SHandlers handlers);
    ~CBrokerSession();
    CBrokerSession(const CBrokerSession&) = delete;
    CBrokerSession& operator=(const CBrokerSession&) = delete;

    void Start();
    // False when not connected (the message is not kept).
    // bAcknowledged: a retained message at QoS 1 too (the summary, as its readers agreed).
    bool Publish(const std::string& strTopic, const std::string& strPayload, bool bRetain, bool bAcknowledged = false);
    bool Subscribe(const std::string& strTopic, bool bRetainAsPublished = false);
    bool Unsubscribe(const std::string& strTopic);
    bool Connected() const { return m_bConnected; }

    // Publishes the last messages (retained), waits until the broker has acknowledged them (at
    // most the wait), then disconnects cleanly, so that the will is not sent, and ends the loop.
    void Stop(const std::vector<std::pair<std::string, std::string>>& lastRetained, std::chrono::milliseconds wait);

private:
    void Run();
    void Backoff();
    void OnConnect(int nCode);
    void OnPublish(int nMid);

    SBrokerConfig m_config;
    CBridgeLog& m_log;
    SHandlers m_handlers;
    CMqttClient m_client;

    std::thread m_thread;
    std::atomic<bool> m_bConnected{false};
    // Loop thread only.
    std::chrono::seconds m_backoff{1};
    std::chrono::steady_clock::time_point m_connectedAt;
    bool m_bHadConnection = false;  // the broker accepted this socket's connection
    // The broker closed a held connection, then took this client back at once: twice in a row
    // is what another client with the same id does (mosquitto closes without a reason).
    std::optional<std::chrono::steady_clock::time_point> m_closedByBrokerAt;
    int m_nQuickReturns = 0;
    int m_nDisconnectReason = -1;  // the last disconnect callback's code
    std::string m_strLibraryError;  // the library's last error line (a TLS failure's cause)

    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_bStopping = false;
    std::chrono::steady_clock::time_point m_stopDeadline;
    std::set<int> m_acked;  // acknowledged mids of the last messages
};
