#include "bridge/broker_session.h"

#include <mosquitto.h>

#include <random>
#include <stdexcept>

namespace {

constexpr std::chrono::seconds BACKOFF_FIRST{1};
constexpr std::chrono::seconds BACKOFF_MAX{30};
constexpr std::chrono::seconds HELD_BEFORE_RESET{60};
constexpr int REASON_SESSION_TAKEN_OVER = 0x8E;
constexpr std::chrono::seconds QUICK_RETURN{10};
constexpr int LOOP_WAIT_MS = 100;
constexpr int QOS = 1;

} // namespace

CBrokerSession::CBrokerSession(const SBrokerConfig& config, const std::string& strWillTopic, CBridgeLog& log,
                               SHandlers handlers)
    : m_config(config), m_log(log), m_handlers(std::move(handlers)), m_client(config.strClientId)
{
    CMqttClient::SCallbacks callbacks;
    callbacks.onConnect = [this](int nCode) { OnConnect(nCode); };
    callbacks.onDisconnect = [this](int nReason) {
        m_bConnected = false;
        // The broker's own reason (a DISCONNECT packet) is kept over the client's later "lost".
        if (m_nDisconnectReason < 128)
            m_nDisconnectReason = nReason;
    };
    callbacks.onMessage = [this](const CMqttClient::SMessage& message) {
        if (m_handlers.onMessage)
            m_handlers.onMessage(message);
    };
    callbacks.onPublish = [this](int nMid) { OnPublish(nMid); };
    callbacks.onLibraryError = [this](const std::string& strText) { m_strLibraryError = strText; };
    m_client.SetCallbacks(std::move(callbacks));

    int nResult = m_client.SetWill(strWillTopic, "offline", QOS, true);
    if (nResult != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("cannot set the last will: " + CMqttClient::ErrorText(nResult));
    if (!m_config.strUsername.empty()) {
        nResult = m_client.SetCredentials(m_config.strUsername, m_config.strPassword);
        if (nResult != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("cannot set the broker credentials: " + CMqttClient::ErrorText(nResult));
    }
    if (m_config.bTls) {
        nResult = m_client.SetTls(m_config.strCaFile, m_config.strCaPath, m_config.strCertFile, m_config.strKeyFile);
        if (nResult != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("cannot set up TLS: " + CMqttClient::ErrorText(nResult));
    }
}

CBrokerSession::~CBrokerSession()
{
    if (m_thread.joinable())
        Stop({}, std::chrono::milliseconds(0));
}

void CBrokerSession::Start() { m_thread = std::thread([this] { Run(); }); }

bool CBrokerSession::Publish(const std::string& strTopic, const std::string& strPayload, bool bRetain, bool bAcknowledged)
{
    // Nothing is left for the client to send late: an old retained state resent after the
    // reconnection's fresh one would stay on the broker. Retained messages go at QoS 0, since
    // every connection publishes them all again.
    if (!m_bConnected)
        return false;
    return m_client.Publish(strTopic, strPayload, bRetain && !bAcknowledged ? 0 : QOS, bRetain) == MOSQ_ERR_SUCCESS;
}

bool CBrokerSession::Subscribe(const std::string& strTopic, bool bRetainAsPublished)
{
    const int nResult = m_client.Subscribe(strTopic, QOS, bRetainAsPublished);
    if (nResult != MOSQ_ERR_SUCCESS)
        m_log.Warning("cannot subscribe to " + strTopic + ": " + CMqttClient::ErrorText(nResult));
    return nResult == MOSQ_ERR_SUCCESS;
}

bool CBrokerSession::Unsubscribe(const std::string& strTopic)
{
    return m_client.Unsubscribe(strTopic) == MOSQ_ERR_SUCCESS;
}

void CBrokerSession::Stop(const std::vector<std::pair<std::string, std::string>>& lastRetained,
                          std::chrono::milliseconds wait)
{
    if (!m_thread.joinable())
        return;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    {
        std::lock_guard guard(m_lock);
        m_bStopping = true;
        m_stopDeadline = deadline;
        m_acked.clear();
    }
    m_wake.notify_all();

    std::set<int> pending;
    if (m_bConnected) {
        for (const auto& [strTopic, strPayload] : lastRetained) {
            int nMid = 0;
            if (m_client.Publish(strTopic, strPayload, QOS, true, &nMid) == MOSQ_ERR_SUCCESS)
                pending.insert(nMid);
        }
        std::unique_lock guard(m_lock);
        m_wake.wait_until(guard, deadline, [&] {
            if (!m_bConnected)
                return true;
            for (int nMid : pending)
                if (m_acked.count(nMid) == 0)
                    return false;
            return true;
        });
    }
    m_client.Disconnect();
    m_thread.join();
    m_bConnected = false;
}

void CBrokerSession::Backoff()
{
    // Up to a quarter more, so that bridges that lost one broker together do not return together.
    static thread_local std::minstd_rand random{std::random_device{}()};
    const auto wait = std::chrono::milliseconds(m_backoff) +
                      std::chrono::milliseconds(random() % (std::chrono::milliseconds(m_backoff).count() / 4 + 1));
    std::unique_lock guard(m_lock);
    m_wake.wait_for(guard, wait, [this] { return m_bStopping; });
    m_backoff = std::min(m_backoff * 2, std::chrono::seconds(BACKOFF_MAX));
}

void CBrokerSession::Run()
{
    const std::string strBroker = m_config.strHost + ":" + std::to_string(m_config.nPort);
    bool bSocket = false;
    for (;;) {
        bool bStopping = false;
        {
            std::lock_guard guard(m_lock);
            bStopping = m_bStopping;
            // The last messages had their time; a broker that does not take the disconnect
            // must not hold the shutdown.
            if (bStopping && std::chrono::steady_clock::now() > m_stopDeadline + std::chrono::seconds(1))
                return;
        }
        if (!bSocket) {
            if (bStopping)
                return;
            const int nResult = m_client.ConnectAsync(m_config.strHost, m_config.nPort, m_config.nKeepAliveS);
            if (nResult != MOSQ_ERR_SUCCESS) {
                m_log.Warning("cannot reach the broker " + strBroker + ": " + CMqttClient::ErrorText(nResult) +
                              (m_strLibraryError.empty() ? "" : " (" + m_strLibraryError + ")") + "; next try in about " +
                              std::to_string(m_backoff.count()) + " s");
                m_strLibraryError.clear();
                Backoff();
                continue;
            }
            bSocket = true;
        }
        const int nResult = m_client.Loop(LOOP_WAIT_MS);
        if (nResult == MOSQ_ERR_SUCCESS) {
            if (m_handlers.onTick)
                m_handlers.onTick();
            continue;
        }
        bSocket = false;
        m_bConnected = false;
        const bool bWasConnected = std::exchange(m_bHadConnection, false);
        {
            std::lock_guard guard(m_lock);
            if (m_bStopping)
                return;
        }
        if (bWasConnected && std::chrono::steady_clock::now() - m_connectedAt >= HELD_BEFORE_RESET) {
            m_backoff = BACKOFF_FIRST;
            m_nQuickReturns = 0;
        }
        if (bWasConnected && nResult == MOSQ_ERR_CONN_LOST && m_nDisconnectReason < 128)
            m_closedByBrokerAt = std::chrono::steady_clock::now();
        // The disconnect callback and the library's own error line know more than the loop's code.
        std::string strWhy = m_nDisconnectReason > 0 ? CMqttClient::ReasonText(m_nDisconnectReason)
                                                     : CMqttClient::ErrorText(nResult);
        if (!m_strLibraryError.empty())
            strWhy += " (" + m_strLibraryError + ")";
        if (m_nDisconnectReason == REASON_SESSION_TAKEN_OVER)
            m_log.Error("another client connected to the broker " + strBroker + " with this bridge's client id \"" +
                        m_config.strClientId +
                        "\" and took over the connection (a cloned station?); give each bridge its own broker.client_id (or host)");
        m_log.Warning(std::string(bWasConnected ? "lost the broker " : "no connection to the broker ") + strBroker +
                      ": " + strWhy + "; next try in about " + std::to_string(m_backoff.count()) + " s");
        m_nDisconnectReason = -1;
        m_strLibraryError.clear();
        Backoff();
    }
}

void CBrokerSession::OnConnect(int nCode)
{
    if (nCode != 0) {
        m_log.Error("the broker " + m_config.strHost + ":" + std::to_string(m_config.nPort) +
                    " refused the connection: " + CMqttClient::ConnackText(nCode));
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (m_closedByBrokerAt && now - *m_closedByBrokerAt < QUICK_RETURN && ++m_nQuickReturns >= 2)
        m_log.Error("the broker " + m_config.strHost + ":" + std::to_string(m_config.nPort) +
                    " keeps closing this connection and taking it back at once: another client with this bridge's "
                    "client id \"" + m_config.strClientId +
                    "\" takes it over (a cloned station?); give each bridge its own broker.client_id (or host)");
    m_closedByBrokerAt.reset();
    m_connectedAt = std::chrono::steady_clock::now();
    m_bHadConnection = true;
    m_bConnected = true;
    m_log.Info("connected to the broker " + m_config.strHost + ":" + std::to_string(m_config.nPort) +
               (m_config.bTls ? " (TLS)" : ""));
    if (m_handlers.onConnected)
        m_handlers.onConnected();
}

void CBrokerSession::OnPublish(int nMid)
{
    {
        std::lock_guard guard(m_lock);
        if (!m_bStopping)
            return;
        m_acked.insert(nMid);
    }
    m_wake.notify_all();
}
