#pragma once
// The daemon: its configuration's serial lines, each a line service with its MQTT front, and one
// broker session. It keeps every retained message it published, so that each (re)connection to the
// broker can subscribe again and publish the bridge's status, availability and state anew.
// The rule for readers: a controller's availability holds only while the bridge's status is
// "online"; on a stop every controller is published "offline" before the status, and after a
// crash the broker publishes the status "offline" by the last will.

#include "bridge/bridge_config.h"
#include "bridge/bridge_log.h"
#include "bridge/bridge_output.h"
#include "bridge/audit_log.h"
#include "bridge/broker_session.h"
#include "bridge/line_service.h"
#include "bridge/metrics_collector.h"
#include "bridge/metrics_server.h"
#include "bridge/gige_server.h"
#include "bridge/modbus_front.h"
#include "bridge/recipe_runner.h"
#include "bridge/mqtt_front.h"
#include "bridge/topics.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

// What a reload changes in a line's settings ("poll_interval 5000 ms -> 1000 ms; ..."), empty for none.
std::string LineChanges(const SLineConfig& was, std::chrono::milliseconds wasPoll, const SLineConfig& now,
                        std::chrono::milliseconds nowPoll);

class CBridge : public IBridgeOutput {
public:
    CBridge(const SBridgeConfig& config, CBridgeLog& log);
    ~CBridge() override;

    void Start();
    // Answers the waiting commands "shutting_down", stops the lines, then publishes every
    // controller and the bridge offline before it disconnects from the broker; within 5 s
    // whatever the lines do. False when a line's thread is still in an exchange: the process
    // must then end without destroying this object.
    bool Stop();
    // SIGHUP: when only the lines or the poll interval changed, a line whose settings are the
    // same keeps running; a changed one is swapped when its exchange in progress ends, however
    // long its timeout; a removed controller's retained topics are cleared. False, with nothing
    // changed, when the broker, site, host or Home Assistant settings changed: the caller
    // stops this bridge (StopForReload) and starts another.
    bool Reload(const SBridgeConfig& next);
    // Stop for a reload: the lines' exchanges in progress end, however long they take.
    void StopForReload();

    void PublishRetained(const std::string& strTopic, const std::string& strPayload, bool bForce = false,
                         bool bAcknowledged = false) override;
    void Publish(const std::string& strTopic, const std::string& strPayload) override;
    void MaxCurrentKnown(const std::string& strId, int nChannel, int nMaxMa) override;

private:
    void OnConnected();
    void OnMessage(const CMqttClient::SMessage& message);
    void OnTick();
    bool StopLines(bool bWaitAll);
    struct SLine {
        std::unique_ptr<CLineService> pService;
        std::unique_ptr<CMqttFront> pFront;
    };
    SLine MakeLine(const SLineConfig& config, size_t nIndex, std::chrono::milliseconds poll);
    void Route(const SLine& line);
    void ClearController(const std::string& strId);
    void RepublishAll();
    void RemoveStaleDiscovery(std::string_view inventory);
    std::string DiscoveryInventoryTopic() const;

    // The Modbus and GigE Vision fronts and the recipes (bridge_fronts.cpp); lookups hold m_linesLock.
    void MakeFronts();
    void MakeGige();
    std::vector<SRecipe> ReadRecipes();
    void OnRecipeMessage(const CMqttClient::SMessage& message);
    std::string RecipeTopic(const char* pszLeaf) const;
    bool Locate(const std::string& strId, size_t& nLine, size_t& nSlot) const;
    std::string IdOfUnit(int nUnitId) const;
    std::set<std::string> ControllerIds() const;
    std::optional<SControllerSnapshot> SnapshotOf(const std::string& strId);
    void SubmitTo(const std::string& strId, SLineCommand command, CLineDone done);

    SBridgeConfig m_config;
    CTopics m_topics;
    CBridgeLog& m_log;
    std::string m_strHaStatusTopic;

    std::mutex m_retainedLock;  // also orders each topic's publishes
    std::map<std::string, std::string> m_retained;
    std::set<std::string> m_acknowledged;  // retained topics that go at QoS 1
    // Events and responses that found the broker away, sent after the next connection.
    static constexpr size_t PENDING_MAX = 1000;
    std::deque<std::pair<std::string, std::string>> m_pending;

    CFrontMemory m_memory;
    // Every line's observers beside its front; they outlive the lines.
    CAuditLog m_audit;
    CMetricsCollector m_metrics;
    // Guards the lines and routes against a reload; taken before m_retainedLock.
    std::mutex m_linesLock;
    std::vector<SLine> m_lines;
    // The only topics acted on: each controller's set and get.
    struct SRoute {
        CMqttFront* pFront;
        size_t nSlot;
        bool bSet;
    };
    std::map<std::string, SRoute> m_routes;
    std::unique_ptr<CBrokerSession> m_pSession;
    bool m_bStarted = false;
    bool m_bClosing = false;  // the last messages are out: nothing more from the lines

    // Home Assistant: the known maxima per controller, and a coalesced republish.
    std::map<std::string, std::vector<int>> m_maxima;
    std::optional<std::chrono::steady_clock::time_point> m_haRepublishAt;  // loop thread only

    // GET /metrics, when configured; it reads the lines, so it goes before them.
    std::string MetricsBody();
    std::unique_ptr<CMetricsServer> m_pMetricsServer;
    std::unique_ptr<CRecipeRunner> m_pRecipes;
    std::unique_ptr<CModbusFront> m_pModbus;
    std::unique_ptr<CGigeServer> m_pGige;
};
