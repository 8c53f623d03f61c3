#pragma once
// The MQTT front of one line service: a controller's set and get messages become typed commands,
// their outcomes the texts on <root>/response; what the service knows goes out retained on
// state, ch/<n>, availability and summary, lamp changes on events, and the line's counters on
// bridge/<host>/lines/<n>/diagnostics.
//
// At the door: an empty retained message is a clear and gets no answer; any other retained
// command is answered "retained" once per run and never run; every answer carries the
// transaction the command gave, and says so when it could not be read.

#include "bridge/bridge_log.h"
#include "bridge/bridge_output.h"
#include "bridge/line_service.h"
#include "bridge/topics.h"
#include "client/iso_time.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// A command's answer on <root>/response. The codes beside the library's error kinds: "busy",
// "retained", "expired", "shutting_down", "unreachable".
std::string ResponseText(const nlohmann::ordered_json& transaction, const orvex::Error* pError, const nlohmann::ordered_json& data);
std::string ErrorResponseText(const nlohmann::ordered_json& transaction, const std::string& strCode,
                              const std::string& strMessage, int nChannel = 0);
// The answer to a command whose transaction was read: the outcome in its code and words.
std::string OutcomeResponseText(const nlohmann::ordered_json& transaction, const SLineCommand& command,
                                const SLineOutcome& outcome, const std::string& strPort);
// A lamp event on <root>/events.
std::string LampEventText(int nChannel, orvex::Lamp lamp, std::chrono::system_clock::time_point when);
// The summary document (without its "last_read", when that is null and bWithRead is false).
nlohmann::ordered_json SummaryDocument(const SControllerSnapshot& controller, const std::string& strHost,
                                       std::chrono::milliseconds poll, long nStateSeq);

// A message for a controller's set or get topic, as it arrived from the broker.
struct SArrival {
    size_t nSlot = 0;
    bool bSet = false;
    std::string_view payload;
    bool bRetained = false;
    std::optional<uint32_t> expiryS;  // MQTT 5 message expiry interval
};

// What the fronts of a daemon remember across a reload: the lamp states told per controller (a
// swapped line does not tell standing faults again) and the retained commands answered.
class CFrontMemory {
public:
    // True when this lamp state of the channel was not told last.
    bool TellLamp(const std::string& strId, int nChannel, orvex::Lamp lamp);
    // True the first time in this run.
    bool FirstRetained(const std::string& strTopic);
    void Forget(const std::string& strId);

private:
    std::mutex m_lock;
    std::map<std::string, std::array<int, orvex::channel_count>> m_lamps;
    std::set<std::string> m_retainedAnswered;
};

class CMqttFront : public ILineObserver {
public:
    // A command without an expiry of its own is not sent after waiting this long.
    static constexpr std::chrono::seconds COMMAND_EXPIRY_DEFAULT{30};
    // The summary is told again at least this often while its controller is online.
    static constexpr std::chrono::seconds SUMMARY_REFRESH{30};

    CMqttFront(CLineService& line, size_t nIndex, const CTopics& topics, IBridgeOutput& output, CFrontMemory& memory,
               CBridgeLog& log);
    ~CMqttFront() override;
    CMqttFront(const CMqttFront&) = delete;
    CMqttFront& operator=(const CMqttFront&) = delete;

    // Publishes every controller offline until read, and starts listening to the service.
    void Attach();
    // No more calls from the service once this returns.
    void Detach();
    void SetIndex(size_t nIndex);

    CLineService& Line() { return m_line; }
    // From the broker's thread: checked, then queued or answered at once.
    void Arrive(const SArrival& arrival);
    // From the broker's thread, often: the diagnostics and the summaries' refresh.
    void Tick();

    // Each controller's summary as it reads once the bridge has stopped (availability offline).
    std::vector<std::pair<std::string, std::string>> StoppedSummaries();
    // The retained topics this front publishes for one controller (for a clear).
    static std::vector<std::string> RetainedTopics(const CTopics& topics, const std::string& strId);

    void StateKnown(const SControllerSnapshot& controller) override;
    void LampChanged(const SControllerSnapshot& controller, const orvex::Event& event) override;
    void CommandDone(const SControllerSnapshot& controller, const SLineCommand& command, const SLineOutcome& outcome) override;

private:
    using Clock = std::chrono::steady_clock;
    struct SController {
        std::string strState;  // the state topic's payload as last published
        std::optional<orvex::Configuration> published;  // what it was made from
        long nStateSeq = 0;
        bool bWasOnline = false;
        bool bStatePublished = false;
        std::string strSummaryCore;  // the summary without "last_read"
        Clock::time_point summaryAt;
        std::vector<int> maxPublished = std::vector<int>(orvex::channel_count, -1);
    };

    void Answer(size_t nSlot, const std::string& strText, const std::string& strCode);
    void PublishSummary(SController& controller, const SControllerSnapshot& snapshot, bool bRefresh);
    void PublishDiagnostics();

    CLineService& m_line;
    const CTopics& m_topics;
    IBridgeOutput& m_output;
    CFrontMemory& m_memory;
    CBridgeLog& m_log;

    std::mutex m_lock;
    size_t m_nIndex;
    std::vector<SController> m_controllers;
    std::map<std::string, long> m_answered;  // responses by code
    Clock::time_point m_diagnosticsAt;
    bool m_bAttached = false;
};
