#pragma once
// One serial line and the controllers on it, owned by one thread. Commands are checked when they
// arrive and wait in a queue bounded in count and bytes; the thread runs them one at a time in
// arrival order, and a due poll takes its turn between two commands, so that a lamp fault is
// told within a poll interval and two reads however many commands wait. Polls of the line's
// controllers are spread over the interval. An accepted command changes the known state at once
// (the values sent and what the controller does with them) and it is published; a check read
// follows when the queue is empty, at the next poll, and at once after a failed command.
// A lost line marks its controllers offline and is opened again with a backoff (1 s doubling to
// 30 s); nothing here waits on another line.

#include "bridge/bridge_config.h"
#include "bridge/bridge_log.h"
#include "bridge/bridge_output.h"
#include "bridge/command_doc.h"
#include "bridge/topics.h"
#include "orvex/controller.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// A command's answer on <root>/response. The codes beside the library's error kinds: "busy",
// "retained", "expired", "shutting_down".
std::string ResponseText(const nlohmann::ordered_json& transaction, const orvex::Error* pError, const nlohmann::ordered_json& data);
std::string ErrorResponseText(const nlohmann::ordered_json& transaction, const std::string& strCode,
                              const std::string& strMessage, int nChannel = 0);
// A lamp event on <root>/events.
std::string LampEventText(int nChannel, orvex::Lamp lamp, std::chrono::system_clock::time_point when);
// The lamps a read found changed, as the watch sees them (without an earlier read: those already
// faulty), in channel order.
std::vector<orvex::Event> LampChanges(const orvex::Configuration* pBefore, const orvex::Configuration& now);

// A message for a controller's set or get topic, as it arrived from the broker.
struct SArrival {
    size_t nSlot = 0;
    bool bSet = false;
    std::string_view payload;
    bool bRetained = false;
    std::optional<uint32_t> expiryS;  // MQTT 5 message expiry interval
};

class CLineOwner {
public:
    // Beyond these, a command is answered "busy" at once.
    static constexpr size_t QUEUE_MAX = 1000;
    static constexpr size_t QUEUE_BYTES_MAX = 1024 * 1024;
    // A command without an expiry of its own is not sent after waiting this long.
    static constexpr std::chrono::seconds COMMAND_EXPIRY_DEFAULT{30};

    CLineOwner(const SLineConfig& line, size_t nIndex, const CTopics& topics, std::chrono::milliseconds poll,
               IBridgeOutput& output, CBridgeLog& log);
    ~CLineOwner();
    CLineOwner(const CLineOwner&) = delete;
    CLineOwner& operator=(const CLineOwner&) = delete;

    void Start();
    // Answers every waiting command "shutting_down" (and every later one), and asks the thread to
    // end after the exchange in progress; returns at once.
    void BeginStop();
    // Waits for the thread until the deadline; false when it is still in an exchange.
    bool WaitStopped(std::chrono::steady_clock::time_point deadline);
    // After WaitStopped failed: the command on the line is answered "shutting_down" (it may have
    // been taken), since its own answer will never go out.
    void AbandonInFlight();

    const std::string& Port() const { return m_strPort; }
    size_t ControllerCount() const { return m_slots.size(); }
    const std::string& ControllerId(size_t nSlot) const { return m_slots[nSlot].strId; }

    // From the broker's thread: checked, then queued or answered at once.
    void Submit(const SArrival& arrival);

private:
    using Clock = std::chrono::steady_clock;
    struct SSlot {
        std::string strId;
        int nDevice = 1;
        std::optional<orvex::Configuration> last;
        std::optional<bool> online;
        bool bRepublish = false;  // back after being offline: its state goes out again
        bool bEverAnswered = false;
        bool bCheckDue = false;  // the known state came from commands: a read confirms it
        Clock::time_point nextPoll;
        std::vector<int> maxPublished = std::vector<int>(orvex::channel_count, -1);
        bool bRetainedAnswered[2] = {false, false};  // get, set (broker thread)
    };
    struct SRequest {
        size_t nSlot = 0;
        bool bSet = false;
        nlohmann::ordered_json transaction;
        std::optional<SSetCommand> command;
        Clock::time_point deadline;
        size_t nBytes = 0;
    };

    void Run();
    void TryOpen();
    void PollRound();
    // What went wrong, when the read failed.
    std::optional<orvex::Error> Poll(SSlot& slot);
    void Handle(const SRequest& request);
    void LineLost(const std::string& strWhy);
    void SetOnline(SSlot& slot, bool bOnline, const std::string& strWhy = {});
    void PublishState(SSlot& slot, const orvex::Configuration& config);
    void Respond(const SSlot& slot, const nlohmann::ordered_json& transaction, const orvex::Error* pError,
                 const nlohmann::ordered_json& data);
    void Count(const std::string& strOutcome);
    void PublishDiagnostics(bool bForce);
    void LogNeverAnswered();

    std::string m_strPort;
    size_t m_nIndex;
    std::chrono::milliseconds m_timeout;
    const CTopics& m_topics;
    std::chrono::milliseconds m_poll;
    IBridgeOutput& m_output;
    CBridgeLog& m_log;
    std::vector<SSlot> m_slots;

    // Line thread only.
    orvex::Controller m_controller;
    bool m_bOpen = false;
    bool m_bOpenFailureLogged = false;
    bool m_bCommandLast = false;  // the last turn went to a command: a due poll goes next
    std::chrono::seconds m_backoff{1};
    Clock::time_point m_nextTry;
    Clock::time_point m_nextNeverLog;
    Clock::time_point m_lastDiagnostics;
    std::optional<Clock::time_point> m_lastGoodRead;
    std::map<std::string, long> m_answered;  // responses by outcome: "ok" or the error code
    long m_nTimeouts = 0;
    long m_nMalformed = 0;

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<SRequest> m_queue;
    std::optional<SRequest> m_inFlight;  // the command on the line (its transaction and slot)
    size_t m_nQueueBytes = 0;
    bool m_bStop = false;
    bool m_bEnded = false;
    std::atomic<bool> m_bStopping{false};
    std::thread m_thread;
};
