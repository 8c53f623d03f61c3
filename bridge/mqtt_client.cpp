#include "bridge/mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace {

// mosquitto_lib_init is not thread-safe and must run once before any client exists; cleanup
// runs at exit, after every client is gone.
void InitLibraryOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        mosquitto_lib_init();
        std::atexit([] { mosquitto_lib_cleanup(); });
    });
}

} // namespace

void CMqttClient::SDeleter::operator()(mosquitto* p) const { mosquitto_destroy(p); }

CMqttClient::CMqttClient(const std::string& strClientId)
{
    InitLibraryOnce();
    m_pClient.reset(mosquitto_new(strClientId.c_str(), true, this));
    if (!m_pClient)
        throw std::runtime_error("cannot create an MQTT client");
    mosquitto_int_option(m_pClient.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // A response is one small packet: sent at once, not held back for an acknowledgement.
    mosquitto_int_option(m_pClient.get(), MOSQ_OPT_TCP_NODELAY, 1);
    // Our own thread runs the loop: other threads' publishes only queue and wake it.
    mosquitto_threaded_set(m_pClient.get(), true);
    mosquitto_connect_v5_callback_set(m_pClient.get(), &CMqttClient::OnConnect);
    mosquitto_disconnect_v5_callback_set(m_pClient.get(), &CMqttClient::OnDisconnect);
    mosquitto_message_v5_callback_set(m_pClient.get(), &CMqttClient::OnMessage);
    mosquitto_publish_callback_set(m_pClient.get(), &CMqttClient::OnPublish);
    mosquitto_log_callback_set(m_pClient.get(), &CMqttClient::OnLog);
}

CMqttClient::~CMqttClient() = default;

int CMqttClient::SetWill(const std::string& strTopic, const std::string& strPayload, int nQos, bool bRetain)
{
    return mosquitto_will_set(m_pClient.get(), strTopic.c_str(), static_cast<int>(strPayload.size()),
                              strPayload.data(), nQos, bRetain);
}

int CMqttClient::SetCredentials(const std::string& strUsername, const std::string& strPassword)
{
    return mosquitto_username_pw_set(m_pClient.get(), strUsername.c_str(),
                                     strPassword.empty() ? nullptr : strPassword.c_str());
}

int CMqttClient::SetTls(const std::string& strCaFile, const std::string& strCaPath, const std::string& strCertFile,
                        const std::string& strKeyFile)
{
    auto OrNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    const int nResult = mosquitto_tls_set(m_pClient.get(), OrNull(strCaFile), OrNull(strCaPath), OrNull(strCertFile),
                                          OrNull(strKeyFile), nullptr);
    if (nResult != MOSQ_ERR_SUCCESS)
        return nResult;
    // The broker's name is checked against its certificate.
    return mosquitto_tls_insecure_set(m_pClient.get(), false);
}

int CMqttClient::ConnectAsync(const std::string& strHost, int nPort, int nKeepAliveS)
{
    // The broker is asked to send nothing larger, so that an oversized message never reaches
    // this process's memory; reconnections carry the same property.
    mosquitto_property* pProperties = nullptr;
    int nResult = mosquitto_property_add_int32(&pProperties, MQTT_PROP_MAXIMUM_PACKET_SIZE, MQTT_PACKET_MAX_BYTES);
    if (nResult == MOSQ_ERR_SUCCESS)
        nResult = mosquitto_connect_bind_v5(m_pClient.get(), strHost.c_str(), nPort, nKeepAliveS, nullptr, pProperties);
    mosquitto_property_free_all(&pProperties);
    return nResult;
}

int CMqttClient::ReconnectAsync() { return mosquitto_reconnect_async(m_pClient.get()); }
int CMqttClient::Loop(int nTimeoutMs) { return mosquitto_loop(m_pClient.get(), nTimeoutMs, 1); }
int CMqttClient::Disconnect() { return mosquitto_disconnect(m_pClient.get()); }

int CMqttClient::Publish(const std::string& strTopic, const std::string& strPayload, int nQos, bool bRetain, int* pMid)
{
    return mosquitto_publish(m_pClient.get(), pMid, strTopic.c_str(), static_cast<int>(strPayload.size()),
                             strPayload.data(), nQos, bRetain);
}

int CMqttClient::Subscribe(const std::string& strTopic, int nQos, bool bRetainAsPublished)
{
    return mosquitto_subscribe_v5(m_pClient.get(), nullptr, strTopic.c_str(), nQos,
                                  bRetainAsPublished ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0, nullptr);
}

int CMqttClient::Unsubscribe(const std::string& strTopic)
{
    return mosquitto_unsubscribe(m_pClient.get(), nullptr, strTopic.c_str());
}

std::string CMqttClient::ErrorText(int nCode)
{
    // This library version has no text of its own for these.
    if (nCode == MOSQ_ERR_KEEPALIVE)
        return "the broker did not answer within the keepalive time";
    return mosquitto_strerror(nCode);
}

std::string CMqttClient::ReasonText(int nReason)
{
    if (nReason >= 128)
        return std::string(mosquitto_reason_string(nReason)) + " (reason " + std::to_string(nReason) + ")";
    return ErrorText(nReason);
}
std::string CMqttClient::ConnackText(int nCode)
{
    // MQTT 5 answers with reason codes; 3.1.1 with its own small table.
    return nCode >= 128 ? mosquitto_reason_string(nCode) : mosquitto_connack_string(nCode);
}

void CMqttClient::OnConnect(mosquitto*, void* pUser, int nCode, int, const mosquitto_property*)
{
    auto* pSelf = static_cast<CMqttClient*>(pUser);
    if (pSelf->m_callbacks.onConnect)
        pSelf->m_callbacks.onConnect(nCode);
}

void CMqttClient::OnDisconnect(mosquitto*, void* pUser, int nReason, const mosquitto_property*)
{
    auto* pSelf = static_cast<CMqttClient*>(pUser);
    if (pSelf->m_callbacks.onDisconnect)
        pSelf->m_callbacks.onDisconnect(nReason);
}

void CMqttClient::OnMessage(mosquitto*, void* pUser, const mosquitto_message* pMessage, const mosquitto_property* pProps)
{
    auto* pSelf = static_cast<CMqttClient*>(pUser);
    if (!pSelf->m_callbacks.onMessage || pMessage == nullptr || pMessage->topic == nullptr)
        return;
    SMessage message;
    message.strTopic = pMessage->topic;
    if (pMessage->payload != nullptr)
        message.payload = std::string_view(static_cast<const char*>(pMessage->payload), static_cast<size_t>(pMessage->payloadlen));
    message.bRetained = pMessage->retain;
    uint32_t nExpiry = 0;
    if (mosquitto_property_read_int32(pProps, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &nExpiry, false) != nullptr)
        message.expiryS = nExpiry;
    pSelf->m_callbacks.onMessage(message);
}

void CMqttClient::OnPublish(mosquitto*, void* pUser, int nMid)
{
    auto* pSelf = static_cast<CMqttClient*>(pUser);
    if (pSelf->m_callbacks.onPublish)
        pSelf->m_callbacks.onPublish(nMid);
}

void CMqttClient::OnLog(mosquitto*, void* pUser, int nLevel, const char* pszText)
{
    auto* pSelf = static_cast<CMqttClient*>(pUser);
    if ((nLevel & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) != 0 && pszText != nullptr && pSelf->m_callbacks.onLibraryError)
        pSelf->m_callbacks.onLibraryError(pszText);
}
