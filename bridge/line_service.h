#pragma once
// The contract between the line service (one thread per serial line: the queue, the polls, the
// known state, the dead-controller rule) and the fronts that command it (MQTT, Modbus, recipes)
// or read it (metrics). Fronts send typed commands and get typed results; they never touch a
// line, never wait on one another, and the service knows no protocol text.
//
// Threads: Submit and Snapshot may be called from any thread and never block on the line. A
// command's completion is called exactly once, on the line's thread or, for a command refused on
// arrival, on the caller's; it must not block. Observer calls come from the line's thread.

#include "bridge/command_doc.h"
#include "orvex/controller.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Who sent a command, for the audit log and the metrics.
enum class EFront { Mqtt, Modbus, Recipe };
const char* FrontName(EFront front);  // "mqtt", "modbus", "recipe"

struct SOrigin {
    EFront front = EFront::Mqtt;
    std::string strSource;  // the MQTT client id, the Modbus client's address, the recipe's name
};

enum class ELineResult {
    Accepted,      // the controller took every step
    Refused,       // the controller refused a step (nChannel)
    Timeout,       // the controller did not answer in time
    Unreachable,   // marked unreachable (dead controller or line down); nothing was sent
    Busy,          // the queue was full; nothing was sent
    Expired,       // waited past its deadline; nothing was sent
    ShuttingDown,  // the service is stopping or swapping its line; nothing more is sent
    Invalid,       // a value outside its field or above a maximum; nothing was sent
    Failed,        // any other failure on the line (malformed answer, port lost, ...)
};
const char* LineResultName(ELineResult result);  // "ok", "refused", "timeout", ...

struct SLineCommand {
    enum class EKind { Set, Get };
    EKind kind = EKind::Set;
    size_t nSlot = 0;  // the controller's index on its line
    SSetCommand set;   // Set: the checked fields
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    SOrigin origin;
};

struct SLineOutcome {
    ELineResult result = ELineResult::Accepted;
    int nChannel = 0;          // Refused, Invalid: the channel concerned, 0 for none
    std::string strMessage;    // why, for a failure
    int nAccepted = 0;         // Set: the commands the controller accepted (also before a failure)
    std::vector<std::pair<int, int>> measured;       // Set: automatic maxima, channel and mA
    std::optional<orvex::Configuration> config;      // Get: what was read
};

using CLineDone = std::function<void(const SLineOutcome&)>;

// What the service knows of one controller, without a frame on the line.
struct SControllerSnapshot {
    std::string strId;
    int nDevice = 1;
    std::optional<bool> online;                      // unknown before the first read
    std::optional<orvex::Configuration> known;       // the last read, with accepted commands since
    std::optional<std::chrono::steady_clock::time_point> lastGoodRead;
};

// Counters of one line since the daemon started.
struct SLineCounters {
    long nExchanges = 0;
    long nTimeouts = 0;
    long nMalformed = 0;
    long nReopenings = 0;
    long nBytesSent = 0;
    long nBytesReceived = 0;
    size_t nQueued = 0;
};

// The service tells its observers of what changed, from the line's thread.
class ILineObserver {
public:
    virtual ~ILineObserver() = default;
    virtual void StateKnown(const SControllerSnapshot& controller) = 0;            // state or availability changed
    virtual void LampChanged(const SControllerSnapshot& controller, const orvex::Event& event) = 0;
    virtual void CommandDone(const SControllerSnapshot& controller, const SLineCommand& command,
                             const SLineOutcome& outcome) = 0;                      // audit and metrics
};
