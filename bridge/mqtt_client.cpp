#include "bridge/mqtt_client.h"

#include <mosquitto.h>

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
    mosquitto_int_option(m_pClient.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // A response is one small packet: sent at once, not held back for an acknowledgement.
    mosquitto_int_option(m_pClient.get(), MOSQ_OPT_TCP_NODELAY, 1);
    // Our own thread runs the loop: other threads' publishes only queue and wake it.
    mosquitto_threaded_set(m_pClient.get(), true);
    mosquitto_connect_callback_set(m_pClient.get(), &CMqttClient::OnConnect);
    mosquitto_disconnect_callback_set(m_pClient.get(), &CMqttClient::OnDisconnect);
    mosquitto_message_callback_set(m_pClient.get(), &CMqttClient::OnMessage);
    mosquitto_publish_callback_set(m_pClient.get(), &CMqttClient::OnPublish);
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
    return mosquitto_connect_async(m_pClient.get(), strHost.c_str(), nPort, nKeepAliveS);
}

int CMqttClient::ReconnectAsync() { return mosquitto_reconnect_async(m_pClient.get()); }
int CMqttClient::Loop(int nTimeoutMs) { return mosquitto_loop(m_pClient.get(), nTimeoutMs, 1); }
int CMqttClient::Disconnect() { return mosquitto_disconnect(m_pClient.get()); }

int CMqttClient::Publish(const std::string& strTopic, const std::string& strPayload, int nQos, bool bRetain, int* pMid)
{
    return mosquitto_publish(m_pClient.get(), pMid, strTopic.c_str(), static_cast<int>(strPayload.size()),
                             strPayload.data(), nQos, bRetain);
}

int CMqttClient::Subscribe(const std::string& strTopic, int nQos)
{
    return mosquitto_subscribe(m_pClient.get(), nullptr, strTopic.c_str(), nQos);
}

std::string CMqttClient::ErrorText(int nCode) { return mosquitto_strerror(nCode); }
std::string CMqttClient::ConnackText(int nCode) { return mosquitto_connack_string(nCode); }

void CMqttClient::OnConnect(mosquitto*, void* pUser, int nCode)
{
    auto* pSelf = static_cast<CMqttClient*>(pUser);
    if (pSelf->m_callbacks.onConnect)
        pSelf->m_callbacks.onConnect(nCode);
}

void CMqttClient::OnDisconnect(mosquitto*, void* pUser, int nReason)
{
    auto* pSelf = static_cast<CMqttClient*>(pUser);
    if (pSelf->m_callbacks.onDisconnect)
        pSelf->m_callbacks.onDisconnect(nReason);
}

void CMqttClient::OnMessage(mosquitto*, void* pUser, const mosquitto_message* pMessage)
{
    auto* pSelf = static_cast<CMqttClient*>(pUser);
    if (!pSelf->m_callbacks.onMessage || pMessage == nullptr || pMessage->topic == nullptr)
        return;
    const char* pPayload = static_cast<const char*>(pMessage->payload);
    pSelf->m_callbacks.onMessage(pMessage->topic,
                                 pPayload ? std::string(pPayload, static_cast<size_t>(pMessage->payloadlen)) : std::string());
}

void CMqttClient::OnPublish(mosquitto*, void* pUser, int nMid)
{
    auto* pSelf = static_cast<CMqttClient*>(pUser);
    if (pSelf->m_callbacks.onPublish)
        pSelf->m_callbacks.onPublish(nMid);
}
