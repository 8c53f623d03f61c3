#pragma once
// A thin owning wrapper over one libmosquitto client: the handle is freed with the object, the
// library is initialised once per process, and the C callbacks reach std::function members.
// The owner runs the network loop itself (Loop) on one thread; Publish and Subscribe may be
// called from any thread. Results are libmosquitto's MOSQ_ERR_* codes.

#include <functional>
#include <memory>
#include <string>

struct mosquitto;

class CMqttClient {
public:
    struct SCallbacks {
        std::function<void(int nConnackCode)> onConnect;  // 0: accepted
        std::function<void(int nReason)> onDisconnect;    // 0: asked for
        std::function<void(const std::string& strTopic, const std::string& strPayload)> onMessage;
        std::function<void(int nMid)> onPublish;  // a QoS 1 message was acknowledged
    };

    explicit CMqttClient(const std::string& strClientId);
    ~CMqttClient();
    CMqttClient(const CMqttClient&) = delete;
    CMqttClient& operator=(const CMqttClient&) = delete;

    // Before the first connect.
    void SetCallbacks(SCallbacks callbacks) { m_callbacks = std::move(callbacks); }
    int SetWill(const std::string& strTopic, const std::string& strPayload, int nQos, bool bRetain);
    int SetCredentials(const std::string& strUsername, const std::string& strPassword);
    int SetTls(const std::string& strCaFile, const std::string& strCaPath, const std::string& strCertFile,
               const std::string& strKeyFile);

    // Non-blocking: the connection completes in Loop, and onConnect tells.
    int ConnectAsync(const std::string& strHost, int nPort, int nKeepAliveS);
    int ReconnectAsync();
    int Loop(int nTimeoutMs);
    int Disconnect();

    int Publish(const std::string& strTopic, const std::string& strPayload, int nQos, bool bRetain, int* pMid = nullptr);
    int Subscribe(const std::string& strTopic, int nQos);

    static std::string ErrorText(int nCode);
    static std::string ConnackText(int nCode);

private:
    static void OnConnect(mosquitto*, void* pUser, int nCode);
    static void OnDisconnect(mosquitto*, void* pUser, int nReason);
    static void OnMessage(mosquitto*, void* pUser, const struct mosquitto_message* pMessage);
    static void OnPublish(mosquitto*, void* pUser, int nMid);

    struct SDeleter {
        void operator()(mosquitto* p) const;
    };
    std::unique_ptr<mosquitto, SDeleter> m_pClient;
    SCallbacks m_callbacks;
};
