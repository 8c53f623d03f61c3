#include "bridge/line_owner.h"

#include "bridge/command_doc.h"
#include "bridge/command_runner.h"
#include "tools/common/hex_text.h"

#include <ctime>

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using orvex::Error;
using orvex::ErrorKind;

constexpr std::chrono::seconds BACKOFF_FIRST{1};
constexpr std::chrono::seconds BACKOFF_MAX{30};

const char* LampName(orvex::Lamp lamp)
{
    switch (lamp) {
    case orvex::Lamp::normal: return "normal";
    case orvex::Lamp::open: return "open";
    case orvex::Lamp::short_circuit: return "short";
    }
    return "normal";
}

std::string IsoTime(std::chrono::system_clock::time_point when)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char szText[40];
    const size_t n = std::strftime(szText, sizeof szText, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(szText + n, sizeof szText - n, ".%03dZ", static_cast<int>(ms % 1000));
    return szText;
}

} // namespace

std::string ResponseText(const json& transaction, const Error* pError, const json& data)
{
    json response;
    response["transaction"] = transaction;
    response["status"] = pError ? "error" : "ok";
    if (pError) {
        response["error"] = {{"code", orvex::to_string(pError->kind())},
                             {"message", pError->what()},
                             {"channel", pError->channel() != 0 ? json(pError->channel()) : json(nullptr)}};
    }
    response["data"] = data;
    return response.dump();
}

std::string LampEventText(int nChannel, orvex::Lamp lamp, std::chrono::system_clock::time_point when)
{
    const json event = {{"event", lamp == orvex::Lamp::normal ? "lamp_normal" : "lamp_fault"},
                        {"channel", nChannel},
                        {"lamp", LampName(lamp)},
                        {"timestamp", IsoTime(when)}};
    return event.dump();
}

CLineOwner::CLineOwner(const SLineConfig& line, const CTopics& topics, std::chrono::milliseconds poll,
                       IBridgeOutput& output, CBridgeLog& log)
    : m_strPort(line.strPort), m_timeout(line.timeout), m_topics(topics), m_poll(poll), m_output(output), m_log(log)
{
    for (const SControllerConfig& controller : line.controllers)
        m_slots.push_back({controller.strId, controller.nDevice, std::nullopt, std::nullopt});
    if (m_log.Verbose())
        m_controller.set_trace([this](const char* pszDirection, const std::vector<uint8_t>& bytes) {
            m_log.Trace(m_strPort + " " + pszDirection + " " + HexText(bytes));
        });
}

CLineOwner::~CLineOwner() { Stop(); }

void CLineOwner::Start()
{
    // Nothing is known until the first read: a stale "online" left by an earlier run is corrected.
    for (SSlot& slot : m_slots)
        SetOnline(slot, false);
    m_thread = std::thread([this] { Run(); });
}

void CLineOwner::Stop()
{
    {
        std::lock_guard guard(m_lock);
        m_bStop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    m_controller.close();
}

void CLineOwner::Submit(size_t nSlot, bool bSet, std::string strPayload)
{
    {
        std::lock_guard guard(m_lock);
        if (m_queue.size() < QUEUE_MAX) {
            m_queue.push_back({nSlot, bSet, std::move(strPayload)});
            m_wake.notify_all();
            return;
        }
    }
    m_output.Publish(m_topics.Response(m_slots[nSlot].strId),
                     json{{"transaction", TransactionOf(strPayload)},
                          {"status", "error"},
                          {"error", {{"code", "busy"},
                                     {"message", std::to_string(QUEUE_MAX) + " commands are already waiting on " + m_strPort},
                                     {"channel", nullptr}}},
                          {"data", nullptr}}
                         .dump());
}

void CLineOwner::Run()
{
    m_nextTry = Clock::now();
    for (;;) {
        std::optional<SRequest> request;
        {
            std::unique_lock guard(m_lock);
            const Clock::time_point due = m_bOpen ? m_nextPoll : m_nextTry;
            m_wake.wait_until(guard, due, [&] { return m_bStop || !m_queue.empty(); });
            if (m_bStop)
                return;
            if (!m_queue.empty()) {
                request = std::move(m_queue.front());
                m_queue.pop_front();
            }
        }
        try {
            if (request)
                Handle(*request);
            else if (!m_bOpen)
                TryOpen();
            else
                PollAll();
        } catch (const std::exception& e) {
            // A thread's last line of defence: the line stays owned and the daemon runs on.
            m_log.Error(m_strPort + ": " + e.what());
        }
    }
}

void CLineOwner::TryOpen()
{
    if (Clock::now() < m_nextTry)
        return;
    try {
        m_controller.open(m_strPort, m_slots.front().nDevice, m_timeout);
    } catch (const Error& e) {
        if (!m_bOpenFailureLogged)
            m_log.Warning(std::string(e.what()) + "; trying again, at most every " + std::to_string(BACKOFF_MAX.count()) + " s");
        m_bOpenFailureLogged = true;
        m_nextTry = Clock::now() + m_backoff;
        m_backoff = std::min(m_backoff * 2, std::chrono::seconds(BACKOFF_MAX));
        return;
    }
    m_log.Info("line " + m_strPort + " open");
    m_bOpen = true;
    m_bOpenFailureLogged = false;
    m_backoff = BACKOFF_FIRST;
    PollAll();
}

void CLineOwner::PollAll()
{
    m_nextPoll = Clock::now() + m_poll;
    for (SSlot& slot : m_slots) {
        if (!m_bOpen)
            return;
        Poll(slot);
    }
}

std::optional<Error> CLineOwner::Poll(SSlot& slot)
{
    orvex::Configuration now;
    try {
        m_controller.use_device(slot.nDevice);
        now = m_controller.read_config();
    } catch (const Error& e) {
        if (e.kind() == ErrorKind::port_lost || e.kind() == ErrorKind::closed)
            LineLost(e.what());
        else if (e.kind() == ErrorKind::timeout)
            SetOnline(slot, false, e.what());
        else
            m_log.Warning(slot.strId + ": " + e.what());
        return e;
    }
    SetOnline(slot, true);

    const auto when = std::chrono::system_clock::now();
    for (int n = 1; n <= orvex::channel_count; ++n) {
        // Before the first read every lamp counts as normal, so that a fault already there is told.
        const orvex::Lamp before = slot.last ? slot.last->channel(n).lamp : orvex::Lamp::normal;
        const orvex::Lamp after = now.channel(n).lamp;
        if (before == after)
            continue;
        m_output.Publish(m_topics.Events(slot.strId), LampEventText(n, after, when));
        if (after == orvex::Lamp::normal)
            m_log.Info(slot.strId + ": channel " + std::to_string(n) + " lamp normal again");
        else
            m_log.Warning(slot.strId + ": channel " + std::to_string(n) + " lamp " + LampName(after));
    }
    PublishState(slot, now);
    slot.last = std::move(now);
    return std::nullopt;
}

void CLineOwner::PublishState(SSlot& slot, const orvex::Configuration& config)
{
    // The dump's own order of fields, without its indentation.
    const json state = json::parse(orvex::to_json(config));
    m_output.PublishRetained(m_topics.State(slot.strId), state.dump(), slot.bRepublish);
    for (const json& channel : state["channels"])
        m_output.PublishRetained(m_topics.Channel(slot.strId, channel["channel"].get<int>()), channel.dump(),
                                 slot.bRepublish);
    slot.bRepublish = false;
}

void CLineOwner::SetOnline(SSlot& slot, bool bOnline, const std::string& strWhy)
{
    if (slot.online != bOnline) {
        if (bOnline)
            m_log.Info(slot.strId + " (device " + std::to_string(slot.nDevice) + " on " + m_strPort + ") online");
        else if (slot.online)
            m_log.Warning(slot.strId + " offline" + (strWhy.empty() ? "" : ": " + strWhy));
    }
    if (!bOnline && slot.online == true)
        slot.bRepublish = true;
    slot.online = bOnline;
    m_output.PublishRetained(m_topics.Availability(slot.strId), bOnline ? "online" : "offline");
}

void CLineOwner::LineLost(const std::string& strWhy)
{
    m_log.Warning("line " + m_strPort + " lost: " + strWhy);
    m_controller.close();
    m_bOpen = false;
    m_nextTry = Clock::now() + m_backoff;
    m_backoff = std::min(m_backoff * 2, std::chrono::seconds(BACKOFF_MAX));
    for (SSlot& slot : m_slots)
        SetOnline(slot, false);
}

void CLineOwner::Respond(const SSlot& slot, const json& transaction, const Error* pError, const json& data)
{
    m_output.Publish(m_topics.Response(slot.strId), ResponseText(transaction, pError, data));
}

void CLineOwner::Handle(const SRequest& request)
{
    SSlot& slot = m_slots[request.nSlot];
    const json transaction = TransactionOf(request.strPayload);
    SCommandProgress progress;
    std::optional<Error> failure;
    json data;
    try {
        std::optional<SSetCommand> command;
        if (request.bSet)
            command = ParseSetCommand(request.strPayload);
        else
            CheckGetCommand(request.strPayload);
        if (!m_bOpen)
            throw Error(ErrorKind::port_lost, "line " + m_strPort + " is down; it is being opened again");
        if (command && command->deviceNumber) {
            for (const SSlot& other : m_slots)
                if (&other != &slot && other.nDevice == *command->deviceNumber)
                    throw Error(ErrorKind::invalid_argument, "device number " + std::to_string(*command->deviceNumber) +
                                                                 " belongs to " + other.strId + " on " + m_strPort);
        }
        m_controller.use_device(slot.nDevice);
        if (command) {
            try {
                RunSetCommand(m_controller, *command, progress);
            } catch (...) {
                slot.nDevice = m_controller.device();
                throw;
            }
            if (m_controller.device() != slot.nDevice) {
                m_log.Warning(slot.strId + " now answers to device number " + std::to_string(m_controller.device()) +
                              " (the configuration file still says " + std::to_string(slot.nDevice) + ")");
                slot.nDevice = m_controller.device();
            }
            data = {{"commands", progress.nAccepted}};
            if (!progress.measured.empty())
                data["measured"] = progress.measured;
        }
    } catch (const Error& e) {
        failure = e;
    }

    if (request.bSet) {
        if (failure)
            data = {{"commands", progress.nAccepted}};
        Respond(slot, transaction, failure ? &*failure : nullptr, data);
        if (failure && failure->kind() == ErrorKind::port_lost && m_bOpen)
            LineLost(failure->what());
        // The state follows what the controller took, even when a later step failed.
        if (progress.nAccepted > 0 && m_bOpen)
            Poll(slot);
        return;
    }

    // A get forces a read and answers with what it read.
    if (!failure) {
        failure = Poll(slot);
        if (!failure)
            data = json::parse(orvex::to_json(*slot.last));
    }
    Respond(slot, transaction, failure ? &*failure : nullptr, data);
}
