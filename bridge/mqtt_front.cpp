#include "bridge/mqtt_front.h"

#include "bridge/command_doc.h"
#include "client/config_json.h"
#include "model/channel_schema.h"

#include <algorithm>
#include <cmath>

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using orvex::Error;
using orvex::ErrorKind;

constexpr std::chrono::seconds DIAGNOSTICS_EVERY{5};
constexpr const char* UNREAD_TRANSACTION = "; the command's \"transaction\" could not be read";

std::string CodeOf(const SLineOutcome& outcome)
{
    return outcome.errorKind ? orvex::to_string(*outcome.errorKind) : LineResultName(outcome.result);
}

// The words of an outcome the library did not phrase.
std::string MessageOf(const SLineOutcome& outcome, const std::string& strPort)
{
    switch (outcome.result) {
    case ELineResult::Busy:
        return std::to_string(CLineService::QUEUE_MAX) + " commands or " +
               std::to_string(CLineService::QUEUE_BYTES_MAX / 1024) + " KiB are already waiting on " + strPort;
    case ELineResult::Expired: return "the command waited past its expiry and was not sent";
    case ELineResult::ShuttingDown:
        return outcome.strMessage.empty() ? "the bridge is stopping or reloading this line"
                                          : "the bridge " + outcome.strMessage;
    case ELineResult::Unreachable:
        return outcome.errorKind ? outcome.strMessage : outcome.strMessage + "; the command was not sent";
    default: return outcome.strMessage;
    }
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

std::string ErrorResponseText(const json& transaction, const std::string& strCode, const std::string& strMessage,
                              int nChannel)
{
    return json{{"transaction", transaction},
                {"status", "error"},
                {"error", {{"code", strCode}, {"message", strMessage}, {"channel", nChannel != 0 ? json(nChannel) : json(nullptr)}}},
                {"data", nullptr}}
        .dump();
}

std::string OutcomeResponseText(const json& transaction, const SLineCommand& command, const SLineOutcome& outcome,
                                const std::string& strPort)
{
    const bool bOk = outcome.result == ELineResult::Accepted;
    json data;
    if (command.kind == SLineCommand::EKind::Set) {
        data = {{"commands", outcome.nAccepted}};
        if (bOk && !outcome.measured.empty()) {
            json measured = json::object();
            for (const auto& [nChannel, nMa] : outcome.measured)
                measured[std::to_string(nChannel)] = nMa;
            data["measured"] = measured;
        }
    } else if (bOk && outcome.config) {
        data = ConfigurationDocumentOf(*outcome.config);
    }
    json response;
    response["transaction"] = transaction;
    response["status"] = bOk ? "ok" : "error";
    if (!bOk)
        response["error"] = {{"code", CodeOf(outcome)},
                             {"message", MessageOf(outcome, strPort)},
                             {"channel", outcome.nChannel != 0 ? json(outcome.nChannel) : json(nullptr)}};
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

json SummaryDocument(const SControllerSnapshot& controller, const std::string& strHost, std::chrono::milliseconds poll,
                     long nStateSeq)
{
    json lamps = json::array(), faults = json::array(), outputs = json::array();
    if (controller.known)
        for (const orvex::Channel& channel : controller.known->channels) {
            if (channel.lamp != orvex::Lamp::normal)
                lamps.push_back(channel.number);
            if (channel.channel_fault)
                faults.push_back(channel.number);
            if (channel.output_known && channel.output_on)
                outputs.push_back(channel.number);
        }
    json lastRead = nullptr;
    if (controller.lastGoodRead) {
        const auto age = Clock::now() - *controller.lastGoodRead;
        lastRead = IsoTime(std::chrono::system_clock::now() -
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(age));
    }
    json pollS = poll.count() % 1000 == 0 ? json(poll.count() / 1000) : json(static_cast<double>(poll.count()) / 1000.0);
    return json{{"availability", controller.online == true ? "online" : "offline"},
                {"bridge", strHost},
                {"lamp_faults", lamps},
                {"channel_faults", faults},
                {"outputs_on", outputs},
                {"last_read", lastRead},
                {"poll_interval_s", pollS},
                {"state_seq", nStateSeq}};
}

bool CFrontMemory::TellLamp(const std::string& strId, int nChannel, orvex::Lamp lamp)
{
    std::lock_guard guard(m_lock);
    auto [it, bNew] = m_lamps.try_emplace(strId);
    if (bNew)
        it->second.fill(static_cast<int>(orvex::Lamp::normal));
    int& nTold = it->second[static_cast<size_t>(nChannel - 1)];
    if (nTold == static_cast<int>(lamp))
        return false;
    nTold = static_cast<int>(lamp);
    return true;
}

bool CFrontMemory::FirstRetained(const std::string& strTopic)
{
    std::lock_guard guard(m_lock);
    return m_retainedAnswered.insert(strTopic).second;
}

void CFrontMemory::Forget(const std::string& strId)
{
    std::lock_guard guard(m_lock);
    m_lamps.erase(strId);
}

CMqttFront::CMqttFront(CLineService& line, size_t nIndex, const CTopics& topics, IBridgeOutput& output,
                       CFrontMemory& memory, CBridgeLog& log)
    : m_line(line), m_topics(topics), m_output(output), m_memory(memory), m_log(log), m_nIndex(nIndex),
      m_controllers(line.ControllerCount())
{
}

CMqttFront::~CMqttFront() { Detach(); }

void CMqttFront::Attach()
{
    // Nothing is known until the first read: a stale "online" left by an earlier run is corrected.
    for (size_t i = 0; i < m_line.ControllerCount(); ++i)
        StateKnown(m_line.Snapshot(i));
    PublishDiagnostics();
    m_line.AddObserver(this);
    std::lock_guard guard(m_lock);
    m_bAttached = true;
}

void CMqttFront::Detach()
{
    {
        std::lock_guard guard(m_lock);
        if (!std::exchange(m_bAttached, false))
            return;
    }
    m_line.RemoveObserver(this);
}

void CMqttFront::SetIndex(size_t nIndex)
{
    std::lock_guard guard(m_lock);
    m_nIndex = nIndex;
}

std::vector<std::string> CMqttFront::RetainedTopics(const CTopics& topics, const std::string& strId)
{
    std::vector<std::string> list = {topics.State(strId), topics.Availability(strId), topics.Summary(strId)};
    for (int n = 1; n <= orvex::channel_count; ++n)
        list.push_back(topics.Channel(strId, n));
    return list;
}

void CMqttFront::Answer(size_t nSlot, const std::string& strText, const std::string& strCode)
{
    {
        std::lock_guard guard(m_lock);
        ++m_answered[strCode];
    }
    m_output.Publish(m_topics.Response(m_line.ControllerId(nSlot)), strText);
}

void CMqttFront::Arrive(const SArrival& arrival)
{
    const std::string& strId = m_line.ControllerId(arrival.nSlot);
    const char* pszKind = arrival.bSet ? "set" : "get";
    const bool bBlank = arrival.payload.find_first_not_of(" \t\r\n") == std::string_view::npos;
    // A retained command would run again on every connection: it is never run. An empty one is
    // how a client clears it.
    if (arrival.bRetained && arrival.payload.empty())
        return;

    // The transaction first, so that every answer carries it.
    json doc;
    json transaction;
    std::optional<Error> unread;
    if (arrival.payload.size() > COMMAND_MAX_BYTES) {
        unread = Error(ErrorKind::invalid_argument,
                       "the command is larger than " + std::to_string(COMMAND_MAX_BYTES) + " bytes" + UNREAD_TRANSACTION);
    } else if (!(bBlank && !arrival.bSet)) {
        try {
            doc = ParseCommandObject(std::string(arrival.payload));
            transaction = TransactionOf(doc);
        } catch (const Error& e) {
            transaction = TransactionOf(doc);
            unread = Error(e.kind(), std::string(e.what()) + UNREAD_TRANSACTION, e.channel());
        }
    }

    if (arrival.bRetained) {
        if (m_memory.FirstRetained(m_topics.Root(strId) + "/" + pszKind)) {
            m_log.Warning(strId + ": a retained " + pszKind + " on " + m_topics.Root(strId) + "/" + pszKind +
                          " is not run (commands must not be retained; clear it with an empty retained message)");
            Answer(arrival.nSlot,
                   ErrorResponseText(transaction, "retained", "a retained command is not run; publish commands without retain"),
                   "retained");
        }
        return;
    }
    const json data = arrival.bSet ? json{{"commands", 0}} : json(nullptr);
    if (unread) {
        Answer(arrival.nSlot, ResponseText(transaction, &*unread, data), orvex::to_string(unread->kind()));
        return;
    }

    SLineCommand command;
    command.kind = arrival.bSet ? SLineCommand::EKind::Set : SLineCommand::EKind::Get;
    command.nSlot = arrival.nSlot;
    command.origin = {EFront::Mqtt, {}};
    const auto arrived = Clock::now();
    try {
        if (arrival.bSet)
            command.set = ParseSetDocument(doc);
        else if (!bBlank)
            CheckGetDocument(doc);
        command.deadline = arrived + COMMAND_EXPIRY_DEFAULT;
        if (arrival.expiryS)
            command.deadline = arrived + std::chrono::seconds(*arrival.expiryS);
        if (!doc.is_null())
            if (const auto deadline = DeadlineOf(doc)) {
                const auto left = *deadline - std::chrono::system_clock::now();
                command.deadline = std::min(command.deadline, arrived + std::chrono::duration_cast<Clock::duration>(left));
            }
    } catch (const Error& e) {
        Answer(arrival.nSlot, ResponseText(transaction, &e, data), orvex::to_string(e.kind()));
        return;
    }
    const size_t nSlot = arrival.nSlot;
    const size_t nBytes = arrival.payload.size();
    SLineCommand kept = command;
    kept.set = {};
    m_line.Submit(
        std::move(command),
        [this, nSlot, transaction, kept](const SLineOutcome& outcome) {
            Answer(nSlot, OutcomeResponseText(transaction, kept, outcome, m_line.Port()), CodeOf(outcome));
        },
        nBytes);
}

void CMqttFront::StateKnown(const SControllerSnapshot& snapshot)
{
    std::lock_guard guard(m_lock);
    SController& c = m_controllers.at(snapshot.nSlot);
    const bool bOnline = snapshot.online == true;
    // Back after being offline: its state goes out again.
    const bool bForce = bOnline && !c.bWasOnline && c.bStatePublished;
    m_output.PublishRetained(m_topics.Availability(snapshot.strId), bOnline ? "online" : "offline");
    // Made again only when it changed: the line waits for this between two commands.
    if (snapshot.known && (bForce || !c.published || !(c.published->device_number == snapshot.known->device_number &&
                                                       c.published->channels == snapshot.known->channels))) {
        // The dump's own order of fields, without its indentation. Each document names the bridge
        // it came from: its availability counts only while that bridge's status is online.
        json state = ConfigurationDocumentOf(*snapshot.known);
        state["bridge"] = m_topics.Host();
        for (json& channel : state["channels"])
            channel["bridge"] = m_topics.Host();
        std::string strState = state.dump();
        if (strState != c.strState) {
            c.strState = strState;
            ++c.nStateSeq;
        }
        m_output.PublishRetained(m_topics.State(snapshot.strId), strState, bForce);
        for (const json& channel : state["channels"]) {
            const int n = channel["channel"].get<int>();
            if (bForce || !c.published || !(c.published->channel(n) == snapshot.known->channel(n)))
                m_output.PublishRetained(m_topics.Channel(snapshot.strId, n), channel.dump(), bForce);
        }
        c.published = snapshot.known;
        c.bStatePublished = true;
        for (int n = 1; n <= orvex::channel_count; ++n) {
            const int nMax = snapshot.known->channel(n).max_current_ma;
            if (c.maxPublished[n - 1] != nMax) {
                c.maxPublished[n - 1] = nMax;
                m_output.MaxCurrentKnown(snapshot.strId, n, nMax);
            }
        }
    }
    c.bWasOnline = bOnline;
    PublishSummary(c, snapshot, false);
}

void CMqttFront::PublishSummary(SController& c, const SControllerSnapshot& snapshot, bool bRefresh)
{
    json summary = SummaryDocument(snapshot, m_topics.Host(), m_line.PollInterval(), c.nStateSeq);
    json core = summary;
    core.erase("last_read");
    std::string strCore = core.dump();
    if (strCore == c.strSummaryCore && !bRefresh)
        return;
    c.strSummaryCore = std::move(strCore);
    c.summaryAt = Clock::now();
    m_output.PublishRetained(m_topics.Summary(snapshot.strId), summary.dump(), bRefresh, true);
}

std::vector<std::pair<std::string, std::string>> CMqttFront::StoppedSummaries()
{
    std::vector<std::pair<std::string, std::string>> summaries;
    for (size_t i = 0; i < m_line.ControllerCount(); ++i) {
        SControllerSnapshot snapshot = m_line.Snapshot(i);
        snapshot.online = false;
        std::lock_guard guard(m_lock);
        summaries.emplace_back(m_topics.Summary(snapshot.strId),
                               SummaryDocument(snapshot, m_topics.Host(), m_line.PollInterval(), m_controllers[i].nStateSeq).dump());
    }
    return summaries;
}

void CMqttFront::LampChanged(const SControllerSnapshot& controller, const orvex::Event& event)
{
    const auto lamp = static_cast<orvex::Lamp>(event.new_value);
    // A fault told before a reload swapped the line is not told again.
    if (!m_memory.TellLamp(controller.strId, event.channel, lamp))
        return;
    m_output.Publish(m_topics.Events(controller.strId), LampEventText(event.channel, lamp, std::chrono::system_clock::now()));
}

void CMqttFront::CommandDone(const SControllerSnapshot&, const SLineCommand&, const SLineOutcome&) {}

void CMqttFront::Tick()
{
    const Clock::time_point now = Clock::now();
    std::vector<size_t> refresh;
    {
        std::lock_guard guard(m_lock);
        if (!m_bAttached)
            return;
        for (size_t i = 0; i < m_controllers.size(); ++i)
            if (m_controllers[i].bWasOnline && now - m_controllers[i].summaryAt >= SUMMARY_REFRESH)
                refresh.push_back(i);
    }
    for (size_t i : refresh) {
        const SControllerSnapshot snapshot = m_line.Snapshot(i);
        std::lock_guard guard(m_lock);
        PublishSummary(m_controllers[i], snapshot, snapshot.online == true);
    }
    bool bDue = false;
    {
        std::lock_guard guard(m_lock);
        bDue = now >= m_diagnosticsAt + DIAGNOSTICS_EVERY;
    }
    if (bDue)
        PublishDiagnostics();
}

void CMqttFront::PublishDiagnostics()
{
    const SLineCounters counters = m_line.Counters();
    const Clock::time_point now = Clock::now();
    json doc;
    doc["port"] = m_line.Port();
    doc["open"] = counters.bOpen;
    doc["port_problem"] = counters.strPortProblem.empty() ? json(nullptr) : json(counters.strPortProblem);
    doc["controllers"] = m_line.ControllerCount();
    doc["queue_depth"] = counters.nQueued;
    doc["queue_bytes"] = counters.nQueuedBytes;
    size_t nIndex = 0;
    {
        std::lock_guard guard(m_lock);
        m_diagnosticsAt = now;
        nIndex = m_nIndex;
        doc["answered"] = json::object();
        for (const auto& [strCode, nCount] : m_answered)
            doc["answered"][strCode] = nCount;
    }
    doc["timeouts"] = counters.nTimeouts;
    doc["malformed"] = counters.nMalformed;
    // The age is rounded to a tenth of a second, so that an unchanged line is not told again.
    doc["last_good_read_age_s"] =
        counters.lastGoodRead ? json(std::round(std::chrono::duration<double>(now - *counters.lastGoodRead).count() * 10) / 10)
                              : json(nullptr);
    json never = json::array(), unreachable = json::array();
    for (size_t i = 0; i < m_line.ControllerCount(); ++i) {
        const SControllerSnapshot snapshot = m_line.Snapshot(i);
        if (!snapshot.bEverAnswered)
            never.push_back(snapshot.strId);
        if (snapshot.online == false && snapshot.bEverAnswered)
            unreachable.push_back(snapshot.strId);
    }
    doc["never_answered"] = never;
    doc["unreachable"] = unreachable;
    m_output.PublishRetained(m_topics.LineDiagnostics(nIndex), doc.dump());
}
