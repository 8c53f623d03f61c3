#pragma once
// One controller as a device on the GigE Vision control protocol, with no socket: its bootstrap
// registers (identity, the XML's URL, control privilege and heartbeat), the feature registers of
// gige_features.h and the XML in its memory. A request becomes an answer at once, or one typed
// command for the line service whose outcome becomes the answer later (Finish). Reads come from
// the line service's known state and cost the line nothing.
//
// Control: one application (address and port) holds it; only it may write, others may read. It
// keeps it while it sends anything within the heartbeat timeout; past that, control is free.
// A retransmitted write (same sender, same request id) is never sent to the line twice: it gets a
// PENDING_ACK while the first is on its way, and the first's answer once there is one.
//
// Not thread-safe: the server calls it under a lock of its own.

#include "bridge/command_doc.h"
#include "bridge/gige_packet.h"
#include "bridge/line_service.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct SGigePeer {
    uint32_t nAddress = 0;  // IPv4, host order
    uint16_t nPort = 0;
    bool operator==(const SGigePeer&) const = default;
};

struct SGigeIdentity {
    std::string strVendor;
    std::string strModel;
    std::string strVersion;
    std::string strSerial;    // at most 15 bytes
    std::string strUserName;  // at most 15 bytes
    std::array<uint8_t, 6> mac{};
    uint32_t nAddress = 0;    // IPv4, host order
    uint32_t nMask = 0;
};

// A stable, locally administered MAC-like identity and a serial number for a controller (its site
// and id: Aravis tells devices apart by maker, model and serial).
std::array<uint8_t, 6> GigeMacOf(const std::string& strSiteAndId);
std::string GigeSerialOf(const std::array<uint8_t, 6>& mac);

// Bootstrap register addresses this device serves.
constexpr uint32_t GIGE_REG_VERSION = 0x0000;
constexpr uint32_t GIGE_REG_DEVICE_MODE = 0x0004;
constexpr uint32_t GIGE_REG_MAC_HIGH = 0x0008;
constexpr uint32_t GIGE_REG_MAC_LOW = 0x000C;
constexpr uint32_t GIGE_REG_IP_SUPPORTED = 0x0010;
constexpr uint32_t GIGE_REG_IP_CURRENT = 0x0014;
constexpr uint32_t GIGE_REG_CURRENT_IP = 0x0024;
constexpr uint32_t GIGE_REG_SUBNET = 0x0034;
constexpr uint32_t GIGE_REG_GATEWAY = 0x0044;
constexpr uint32_t GIGE_REG_VENDOR = 0x0048;
constexpr uint32_t GIGE_REG_MODEL = 0x0068;
constexpr uint32_t GIGE_REG_VERSION_TEXT = 0x0088;
constexpr uint32_t GIGE_REG_VENDOR_INFO = 0x00A8;
constexpr uint32_t GIGE_REG_SERIAL = 0x00D8;
constexpr uint32_t GIGE_REG_USER_NAME = 0x00E8;
constexpr uint32_t GIGE_REG_FIRST_URL = 0x0200;
constexpr uint32_t GIGE_REG_SECOND_URL = 0x0400;
constexpr uint32_t GIGE_REG_INTERFACES = 0x0600;
constexpr uint32_t GIGE_REG_MESSAGE_CHANNELS = 0x0900;
constexpr uint32_t GIGE_REG_STREAM_CHANNELS = 0x0904;
constexpr uint32_t GIGE_REG_CAPABILITIES = 0x0934;
constexpr uint32_t GIGE_REG_HEARTBEAT = 0x0938;
constexpr uint32_t GIGE_REG_TICK_HIGH = 0x093C;
constexpr uint32_t GIGE_REG_TICK_LOW = 0x0940;
constexpr uint32_t GIGE_REG_CCP = 0x0A00;
constexpr uint32_t GIGE_BOOTSTRAP_SIZE = 0x0A04;
constexpr size_t GIGE_DISCOVERY_SIZE = 0xF8;

constexpr uint32_t GIGE_CCP_EXCLUSIVE = 0x1;
constexpr uint32_t GIGE_CCP_CONTROL = 0x2;

struct SGigeView {
    const SControllerSnapshot* pController = nullptr;  // null: nothing known of it
    bool bReadOnly = false;
};

struct SGigeAction {
    enum class EKind { None, Reply, Command };
    EKind kind = EKind::None;
    std::vector<uint8_t> reply;  // Reply
    SSetCommand command;         // Command: the write's one command; its answer comes from Finish
};

class CGigeDevice {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds HEARTBEAT_DEFAULT{3000};
    static constexpr std::chrono::milliseconds HEARTBEAT_MIN{500};
    static constexpr std::chrono::milliseconds HEARTBEAT_MAX{600000};
    // A write not answered within this long gets a PENDING_ACK (Aravis retries after 500 ms),
    // announcing PENDING_FOR; another follows before that runs out.
    static constexpr std::chrono::milliseconds PENDING_AFTER{100};
    static constexpr std::chrono::milliseconds PENDING_FOR{1000};

    CGigeDevice(const SGigeIdentity& identity, std::shared_ptr<const std::string> pXml);

    SGigeAction Handle(const SGvcpRequest& request, const SGigePeer& peer, const SGigeView& view, Clock::time_point now);
    // The answer to the write on its way, for its sender; empty when none is on its way.
    std::optional<std::pair<SGigePeer, std::vector<uint8_t>>> Finish(const SLineOutcome& outcome);
    // The PENDING_ACK due by now for the write on its way, and when the next is due.
    std::optional<std::pair<SGigePeer, std::vector<uint8_t>>> PendingDue(Clock::time_point now);
    std::optional<Clock::time_point> NextPendingDue() const;

    std::vector<uint8_t> DiscoveryAck(uint16_t nRequestId) const;
    const SGigeIdentity& Identity() const { return m_identity; }
    // Who holds control now (expired control counts as free).
    std::optional<SGigePeer> Controller(Clock::time_point now);

private:
    struct SWrite {
        SGigePeer peer;
        SGvcpRequest request;
        Clock::time_point nextPending;
        std::optional<std::vector<uint8_t>> answer;  // once the line service answered
    };

    std::vector<uint8_t> Read(const SGvcpRequest& request, const SGigeView& view) const;
    std::optional<uint32_t> ReadWord(uint32_t nAddress, const SGigeView& view, EGvcpStatus& status) const;
    SGigeAction Write(const std::vector<SGvcpRegister>& registers, const SGvcpRequest& request, const SGigePeer& peer,
                      const SGigeView& view, Clock::time_point now);
    EGvcpStatus WriteControl(uint32_t nAddress, uint32_t nValue, const SGigePeer& peer, Clock::time_point now);
    EGvcpStatus ChannelCommand(uint32_t nAddress, uint32_t nValue, const SGigeView& view, SSetCommand& command) const;
    int SelectedChannel() const { return static_cast<int>(m_nSelector) + 1; }

    SGigeIdentity m_identity;
    std::shared_ptr<const std::string> m_pXml;
    std::vector<uint8_t> m_bootstrap;
    std::optional<SGigePeer> m_controller;
    uint32_t m_nCcp = 0;
    Clock::time_point m_lastHeard;
    std::chrono::milliseconds m_heartbeat = HEARTBEAT_DEFAULT;
    uint32_t m_nSelector = 0;
    std::optional<SWrite> m_write;
};
