#include "bridge/bridge.h"

#include "bridge/ha_discovery.h"

#include <nlohmann/json.hpp>

#include <set>

namespace {

using Clock = std::chrono::steady_clock;

// A stop ends within 5 s: the lines get the first part, the last messages the rest.
constexpr std::chrono::milliseconds LINES_STOP_WAIT{2000};
constexpr std::chrono::milliseconds LAST_MESSAGES_WAIT{1500};
// Home Assistant coming online (often several times, from several clients) is answered once.
constexpr std::chrono::milliseconds HA_REPUBLISH_DELAY{1000};

} // namespace

CBridge::CBridge(const SBridgeConfig& config, CBridgeLog& log)
    : m_config(config), m_topics(config.strSite, config.strHost), m_log(log),
      m_strHaStatusTopic(config.strHaPrefix + "/status")
{
    for (size_t nLine = 0; nLine < m_config.lines.size(); ++nLine) {
        m_lines.push_back(std::make_unique<CLineOwner>(m_config.lines[nLine], nLine, m_topics, m_config.poll, *this, m_log));
        CLineOwner* pLine = m_lines.back().get();
        for (size_t i = 0; i < pLine->ControllerCount(); ++i) {
            m_routes[m_topics.Set(pLine->ControllerId(i))] = {pLine, i, true};
            m_routes[m_topics.Get(pLine->ControllerId(i))] = {pLine, i, false};
        }
    }
    if (m_config.bHaDiscovery) {
        nlohmann::json ids = nlohmann::json::array();
        for (const SLineConfig& line : m_config.lines)
            for (const SControllerConfig& controller : line.controllers) {
                ids.push_back(controller.strId);
                for (const auto& [strTopic, strPayload] : DiscoveryMessages(m_topics, m_config.strHaPrefix, controller.strId))
                    m_retained[strTopic] = strPayload;
            }
        m_retained[DiscoveryInventoryTopic()] = nlohmann::json{{"prefix", m_config.strHaPrefix}, {"ids", ids}}.dump();
    }
    m_retained[m_topics.BridgeStatus()] = "online";

    CBrokerSession::SHandlers handlers;
    handlers.onConnected = [this] { OnConnected(); };
    handlers.onMessage = [this](const CMqttClient::SMessage& message) { OnMessage(message); };
    handlers.onTick = [this] { OnTick(); };
    m_pSession = std::make_unique<CBrokerSession>(m_config.broker, m_topics.BridgeStatus(), m_log, std::move(handlers));
}

CBridge::~CBridge() { Stop(); }

std::string CBridge::DiscoveryInventoryTopic() const
{
    // Which controllers this bridge announced to Home Assistant, so that a later run can take
    // back those no longer configured.
    return "orvex/" + m_topics.Site() + "/bridge/" + m_topics.Host() + "/discovery";
}

void CBridge::Start()
{
    size_t nControllers = 0;
    for (const auto& pLine : m_lines)
        nControllers += pLine->ControllerCount();
    m_log.Info("orvex-bridge " + std::string(orvex::version()) + ": site " + m_config.strSite + ", host " +
               m_config.strHost + ", " + std::to_string(m_lines.size()) + " line(s), " + std::to_string(nControllers) +
               " controller(s), broker " + m_config.broker.strHost + ":" + std::to_string(m_config.broker.nPort) +
               (m_config.broker.bTls ? " (TLS)" : "") +
               (m_config.broker.strUsername.empty() ? "" : " as user " + m_config.broker.strUsername) + ", client id " +
               m_config.broker.strClientId);
    m_bStarted = true;
    m_pSession->Start();
    for (const auto& pLine : m_lines)
        pLine->Start();
}

bool CBridge::Stop()
{
    if (!m_bStarted)
        return true;
    m_bStarted = false;
    for (const auto& pLine : m_lines)
        pLine->BeginStop();
    const auto linesDeadline = Clock::now() + LINES_STOP_WAIT;
    bool bAllEnded = true;
    for (const auto& pLine : m_lines)
        if (!pLine->WaitStopped(linesDeadline)) {
            m_log.Warning("line " + pLine->Port() + " is still in an exchange; not waiting for it");
            pLine->AbandonInFlight();
            bAllEnded = false;
        }
    std::vector<std::pair<std::string, std::string>> last;
    {
        std::lock_guard guard(m_retainedLock);
        m_bClosing = true;
        for (const auto& pLine : m_lines)
            for (size_t i = 0; i < pLine->ControllerCount(); ++i)
                last.emplace_back(m_topics.Availability(pLine->ControllerId(i)), "offline");
        last.emplace_back(m_topics.BridgeStatus(), "offline");
        for (const auto& [strTopic, strPayload] : last)
            m_retained[strTopic] = strPayload;
    }
    m_pSession->Stop(last, LAST_MESSAGES_WAIT);
    m_log.Info("stopped");
    return bAllEnded;
}

void CBridge::PublishRetained(const std::string& strTopic, const std::string& strPayload, bool bForce)
{
    std::lock_guard guard(m_retainedLock);
    if (m_bClosing)
        return;
    auto it = m_retained.find(strTopic);
    if (!bForce && it != m_retained.end() && it->second == strPayload)
        return;
    m_retained[strTopic] = strPayload;
    m_pSession->Publish(strTopic, strPayload, true);
}

void CBridge::Publish(const std::string& strTopic, const std::string& strPayload)
{
    std::lock_guard guard(m_retainedLock);
    if (m_bClosing)
        return;
    if (m_pSession->Publish(strTopic, strPayload, false))
        return;
    if (m_pending.size() == PENDING_MAX) {
        m_log.Warning("the broker is away and " + std::to_string(PENDING_MAX) + " messages wait; dropped one for " +
                      m_pending.front().first);
        m_pending.pop_front();
    }
    m_pending.emplace_back(strTopic, strPayload);
}

void CBridge::MaxCurrentKnown(const std::string& strId, int nChannel, int nMaxMa)
{
    if (!m_config.bHaDiscovery)
        return;
    std::vector<std::pair<std::string, std::string>> messages;
    {
        std::lock_guard guard(m_retainedLock);
        std::vector<int>& maxima = m_maxima[strId];
        maxima.resize(orvex::channel_count, -1);
        maxima[nChannel - 1] = nMaxMa;
        messages = DiscoveryMessages(m_topics, m_config.strHaPrefix, strId, maxima);
    }
    for (const auto& [strTopic, strPayload] : messages)
        PublishRetained(strTopic, strPayload, false);
}

void CBridge::OnConnected()
{
    // Commands come with the retain flag as their sender gave it, so that a retained one is
    // known as such even when it arrives live.
    for (const auto& [strTopic, route] : m_routes)
        m_pSession->Subscribe(strTopic, true);
    if (m_config.bHaDiscovery) {
        m_pSession->Subscribe(m_strHaStatusTopic);
        m_pSession->Subscribe(DiscoveryInventoryTopic());
    }
    RepublishAll();
}

void CBridge::RepublishAll()
{
    std::lock_guard guard(m_retainedLock);
    for (const auto& [strTopic, strPayload] : m_retained)
        m_pSession->Publish(strTopic, strPayload, true);
    while (!m_pending.empty() && m_pSession->Publish(m_pending.front().first, m_pending.front().second, false))
        m_pending.pop_front();
}

void CBridge::OnTick()
{
    if (m_haRepublishAt && Clock::now() >= *m_haRepublishAt) {
        m_haRepublishAt.reset();
        m_log.Info("Home Assistant is online: discovery and state published again");
        RepublishAll();
    }
}

void CBridge::RemoveStaleDiscovery(std::string_view inventory)
{
    const nlohmann::json doc = nlohmann::json::parse(inventory, nullptr, false);
    if (!doc.is_object() || !doc.contains("ids") || !doc["ids"].is_array() || !doc.contains("prefix") ||
        !doc["prefix"].is_string())
        return;
    std::set<std::string> current;
    for (const auto& [strTopic, route] : m_routes)
        current.insert(route.pLine->ControllerId(route.nSlot));
    for (const auto& id : doc["ids"]) {
        if (!id.is_string() || current.count(id.get<std::string>()) != 0)
            continue;
        m_log.Info("Home Assistant: " + id.get<std::string>() + " is no longer configured; its discovery is removed");
        for (const auto& [strTopic, strPayload] : DiscoveryMessages(m_topics, doc["prefix"].get<std::string>(), id.get<std::string>())) {
            (void)strPayload;
            m_pSession->Publish(strTopic, "", true);
        }
    }
}

void CBridge::OnMessage(const CMqttClient::SMessage& message)
{
    const std::string& strTopic = message.strTopic;
    if (m_config.bHaDiscovery && strTopic == m_strHaStatusTopic) {
        if (message.payload == "online" && !m_haRepublishAt)
            m_haRepublishAt = Clock::now() + HA_REPUBLISH_DELAY;
        return;
    }
    if (m_config.bHaDiscovery && strTopic == DiscoveryInventoryTopic()) {
        // Only the broker's copy from an earlier run; our own publish comes back live.
        if (message.bRetained)
            RemoveStaleDiscovery(message.payload);
        return;
    }
    const auto it = m_routes.find(strTopic);
    if (it == m_routes.end()) {
        m_log.Trace("ignored a message on " + strTopic + " (not this bridge's)");
        return;
    }
    m_log.Trace("command on " + strTopic + ": " + std::string(message.payload.substr(0, 200)));
    SArrival arrival;
    arrival.nSlot = it->second.nSlot;
    arrival.bSet = it->second.bSet;
    arrival.payload = message.payload;
    arrival.bRetained = message.bRetained;
    arrival.expiryS = message.expiryS;
    it->second.pLine->Submit(arrival);
}
