#pragma once
// The GigE Vision control front: one UDP socket on port 3956 per controller, each on an address of
// its own (Aravis sends every command to port 3956 of the address a device's discovery answer
// names, so two devices need two addresses). The first address also answers discovery for every
// device, each answer naming its device's address. One thread serves every socket; a write goes
// to the line service as one command and is answered from the line's thread once the controller
// has answered, so that reads and heartbeats never wait behind it. Datagrams from addresses
// outside the allow list are dropped unanswered.

#include "bridge/bridge_config.h"
#include "bridge/bridge_log.h"
#include "bridge/gige_device.h"
#include "bridge/line_service.h"
#include "bridge/modbus_front.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The controllers in the order of the configuration, as the daemon has them now.
struct SGigeLines {
    std::string strSite;  // with a controller's id, its identity: unique across a plant's bridges
    std::vector<std::string> ids;
    std::function<std::optional<SControllerSnapshot>(const std::string& strId)> snapshot;
    std::function<void(const std::string& strId, SLineCommand, CLineDone)> submit;
};

class CGigeServer {
public:
    // A write not sent within this long is not sent: its client has long given up.
    static constexpr std::chrono::seconds COMMAND_EXPIRY{5};

    CGigeServer(const SGigeConfig& config, SGigeLines lines, CBridgeLog& log);
    ~CGigeServer();
    CGigeServer(const CGigeServer&) = delete;
    CGigeServer& operator=(const CGigeServer&) = delete;

    // Throws std::runtime_error when an address cannot be bound.
    void Start();
    void Stop();

private:
    struct SDevice {
        std::string strId;
        std::mutex lock;  // the model and fd, against the line's completions
        int fd = -1;      // -1 once stopped
        std::unique_ptr<CGigeDevice> pModel;
    };

    void Serve();
        void Receive(int fd, SDevice& device, bool bDiscoveryForAll);
    void BindBroadcast(uint32_t nFirst);
    static void SendTo(int fd, const SGigePeer& peer, const std::vector<uint8_t>& bytes);
    void SendPending();
    int NextWaitMs();

    SGigeConfig m_config;
    SGigeLines m_lines;
    CBridgeLog& m_log;
    // Shared with the completions of writes on their way, which may come after Stop.
    std::vector<std::shared_ptr<SDevice>> m_devices;
    std::vector<int> m_broadcastFds;  // discovery broadcast to every device; answered from the first's
    int m_wakeFd = -1;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
    std::mutex m_connectionLogLock;
    CConnectionLog m_connectionLog;
};
