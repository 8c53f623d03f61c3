#pragma once
// One serial line and the controllers on it, owned by one thread: commands for the line run one
// at a time in arrival order, each controller's configuration is read at the poll interval and
// after every accepted command, and what changed is published. A lost line marks its
// controllers offline and is opened again with a backoff (1 s doubling to 30 s); nothing here
// waits on another line.

#include "bridge/bridge_config.h"
#include "bridge/bridge_log.h"
#include "bridge/topics.h"
#include "orvex/controller.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Where the line owners publish; called from their threads.
class IBridgeOutput {
public:
    virtual ~IBridgeOutput() = default;
    // Retained; skipped when the topic already holds this payload, unless forced.
    virtual void PublishRetained(const std::string& strTopic, const std::string& strPayload, bool bForce = false) = 0;
    virtual void Publish(const std::string& strTopic, const std::string& strPayload) = 0;
};

// A command's answer on <root>/response.
std::string ResponseText(const nlohmann::ordered_json& transaction, const orvex::Error* pError, const nlohmann::ordered_json& data);
// A lamp event on <root>/events.
std::string LampEventText(int nChannel, orvex::Lamp lamp, std::chrono::system_clock::time_point when);

class CLineOwner {
public:
    // Commands beyond this many waiting on one line are answered "busy" at once.
    static constexpr size_t QUEUE_MAX = 100;

    CLineOwner(const SLineConfig& line, const CTopics& topics, std::chrono::milliseconds poll, IBridgeOutput& output,
               CBridgeLog& log);
    ~CLineOwner();
    CLineOwner(const CLineOwner&) = delete;
    CLineOwner& operator=(const CLineOwner&) = delete;

    void Start();
    void Stop();  // waits for the exchange in progress (at most the line's timeout)

    const std::string& Port() const { return m_strPort; }
    size_t ControllerCount() const { return m_slots.size(); }
    const std::string& ControllerId(size_t nSlot) const { return m_slots[nSlot].strId; }

    // From the broker's thread: a set (JSON) or get for one of this line's controllers.
    void Submit(size_t nSlot, bool bSet, std::string strPayload);

private:
    struct SSlot {
        std::string strId;
        int nDevice = 1;
        std::optional<orvex::Configuration> last;
        std::optional<bool> online;
        bool bRepublish = false;  // back after being offline: its state goes out again
    };
    struct SRequest {
        size_t nSlot = 0;
        bool bSet = false;
        std::string strPayload;
    };

    void Run();
    void TryOpen();
    void PollAll();
    // What went wrong, when the read failed.
    std::optional<orvex::Error> Poll(SSlot& slot);
    void Handle(const SRequest& request);
    void LineLost(const std::string& strWhy);
    void SetOnline(SSlot& slot, bool bOnline, const std::string& strWhy = {});
    void PublishState(SSlot& slot, const orvex::Configuration& config);
    void Respond(const SSlot& slot, const nlohmann::ordered_json& transaction, const orvex::Error* pError,
                 const nlohmann::ordered_json& data);

    std::string m_strPort;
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
    std::chrono::seconds m_backoff{1};
    std::chrono::steady_clock::time_point m_nextTry;
    std::chrono::steady_clock::time_point m_nextPoll;

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<SRequest> m_queue;
    bool m_bStop = false;
    std::thread m_thread;
};
