#include "bridge/bridge.h"

#include "bridge/ha_discovery.h"

namespace {

constexpr std::chrono::milliseconds LAST_MESSAGES_WAIT{3000};

} // namespace

CBridge::CBridge(const SBridgeConfig& config, CBridgeLog& log)
    : m_config(config), m_topics(config.strSite, config.strHost), m_log(log),
      m_strHaStatusTopic(config.strHaPrefix + "/status")
{
    for (const SLineConfig& line : m_config.lines) {
        m_lines.push_back(std::make_unique<CLineOwner>(line, m_topics, m_config.poll, *this, m_log));
        CLineOwner* pLine = m_lines.back().get();
        for (size_t i = 0; i < pLine->ControllerCount(); ++i) {
            m_routes[m_topics.Set(pLine->ControllerId(i))] = {pLine, i, true};
            m_routes[m_topics.Get(pLine->ControllerId(i))] = {pLine, i, false};
        }
    }
    if (m_config.bHaDiscovery)
        for (const SLineConfig& line : m_config.lines)
            for (const SControllerConfig& controller : line.controllers)
                for (const auto& [strTopic, strPayload] : DiscoveryMessages(m_topics, m_config.strHaPrefix, controller.strId))
                    m_retained[strTopic] = strPayload;
    m_retained[m_topics.BridgeStatus()] = "online";

    CBrokerSession::SHandlers handlers;
    handlers.onConnected = [this] { OnConnected(); };
    handlers.onMessage = [this](const std::string& strTopic, const std::string& strPayload) { OnMessage(strTopic, strPayload); };
    m_pSession = std::make_unique<CBrokerSession>(m_config.broker, m_topics.BridgeStatus(), m_log, std::move(handlers));
}

CBridge::~CBridge() { Stop(); }

void CBridge::Start()
{
    size_t nControllers = 0;
    for (const auto& pLine : m_lines)
        nControllers += pLine->ControllerCount();
    m_log.Info("orvex-bridge " + std::string(orvex::version()) + ": site " + m_config.strSite + ", host " +
               m_config.strHost + ", " + std::to_string(m_lines.size()) + " line(s), " + std::to_string(nControllers) +
               " controller(s), broker " + m_config.broker.strHost + ":" + std::to_string(m_config.broker.nPort) +
               (m_config.broker.bTls ? " (TLS)" : "") +
               (m_config.broker.strUsername.empty() ? "" : " as user " + m_config.broker.strUsername));
    m_bStarted = true;
    m_pSession->Start();
    for (const auto& pLine : m_lines)
        pLine->Start();
}

void CBridge::Stop()
{
    if (!m_bStarted)
        return;
    m_bStarted = false;
    for (const auto& pLine : m_lines)
        pLine->Stop();
    std::vector<std::pair<std::string, std::string>> last;
    {
        std::lock_guard guard(m_retainedLock);
        for (const auto& pLine : m_lines)
            for (size_t i = 0; i < pLine->ControllerCount(); ++i)
                last.emplace_back(m_topics.Availability(pLine->ControllerId(i)), "offline");
        last.emplace_back(m_topics.BridgeStatus(), "offline");
        for (const auto& [strTopic, strPayload] : last)
            m_retained[strTopic] = strPayload;
    }
    m_pSession->Stop(last, LAST_MESSAGES_WAIT);
    m_log.Info("stopped");
}

void CBridge::PublishRetained(const std::string& strTopic, const std::string& strPayload, bool bForce)
{
    std::lock_guard guard(m_retainedLock);
    auto it = m_retained.find(strTopic);
    if (!bForce && it != m_retained.end() && it->second == strPayload)
        return;
    m_retained[strTopic] = strPayload;
    m_pSession->Publish(strTopic, strPayload, true);
}

void CBridge::Publish(const std::string& strTopic, const std::string& strPayload)
{
    std::lock_guard guard(m_retainedLock);
    if (m_pSession->Publish(strTopic, strPayload, false))
        return;
    if (m_pending.size() == PENDING_MAX) {
        m_log.Warning("the broker is away and " + std::to_string(PENDING_MAX) + " messages wait; dropped one for " +
                      m_pending.front().first);
        m_pending.pop_front();
    }
    m_pending.emplace_back(strTopic, strPayload);
}

void CBridge::OnConnected()
{
    for (const auto& [strTopic, route] : m_routes)
        m_pSession->Subscribe(strTopic);
    if (m_config.bHaDiscovery)
        m_pSession->Subscribe(m_strHaStatusTopic);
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

void CBridge::OnMessage(const std::string& strTopic, const std::string& strPayload)
{
    if (m_config.bHaDiscovery && strTopic == m_strHaStatusTopic) {
        if (strPayload == "online") {
            m_log.Info("Home Assistant is online: discovery and state published again");
            RepublishAll();
        }
        return;
    }
    const auto it = m_routes.find(strTopic);
    if (it == m_routes.end()) {
        m_log.Trace("ignored a message on " + strTopic + " (not this bridge's)");
        return;
    }
    m_log.Trace("command on " + strTopic + ": " + strPayload.substr(0, 200));
    it->second.pLine->Submit(it->second.nSlot, it->second.bSet, strPayload);
}
