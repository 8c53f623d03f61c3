#pragma once
// A thin owning wrapper over one libmosquitto client: the handle is freed with the object, the
// library is initialised once per process, and the C callbacks reach std::function members.
// The owner runs the network loop itself (Loop) on one thread; Publish and Subscribe may be
// called from any thread. Results are libmosquitto's MOSQ_ERR_* codes. It speaks MQTT 5, for
// the message expiry, the retain flag as published and the broker's reason for a disconnect.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct mosquitto;

// The largest packet the bridge takes from the broker (asked for in CONNECT): commands up to this
// size are answered (one above COMMAND_MAX_BYTES is refused by its look); the broker drops
// larger ones for this client.
constexpr unsigned MQTT_PACKET_MAX_BYTES = 1024 * 1024;

class CMqttClient {
public:
    // A message as delivered; the payload lives only during the call.
    struct SMessage {
        std::string strTopic;
        std::string_view payload;
        bool bRetained = false;
        std::optional<uint32_t> expiryS;  // MQTT 5 message expiry interval
    };
    struct SCallbacks {
        std::function<void(int nConnackCode)> onConnect;  // 0: accepted
        std::function<void(int nReason)> onDisconnect;    // 0: asked for; see ReasonText
        std::function<void(const SMessage& message)> onMessage;
        std::function<void(int nMid)> onPublish;  // a QoS 1 message was acknowledged
        std::function<void(const std::string& strText)> onLibraryError;  // the library's own error lines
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

    // The TCP connection is made here; the MQTT one completes in Loop, and onConnect tells.
    int ConnectAsync(const std::string& strHost, int nPort, int nKeepAliveS);
    int ReconnectAsync();
    int Loop(int nTimeoutMs);
    int Disconnect();

    int Publish(const std::string& strTopic, const std::string& strPayload, int nQos, bool bRetain, int* pMid = nullptr);
    // bRetainAsPublished: a retained message published live still comes with its retain flag.
    int Subscribe(const std::string& strTopic, int nQos, bool bRetainAsPublished = false);
    int Unsubscribe(const std::string& strTopic);

    static std::string ErrorText(int nCode);
    static std::string ConnackText(int nCode);
    // A disconnect callback's code: an MQTT 5 reason from the broker (128 and above) or a
    // MOSQ_ERR_* code of the client.
    static std::string ReasonText(int nReason);

private:
    static void OnConnect(mosquitto*, void* pUser, int nCode, int nFlags, const struct mqtt5__property* pProps);
    static void OnDisconnect(mosquitto*, void* pUser, int nReason, const struct mqtt5__property* pProps);
    static void OnMessage(mosquitto*, void* pUser, const struct mosquitto_message* pMessage,
                          const struct mqtt5__property* pProps);
    static void OnPublish(mosquitto*, void* pUser, int nMid);
    static void OnLog(mosquitto*, void* pUser, int nLevel, const char* pszText);

    struct SDeleter {
        void operator()(mosquitto* p) const;
    };
    std::unique_ptr<mosquitto, SDeleter> m_pClient;
    SCallbacks m_callbacks;
};
