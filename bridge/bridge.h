#pragma once
// The daemon: its configuration's serial lines, each with its owner thread, and one broker
// session. It keeps every retained message it published, so that each (re)connection to the
// broker can subscribe again and publish the bridge's status, availability and state anew.

#include "bridge/bridge_config.h"
#include "bridge/bridge_log.h"
#include "bridge/broker_session.h"
#include "bridge/line_owner.h"
#include "bridge/topics.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CBridge : public IBridgeOutput {
public:
    CBridge(const SBridgeConfig& config, CBridgeLog& log);
    ~CBridge() override;

    void Start();
    // Stops the lines, then publishes every controller and the bridge offline before it
    // disconnects from the broker.
    void Stop();

    void PublishRetained(const std::string& strTopic, const std::string& strPayload, bool bForce) override;
    void Publish(const std::string& strTopic, const std::string& strPayload) override;

private:
    void OnConnected();
    void OnMessage(const std::string& strTopic, const std::string& strPayload);
    void RepublishAll();

    SBridgeConfig m_config;
    CTopics m_topics;
    CBridgeLog& m_log;
    std::string m_strHaStatusTopic;

    std::mutex m_retainedLock;  // also orders each topic's publishes
    std::map<std::string, std::string> m_retained;
    // Events and responses that found the broker away, sent after the next connection.
    static constexpr size_t PENDING_MAX = 1000;
    std::deque<std::pair<std::string, std::string>> m_pending;

    std::vector<std::unique_ptr<CLineOwner>> m_lines;
    // The only topics acted on: each controller's set and get.
    struct SRoute {
        CLineOwner* pLine;
        size_t nSlot;
        bool bSet;
    };
    std::map<std::string, SRoute> m_routes;
    std::unique_ptr<CBrokerSession> m_pSession;
    bool m_bStarted = false;
};
