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

// The Modbus server cannot change under its clients: another address or allow list is a new bridge.
bool SameModbus(const SModbusConfig& a, const SModbusConfig& b)
{
    return a.bEnabled == b.bEnabled && a.strHost == b.strHost && a.nPort == b.nPort && a.bReadOnly == b.bReadOnly &&
           a.allow == b.allow;
}

// The GigE devices are the controllers in the file's order, each on its address.
bool SameGige(const SBridgeConfig& a, const SBridgeConfig& b)
{
    if (a.gige.bEnabled != b.gige.bEnabled || a.gige.strAddress != b.gige.strAddress || a.gige.bReadOnly != b.gige.bReadOnly ||
        a.gige.allow != b.gige.allow)
        return false;
    std::vector<std::string> x, y;
    for (const SLineConfig& line : a.lines)
        for (const SControllerConfig& controller : line.controllers)
            x.push_back(controller.strId);
    for (const SLineConfig& line : b.lines)
        for (const SControllerConfig& controller : line.controllers)
            y.push_back(controller.strId);
    return !a.gige.bEnabled || x == y;
}

} // namespace

CBridge::CBridge(const SBridgeConfig& config, CBridgeLog& log)
    : m_config(config), m_topics(config.strSite, config.strHost), m_log(log),
      m_strHaStatusTopic(config.strHaPrefix + "/status"), m_audit(log)
{
    for (size_t nLine = 0; nLine < m_config.lines.size(); ++nLine) {
        m_lines.push_back(MakeLine(m_config.lines[nLine], nLine, m_config.poll));
        Route(m_lines.back());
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
    MakeFronts();
    if (m_config.metrics.bEnabled)
        m_pMetricsServer = std::make_unique<CMetricsServer>(m_config.metrics.strHost, m_config.metrics.nPort,
                                                            [this] { return MetricsBody(); }, m_log);
}

std::string CBridge::MetricsBody()
{
    // Snapshots and counters only: a scrape never waits on a line nor sends a frame.
    std::vector<SLineMetrics> lines;
    {
        std::lock_guard guard(m_linesLock);
        for (const SLine& line : m_lines) {
            SLineMetrics metrics;
            metrics.strPort = line.pService->Port();
            metrics.counters = line.pService->Counters();
            for (size_t i = 0; i < line.pService->ControllerCount(); ++i)
                metrics.controllers.push_back({line.pService->Snapshot(i), {}, {}});
            lines.push_back(std::move(metrics));
        }
    }
    SMetricsInput input = m_metrics.Complete(std::move(lines), m_audit.Counts());
    input.nLogDropped = m_log.Dropped();
    return MetricsText(input, Clock::now());
}

CBridge::~CBridge() { Stop(); }

CBridge::SLine CBridge::MakeLine(const SLineConfig& config, size_t nIndex, std::chrono::milliseconds poll)
{
    SLine line;
    line.pService = std::make_unique<CLineService>(config, poll, m_log);
    line.pService->AddObserver(&m_audit);
    line.pService->AddObserver(&m_metrics);
    line.pFront = std::make_unique<CMqttFront>(*line.pService, nIndex, m_topics, *this, m_memory, m_log);
    return line;
}

void CBridge::Route(const SLine& line)
{
    for (size_t i = 0; i < line.pService->ControllerCount(); ++i) {
        m_routes[m_topics.Set(line.pService->ControllerId(i))] = {line.pFront.get(), i, true};
        m_routes[m_topics.Get(line.pService->ControllerId(i))] = {line.pFront.get(), i, false};
    }
}

std::string CBridge::DiscoveryInventoryTopic() const
{
    // Which controllers this bridge announced to Home Assistant, so that a later run can take
    // back those no longer configured.
    return "orvex/" + m_topics.Site() + "/bridge/" + m_topics.Host() + "/discovery";
}

void CBridge::Start()
{
    size_t nControllers = 0;
    for (const SLine& line : m_lines)
        nControllers += line.pService->ControllerCount();
    m_log.Info("orvex-bridge " + std::string(orvex::version()) + ": site " + m_config.strSite + ", host " +
               m_config.strHost + ", " + std::to_string(m_lines.size()) + " line(s), " + std::to_string(nControllers) +
               " controller(s), broker " + m_config.broker.strHost + ":" + std::to_string(m_config.broker.nPort) +
               (m_config.broker.bTls ? " (TLS)" : "") +
               (m_config.broker.strUsername.empty() ? "" : " as user " + m_config.broker.strUsername) + ", client id " +
               m_config.broker.strClientId);
    m_bStarted = true;
    m_pSession->Start();
    if (m_pMetricsServer) {
        m_pMetricsServer->Start();
        m_log.Info("metrics on http://" + m_config.metrics.strHost + ":" + std::to_string(m_pMetricsServer->Port()) + "/metrics");
    }
    {
        std::lock_guard guard(m_linesLock);
        for (const SLine& line : m_lines) {
            line.pFront->Attach();
            line.pService->Start();
        }
    }
    if (m_pModbus)
        m_pModbus->Start();
    if (m_pGige)
        m_pGige->Start();
}

bool CBridge::StopLines(bool bWaitAll)
{
    // Without the lines' lock: commands that arrive meanwhile are answered by the stopping lines.
    for (const SLine& line : m_lines)
        line.pService->BeginStop();
    const auto linesDeadline = bWaitAll ? Clock::time_point::max() : Clock::now() + LINES_STOP_WAIT;
    bool bAllEnded = true;
    for (const SLine& line : m_lines)
        if (!line.pService->WaitStopped(linesDeadline)) {
            m_log.Warning("line " + line.pService->Port() + " is still in an exchange; not waiting for it");
            line.pService->AbandonInFlight();
            bAllEnded = false;
        }
    return bAllEnded;
}

void CBridge::StopForReload()
{
    StopLines(true);
    Stop();
}

bool CBridge::Stop()
{
    if (!m_bStarted)
        return true;
    m_bStarted = false;
    if (m_pModbus)
        m_pModbus->Stop();
    if (m_pGige)
        m_pGige->Stop();
    const bool bAllEnded = StopLines(false);
    m_pRecipes->Stop();  // the lines have answered its commands
    std::vector<std::pair<std::string, std::string>> last;
    {
        std::lock_guard lines(m_linesLock);
        for (const SLine& line : m_lines) {
            for (size_t i = 0; i < line.pService->ControllerCount(); ++i)
                last.emplace_back(m_topics.Availability(line.pService->ControllerId(i)), "offline");
            for (const auto& summary : line.pFront->StoppedSummaries())
                last.push_back(summary);
        }
        std::lock_guard guard(m_retainedLock);
        m_bClosing = true;
        last.emplace_back(m_topics.BridgeStatus(), "offline");
        for (const auto& [strTopic, strPayload] : last)
            m_retained[strTopic] = strPayload;
    }
    m_pSession->Stop(last, LAST_MESSAGES_WAIT);
    if (m_pMetricsServer)
        m_pMetricsServer->Stop();
    m_log.Info("stopped");
    return bAllEnded;
}

void CBridge::PublishRetained(const std::string& strTopic, const std::string& strPayload, bool bForce, bool bAcknowledged)
{
    std::lock_guard guard(m_retainedLock);
    if (m_bClosing)
        return;
    auto it = m_retained.find(strTopic);
    if (!bForce && it != m_retained.end() && it->second == strPayload)
        return;
    m_retained[strTopic] = strPayload;
    if (bAcknowledged)
        m_acknowledged.insert(strTopic);
    m_pSession->Publish(strTopic, strPayload, true, bAcknowledged);
}

void CBridge::Publish(const std::string& strTopic, const std::string& strPayload)
{
    std::lock_guard guard(m_retainedLock);
    // While the last messages go out, answers still do; nothing is kept for later.
    if (m_bClosing) {
        m_pSession->Publish(strTopic, strPayload, false);
        return;
    }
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
    {
        std::lock_guard guard(m_linesLock);
        for (const auto& [strTopic, route] : m_routes)
            m_pSession->Subscribe(strTopic, true);
    }
    m_pSession->Subscribe(RecipeTopic("/set"), true);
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
        m_pSession->Publish(strTopic, strPayload, true, m_acknowledged.count(strTopic) != 0);
    while (!m_pending.empty() && m_pSession->Publish(m_pending.front().first, m_pending.front().second, false))
        m_pending.pop_front();
}

void CBridge::OnTick()
{
    {
        std::lock_guard guard(m_linesLock);
        for (const SLine& line : m_lines)
            line.pFront->Tick();
    }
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
    {
        std::lock_guard guard(m_linesLock);
        for (const auto& [strTopic, route] : m_routes)
            current.insert(route.pFront->Line().ControllerId(route.nSlot));
    }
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
    if (strTopic == RecipeTopic("/set"))
        return OnRecipeMessage(message);
    std::lock_guard guard(m_linesLock);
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
    it->second.pFront->Arrive(arrival);
}

void CBridge::ClearController(const std::string& strId)
{
    // Empty retained payloads: the broker drops its copies.
    std::vector<std::string> topics = CMqttFront::RetainedTopics(m_topics, strId);
    if (m_config.bHaDiscovery)
        for (const auto& [strTopic, strPayload] : DiscoveryMessages(m_topics, m_config.strHaPrefix, strId))
            topics.push_back(strTopic);
    std::lock_guard guard(m_retainedLock);
    for (const std::string& strTopic : topics) {
        m_retained.erase(strTopic);
        m_acknowledged.erase(strTopic);
        m_pSession->Publish(strTopic, "", true);
    }
    m_maxima.erase(strId);
}

std::string LineChanges(const SLineConfig& was, std::chrono::milliseconds wasPoll, const SLineConfig& now,
                        std::chrono::milliseconds nowPoll)
{
    std::vector<std::string> changes;
    const auto Change = [&](const std::string& strName, const std::string& strWas, const std::string& strNow) {
        if (strWas != strNow)
            changes.push_back(strName + " " + strWas + " -> " + strNow);
    };
    Change("poll_interval", std::to_string(wasPoll.count()) + " ms", std::to_string(nowPoll.count()) + " ms");
    Change("timeout_ms", std::to_string(was.timeout.count()), std::to_string(now.timeout.count()));
    Change("echo", orvex::to_string(was.echo), orvex::to_string(now.echo));
    const auto Controllers = [](const SLineConfig& line) {
        std::string strText;
        for (const SControllerConfig& controller : line.controllers)
            strText += (strText.empty() ? "" : ", ") + controller.strId + " at " + std::to_string(controller.nDevice);
        return strText;
    };
    Change("controllers", Controllers(was), Controllers(now));
    std::string strText;
    for (const std::string& strChange : changes)
        strText += (strText.empty() ? "" : "; ") + strChange;
    return strText;
}

bool CBridge::Reload(const SBridgeConfig& next)
{
    const SBrokerConfig& a = m_config.broker;
    const SBrokerConfig& b = next.broker;
    const bool bSameBroker = a.strHost == b.strHost && a.nPort == b.nPort && a.strClientId == b.strClientId &&
                             a.nKeepAliveS == b.nKeepAliveS && a.strUsername == b.strUsername &&
                             a.strPassword == b.strPassword && a.bTls == b.bTls && a.strCaFile == b.strCaFile &&
                             a.strCaPath == b.strCaPath && a.strCertFile == b.strCertFile && a.strKeyFile == b.strKeyFile;
    if (!bSameBroker || next.strSite != m_config.strSite || next.strHost != m_config.strHost ||
        next.bHaDiscovery != m_config.bHaDiscovery || next.strHaPrefix != m_config.strHaPrefix || !m_bStarted ||
        next.metrics.bEnabled != m_config.metrics.bEnabled || next.metrics.strHost != m_config.metrics.strHost ||
        next.metrics.nPort != m_config.metrics.nPort ||
        !SameModbus(next.modbus, m_config.modbus) || !SameGige(next, m_config))
        return false;

    auto Same = [&](const SLineConfig& x, const SLineConfig& y) {
        return x.strPort == y.strPort && LineChanges(x, m_config.poll, y, next.poll).empty();
    };
    // The lines that stay, by their place in the new file; the others end first.
    std::vector<std::optional<size_t>> kept(next.lines.size());
    std::vector<size_t> ending;
    {
        std::lock_guard guard(m_linesLock);
        for (size_t i = 0; i < m_lines.size(); ++i) {
            bool bKept = false;
            for (size_t j = 0; j < next.lines.size() && !bKept; ++j)
                if (!kept[j] && Same(m_lines[i].pService->Config(), next.lines[j])) {
                    kept[j] = i;
                    bKept = true;
                }
            if (!bKept)
                ending.push_back(i);
        }
    }
    // Their waiting commands are answered now, and their exchange in progress ends in its time;
    // the other lines and the broker run on meanwhile.
    for (size_t i : ending)
        m_lines[i].pService->BeginStop();
    for (size_t i : ending) {
        const SLineConfig& was = m_lines[i].pService->Config();
        const auto now = std::find_if(next.lines.begin(), next.lines.end(), [&](const SLineConfig& line) { return line.strPort == was.strPort; });
        m_log.Info("reload: line " + was.strPort +
                   (now == next.lines.end() ? std::string(" removed")
                                            : " changed (" + LineChanges(was, m_config.poll, *now, next.poll) + ")") +
                   "; swapped once its exchange in progress ends");
        m_lines[i].pService->WaitStopped();
    }

    std::set<std::string> before, after;
    for (const SLineConfig& line : m_config.lines)
        for (const SControllerConfig& controller : line.controllers)
            before.insert(controller.strId);
    for (const SLineConfig& line : next.lines)
        for (const SControllerConfig& controller : line.controllers)
            after.insert(controller.strId);

    std::vector<SLine> old;
    std::vector<SLine> started;
    {
        std::lock_guard guard(m_linesLock);
        std::vector<SLine> lines;
        for (size_t j = 0; j < next.lines.size(); ++j) {
            if (kept[j]) {
                lines.push_back(std::move(m_lines[*kept[j]]));
                lines.back().pFront->SetIndex(j);
            } else {
                lines.push_back(MakeLine(next.lines[j], j, next.poll));
                started.push_back({nullptr, nullptr});
            }
        }
        for (SLine& line : m_lines)
            if (line.pService)
                old.push_back(std::move(line));
        for (SLine& line : old)
            line.pFront->Detach();
        const size_t nOldLines = m_lines.size();
        m_lines = std::move(lines);
        m_config.lines = next.lines;
        m_config.poll = next.poll;
        m_routes.clear();
        for (const SLine& line : m_lines)
            Route(line);
        for (const std::string& strId : before)
            if (after.count(strId) == 0) {
                m_log.Info("reload: " + strId + " is no longer configured; its retained topics are cleared");
                ClearController(strId);
                m_memory.Forget(strId);
            }
        for (size_t n = m_lines.size(); n < nOldLines; ++n) {
            std::lock_guard retained(m_retainedLock);
            m_retained.erase(m_topics.LineDiagnostics(n));
            m_pSession->Publish(m_topics.LineDiagnostics(n), "", true);
        }
        if (m_config.bHaDiscovery) {
            nlohmann::json ids = nlohmann::json::array();
            for (const std::string& strId : after)
                ids.push_back(strId);
            std::lock_guard retained(m_retainedLock);
            for (const std::string& strId : after)
                if (before.count(strId) == 0)
                    for (const auto& [strTopic, strPayload] : DiscoveryMessages(m_topics, m_config.strHaPrefix, strId)) {
                        m_retained[strTopic] = strPayload;
                        m_pSession->Publish(strTopic, strPayload, true);
                    }
            const std::string strInventory = nlohmann::json{{"prefix", m_config.strHaPrefix}, {"ids", ids}}.dump();
            m_retained[DiscoveryInventoryTopic()] = strInventory;
            m_pSession->Publish(DiscoveryInventoryTopic(), strInventory, true);
        }
        for (size_t j = 0; j < next.lines.size(); ++j)
            if (!kept[j]) {
                m_lines[j].pFront->Attach();
                m_lines[j].pService->Start();
            }
        for (const auto& [strTopic, route] : m_routes)
            m_pSession->Subscribe(strTopic, true);
    }
    for (const std::string& strId : before)
        if (after.count(strId) == 0)
            for (const char* pszLeaf : {"/set", "/get"})
                m_pSession->Unsubscribe(m_topics.Root(strId) + pszLeaf);
    m_config.strRecipes = next.strRecipes;
    m_pRecipes->SetRecipes(ReadRecipes());
    m_log.Info("reload: " + std::to_string(m_lines.size()) + " line(s), " + std::to_string(m_lines.size() - started.size()) +
               " of them running on unchanged");
    return true;
}
