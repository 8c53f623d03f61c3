#pragma once
// The contract between the line service (one thread per serial line: the queue, the polls, the
// known state, the dead-controller rule) and the fronts that command it (MQTT, Modbus, recipes)
// or read it (metrics). Fronts send typed commands and get typed results; they never touch a
// line, never wait on one another, and the service knows no protocol text.
//
// Threads: Submit and Snapshot may be called from any thread and never block on the line. A
// command's completion is called exactly once, on the line's thread or, for a command refused on
// arrival (busy, unreachable, shutting down), on the caller's; it must not block. Observer calls
// come from the line's thread, except CommandDone for a command answered without the line (on
// the caller's thread, or BeginStop's); CommandDone comes just before the completion, and the
// StateKnown of an accepted command before both.
//
// Line time: CLineSchedule's rule (commands first, polls in the gaps within their share, never
// starved). An accepted command changes the known state at once (what was sent, and what the
// controller does with it); the controller is read again only at its next poll. Polls of the
// line's controllers are spread over the interval.
//
// A dead controller stays alone: two timeouts in a row (commands or polls) mark it unreachable
// (one lost answer is not enough; a dead drop costs the line two timeouts, once). After its first
// timeout, the other controllers' waiting commands go before its own, and its polls are probes
// that give up when no answer has begun in a controller's start time. Its waiting and
// new commands are answered Unreachable at once, nothing is re-read after a timeout, and it is
// probed one poll interval later, then at doubling intervals up to 30 s; the first answer to a
// probe marks it online again. A lost line marks its controllers unreachable and is opened again
// with a backoff (1 s doubling to 30 s); the cause is kept in the line's counters.

#include "bridge/command_doc.h"
#include "orvex/controller.hpp"

#include "bridge/bridge_config.h"
#include "bridge/bridge_log.h"
#include "bridge/line_schedule.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Who sent a command, for the audit log and the metrics.
enum class EFront { Mqtt, Modbus, Recipe, Gige };
const char* FrontName(EFront front);  // "mqtt", "modbus", "recipe", "gige"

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
    std::optional<orvex::ErrorKind> errorKind;       // the library's error, when one was raised
};

using CLineDone = std::function<void(const SLineOutcome&)>;

// What the service knows of one controller, without a frame on the line.
struct SControllerSnapshot {
    size_t nSlot = 0;
    std::string strId;
    int nDevice = 1;
    bool bEverAnswered = false;
    std::optional<bool> online;                      // unknown before the first read
    std::optional<orvex::Configuration> known;       // the last read, with accepted commands since
    std::optional<std::chrono::steady_clock::time_point> lastGoodRead;
};

// Counters of one line since the daemon started.
struct SLineCounters {
    long nExchanges = 0;
    long nTimeouts = 0;
    long nMalformed = 0;
    long nCrcErrors = 0;  // of the malformed: whole frames whose CRC was wrong
    long nReopenings = 0;
    long nBytesSent = 0;
    long nBytesReceived = 0;
    size_t nQueued = 0;
    size_t nQueuedBytes = 0;
    bool bOpen = false;
    std::string strPortProblem;  // why the port could not be opened or was lost; empty while open
    std::optional<std::chrono::steady_clock::time_point> lastGoodRead;  // of any controller
};

// The service tells its observers of what changed, from the line's thread.
class ILineObserver {
public:
    virtual ~ILineObserver() = default;
    virtual void StateKnown(const SControllerSnapshot& controller) = 0;            // state or availability changed
    virtual void LampChanged(const SControllerSnapshot& controller, const orvex::Event& event) = 0;
    virtual void CommandDone(const SControllerSnapshot& controller, const SLineCommand& command,
                             const SLineOutcome& outcome) = 0;                      // audit and metrics
    // Every read of a controller's state, answered or not, and how long it took on the line.
    virtual void ReadDone(const SControllerSnapshot&, std::chrono::steady_clock::duration) {}
};

// The lamps a read found changed, as the watch sees them (without an earlier read: those already
// faulty), in channel order.
std::vector<orvex::Event> LampChanges(const orvex::Configuration* pBefore, const orvex::Configuration& now);
// The lamp state as the channel schema names it: "normal", "open", "short".
const char* LampName(orvex::Lamp lamp);

// Empty when every controller of the line can be read at the interval within the polls' share;
// else what the line can hold instead.
std::string PollIntervalProblem(const SLineConfig& line, std::chrono::milliseconds poll);

class CLineService {
public:
    // Beyond these, a command is answered Busy at once.
    static constexpr size_t QUEUE_MAX = 1000;
    static constexpr size_t QUEUE_BYTES_MAX = 1024 * 1024;
    // Timeouts in a row that mark a controller unreachable, and its probes' longest spacing.
    static constexpr int UNREACHABLE_AFTER = 2;
    static constexpr std::chrono::seconds PROBE_EVERY_MAX{30};

    CLineService(const SLineConfig& line, std::chrono::milliseconds poll, CBridgeLog& log);
    ~CLineService();
    CLineService(const CLineService&) = delete;
    CLineService& operator=(const CLineService&) = delete;

    // From any thread; RemoveObserver returns once no call to it is running.
    void AddObserver(ILineObserver* pObserver);
    void RemoveObserver(ILineObserver* pObserver);

    void Start();
    // nBytes: what the command holds, against the queue's byte bound (0: its typed size).
    void Submit(SLineCommand command, CLineDone done, size_t nBytes = 0);
    // Answers every waiting command ShuttingDown (and every later one), and asks the thread to
    // end after the exchange in progress; returns at once.
    void BeginStop();
    // Waits for the thread until the deadline; false when it is still in an exchange.
    bool WaitStopped(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    // After WaitStopped failed: the command on the line is answered ShuttingDown (it may have
    // been taken), since its own answer will never go out.
    void AbandonInFlight();

    SControllerSnapshot Snapshot(size_t nSlot) const;
    SLineCounters Counters() const;

    const SLineConfig& Config() const { return m_config; }
    const std::string& Port() const { return m_config.strPort; }
    std::chrono::milliseconds PollInterval() const { return m_poll; }
    size_t ControllerCount() const { return m_slots.size(); }
    const std::string& ControllerId(size_t nSlot) const { return m_slots[nSlot].strId; }

private:
    using Clock = std::chrono::steady_clock;
    struct SSlot {
        std::string strId;
        int nDevice = 1;
        std::optional<orvex::Configuration> last;
        std::optional<bool> online;
        bool bEverAnswered = false;
        int nTimeoutsInRow = 0;
        std::chrono::milliseconds probeEvery{0};  // while unreachable
        Clock::time_point nextPoll;
        std::optional<Clock::time_point> lastGoodRead;
    };
    struct SRequest {
        SLineCommand command;
        CLineDone done;
        size_t nBytes = 0;
    };

    void Run();
    void TryOpen();
    void PollRound();
    // bShared: a poll within the polls' share; not a get's read (a command's line time) nor the
    // round that opens the line.
    std::optional<orvex::Error> Poll(SSlot& slot, bool bShared = true);
    void Handle(SRequest& request);
    // Under m_lock: the next command to send, those of a controller that just missed an answer last.
    std::deque<SRequest>::iterator NextCommand();
    void TimedOut(SSlot& slot);
    void MarkUnreachable(SSlot& slot, const std::string& strWhy);
    void LineLost(const std::string& strWhy);
    void SetOnline(SSlot& slot, bool bOnline, const std::string& strWhy = {});
    void Finish(SRequest& request, const SLineOutcome& outcome);
    void Publish(const SSlot& slot);  // the snapshot, then the observers
    SControllerSnapshot SnapshotOf(const SSlot& slot) const;
    void LogNeverAnswered();
    template <typename Call>
    void Tell(Call call);

    SLineConfig m_config;
    std::chrono::milliseconds m_poll;
    CBridgeLog& m_log;
    std::vector<SSlot> m_slots;

    // Line thread only.
    orvex::Controller m_controller;
    bool m_bOpenFailureLogged = false;
    bool m_bEverOpened = false;
    CLineSchedule m_schedule;
    std::chrono::seconds m_backoff{1};
    Clock::time_point m_nextTry;
    Clock::time_point m_nextNeverLog;

    std::mutex m_observersLock;  // held during observer calls
    std::vector<ILineObserver*> m_observers;

    mutable std::mutex m_snapshotLock;
    std::vector<SControllerSnapshot> m_snapshots;
    SLineCounters m_counters;  // without the queue's, which m_lock guards

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<SRequest> m_queue;
    std::optional<CLineDone> m_inFlight;  // the command on the line's completion
    std::vector<bool> m_unreachable;      // per slot: its commands are answered at once
    bool m_bOpen = false;
    bool m_bEverTried = false;
    size_t m_nQueueBytes = 0;
    bool m_bStop = false;
    bool m_bEnded = false;
    std::atomic<bool> m_bStopping{false};
    std::thread m_thread;
};
