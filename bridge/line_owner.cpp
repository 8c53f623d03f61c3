#include "bridge/line_owner.h"

#include "bridge/command_doc.h"
#include "bridge/command_runner.h"
#include "client/config_json.h"
#include "client/watch_diff.h"
#include "model/channel_schema.h"
#include "protocol/hex_text.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using orvex::Error;
using orvex::ErrorKind;

constexpr std::chrono::seconds BACKOFF_FIRST{1};
constexpr std::chrono::seconds BACKOFF_MAX{30};
// A configuration read on the wire: 11 bytes out and 843 back at 19200 baud, 10 bits a byte.
constexpr std::chrono::milliseconds READ_WIRE_TIME{(11 + 843) * 10 * 1000 / 19200};
constexpr std::chrono::minutes NEVER_ANSWERED_LOG_EVERY{5};
constexpr std::chrono::seconds DIAGNOSTICS_EVERY{5};

const char* LampName(orvex::Lamp lamp) { return ChoiceName(ChannelField("lamp"), static_cast<int>(lamp)); }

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

std::string ErrorResponseText(const json& transaction, const std::string& strCode, const std::string& strMessage,
                              int nChannel)
{
    return json{{"transaction", transaction},
                {"status", "error"},
                {"error", {{"code", strCode}, {"message", strMessage}, {"channel", nChannel != 0 ? json(nChannel) : json(nullptr)}}},
                {"data", nullptr}}
        .dump();
}

std::string LampEventText(int nChannel, orvex::Lamp lamp, std::chrono::system_clock::time_point when)
{
    const json event = {{"event", lamp == orvex::Lamp::normal ? "lamp_normal" : "lamp_fault"},
                        {"channel", nChannel},
                        {"lamp", LampName(lamp)},
                        {"timestamp", IsoTime(when)}};
    return event.dump();
}

std::vector<orvex::Event> LampChanges(const orvex::Configuration* pBefore, const orvex::Configuration& now)
{
    std::vector<orvex::Event> lamps;
    for (const orvex::Event& event : DiffConfigurations(pBefore, now))
        if (event.field == orvex::Field::lamp)
            lamps.push_back(event);
    std::stable_sort(lamps.begin(), lamps.end(),
                     [](const orvex::Event& a, const orvex::Event& b) { return a.channel < b.channel; });
    return lamps;
}

CLineOwner::CLineOwner(const SLineConfig& line, size_t nIndex, const CTopics& topics, std::chrono::milliseconds poll,
                       IBridgeOutput& output, CBridgeLog& log)
    : m_strPort(line.strPort), m_nIndex(nIndex), m_timeout(line.timeout), m_topics(topics), m_poll(poll),
      m_output(output), m_log(log)
{
    for (const SControllerConfig& controller : line.controllers) {
        SSlot slot;
        slot.strId = controller.strId;
        slot.nDevice = controller.nDevice;
        m_slots.push_back(std::move(slot));
    }
    if (m_log.Verbose())
        m_controller.set_trace([this](const char* pszDirection, const std::vector<uint8_t>& bytes) {
            m_log.Trace(m_strPort + " " + pszDirection + " " + HexText(bytes));
        });
}

CLineOwner::~CLineOwner()
{
    BeginStop();
    if (m_thread.joinable())
        m_thread.join();
    m_controller.close();
}

void CLineOwner::Start()
{
    // Nothing is known until the first read: a stale "online" left by an earlier run is corrected.
    for (SSlot& slot : m_slots)
        SetOnline(slot, false);
    const auto readTime = READ_WIRE_TIME * static_cast<long>(m_slots.size());
    if (readTime > m_poll)
        m_log.Warning("line " + m_strPort + ": its " + std::to_string(m_slots.size()) + " controllers need " +
                      std::to_string(readTime.count()) + " ms of reads, more than the poll interval of " +
                      std::to_string(m_poll.count()) + " ms; they are read less often");
    PublishDiagnostics(true);
    m_thread = std::thread([this] { Run(); });
}

void CLineOwner::BeginStop()
{
    std::deque<SRequest> waiting;
    {
        std::lock_guard guard(m_lock);
        m_bStop = true;
        m_bStopping = true;
        waiting.swap(m_queue);
        m_nQueueBytes = 0;
    }
    m_wake.notify_all();
    for (const SRequest& request : waiting) {
        Count("shutting_down");
        m_output.Publish(m_topics.Response(m_slots[request.nSlot].strId),
                         ErrorResponseText(request.transaction, "shutting_down", "the bridge is stopping"));
    }
}

bool CLineOwner::WaitStopped(Clock::time_point deadline)
{
    std::unique_lock guard(m_lock);
    if (!m_wake.wait_until(guard, deadline, [this] { return m_bEnded; }))
        return false;
    guard.unlock();
    if (m_thread.joinable())
        m_thread.join();
    return true;
}

void CLineOwner::AbandonInFlight()
{
    std::optional<SRequest> request;
    {
        std::lock_guard guard(m_lock);
        request.swap(m_inFlight);
    }
    if (!request)
        return;
    Count("shutting_down");
    m_output.Publish(m_topics.Response(m_slots[request->nSlot].strId),
                     ErrorResponseText(request->transaction, "shutting_down",
                                       "the bridge stopped while this command was on the line; it may have been taken in part"));
}

void CLineOwner::Count(const std::string& strOutcome)
{
    std::lock_guard guard(m_lock);
    ++m_answered[strOutcome];
}

void CLineOwner::Submit(const SArrival& arrival)
{
    SSlot& slot = m_slots[arrival.nSlot];
    const std::string strResponse = m_topics.Response(slot.strId);
    const char* pszKind = arrival.bSet ? "set" : "get";
    auto Refuse = [&](const json& transaction, const std::string& strCode, const std::string& strMessage) {
        Count(strCode);
        m_output.Publish(strResponse, ErrorResponseText(transaction, strCode, strMessage));
    };
    if (m_bStopping) {
        Refuse(nullptr, "shutting_down", "the bridge is stopping");
        return;
    }
    // Checked before anything is kept: a large message costs no more than its look.
    if (arrival.payload.size() > COMMAND_MAX_BYTES) {
        Refuse(nullptr, "invalid_argument",
               "the command is larger than " + std::to_string(COMMAND_MAX_BYTES) + " bytes");
        return;
    }
    const std::string strPayload(arrival.payload);
    SRequest request;
    request.nSlot = arrival.nSlot;
    request.bSet = arrival.bSet;
    request.nBytes = strPayload.size();
    const auto arrived = Clock::now();
    try {
        json doc;
        const bool bEmptyGet = !arrival.bSet && strPayload.find_first_not_of(" \t\r\n") == std::string::npos;
        if (!bEmptyGet) {
            doc = ParseCommandObject(strPayload);
            request.transaction = TransactionOf(doc);
        }
        // A retained command would run again on every connection: it is never run.
        if (arrival.bRetained) {
            bool bAnswer = false;
            {
                std::lock_guard guard(m_lock);
                bAnswer = !std::exchange(slot.bRetainedAnswered[arrival.bSet ? 1 : 0], true);
            }
            if (bAnswer) {
                m_log.Warning(slot.strId + ": a retained " + pszKind + " on " + m_topics.Root(slot.strId) + "/" + pszKind +
                              " is not run (commands must not be retained; clear it with an empty retained message)");
                Refuse(request.transaction, "retained", "a retained command is not run; publish commands without retain");
            }
            return;
        }
        if (arrival.bSet)
            request.command = ParseSetDocument(doc);
        else if (!bEmptyGet)
            CheckGetDocument(doc);
        request.deadline = arrived + COMMAND_EXPIRY_DEFAULT;
        if (arrival.expiryS)
            request.deadline = arrived + std::chrono::seconds(*arrival.expiryS);
        if (!bEmptyGet) {
            if (const auto deadline = DeadlineOf(doc)) {
                const auto left = *deadline - std::chrono::system_clock::now();
                request.deadline = std::min(request.deadline, arrived + std::chrono::duration_cast<Clock::duration>(left));
            }
        }
    } catch (const Error& e) {
        Count(orvex::to_string(e.kind()));
        m_output.Publish(strResponse, ResponseText(request.transaction, &e, arrival.bSet ? json{{"commands", 0}} : json(nullptr)));
        return;
    }
    {
        std::lock_guard guard(m_lock);
        if (m_queue.size() < QUEUE_MAX && m_nQueueBytes + request.nBytes <= QUEUE_BYTES_MAX) {
            m_nQueueBytes += request.nBytes;
            m_queue.push_back(std::move(request));
            m_wake.notify_all();
            return;
        }
    }
    Refuse(request.transaction, "busy",
           std::to_string(QUEUE_MAX) + " commands or " + std::to_string(QUEUE_BYTES_MAX / 1024) +
               " KiB are already waiting on " + m_strPort);
}

void CLineOwner::Run()
{
    m_nextTry = Clock::now();
    m_nextNeverLog = Clock::now() + NEVER_ANSWERED_LOG_EVERY;
    for (;;) {
        std::optional<SRequest> request;
        SSlot* pPoll = nullptr;
        {
            std::unique_lock guard(m_lock);
            for (;;) {
                if (m_bStop) {
                    m_bEnded = true;
                    m_wake.notify_all();
                    return;
                }
                const Clock::time_point now = Clock::now();
                if (!m_bOpen) {
                    if (!m_queue.empty() || now >= m_nextTry)
                        break;
                    m_wake.wait_until(guard, m_nextTry);
                    continue;
                }
                SSlot* pDue = nullptr;
                for (SSlot& slot : m_slots)
                    if (pDue == nullptr || slot.nextPoll < pDue->nextPoll)
                        pDue = &slot;
                if (pDue->nextPoll <= now && (m_bCommandLast || m_queue.empty())) {
                    pPoll = pDue;
                    break;
                }
                if (!m_queue.empty())
                    break;
                for (SSlot& slot : m_slots)
                    if (slot.bCheckDue && pPoll == nullptr)
                        pPoll = &slot;
                if (pPoll != nullptr)
                    break;
                m_wake.wait_until(guard, std::min(pDue->nextPoll, m_lastDiagnostics + DIAGNOSTICS_EVERY));
                if (Clock::now() >= m_lastDiagnostics + DIAGNOSTICS_EVERY)
                    break;
            }
            if (pPoll == nullptr && !m_queue.empty()) {
                request = std::move(m_queue.front());
                m_queue.pop_front();
                m_nQueueBytes -= request->nBytes;
                m_inFlight = SRequest{request->nSlot, request->bSet, request->transaction, std::nullopt, {}, 0};
            }
        }
        try {
            if (request) {
                m_bCommandLast = true;
                Handle(*request);
                std::lock_guard guard(m_lock);
                m_inFlight.reset();
            } else if (!m_bOpen) {
                TryOpen();
            } else if (pPoll != nullptr) {
                m_bCommandLast = false;
                Poll(*pPoll);
            }
            if (Clock::now() >= m_nextNeverLog) {
                m_nextNeverLog = Clock::now() + NEVER_ANSWERED_LOG_EVERY;
                LogNeverAnswered();
            }
            PublishDiagnostics(false);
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
    PollRound();
}

void CLineOwner::PollRound()
{
    // Every controller at once, then each at its own place in the interval.
    const Clock::time_point start = Clock::now();
    const bool bFirst = m_lastGoodRead == std::nullopt && !std::any_of(m_slots.begin(), m_slots.end(), [](const SSlot& s) { return s.bEverAnswered; });
    for (size_t i = 0; i < m_slots.size(); ++i) {
        if (!m_bOpen || m_bStopping)
            return;
        Poll(m_slots[i]);
        m_slots[i].nextPoll = start + m_poll + m_poll * static_cast<long>(i) / static_cast<long>(m_slots.size());
    }
    if (bFirst)
        LogNeverAnswered();
}

void CLineOwner::LogNeverAnswered()
{
    for (const SSlot& slot : m_slots)
        if (!slot.bEverAnswered)
            m_log.Warning(slot.strId + " (device " + std::to_string(slot.nDevice) + " on " + m_strPort +
                          ") has not answered since the start; check its device number and cable");
}

std::optional<Error> CLineOwner::Poll(SSlot& slot)
{
    slot.nextPoll = Clock::now() + m_poll;
    slot.bCheckDue = false;
    orvex::Configuration now;
    try {
        m_controller.use_device(slot.nDevice);
        now = m_controller.read_config();
    } catch (const Error& e) {
        if (e.kind() == ErrorKind::port_lost || e.kind() == ErrorKind::closed)
            LineLost(e.what());
        else if (e.kind() == ErrorKind::timeout) {
            ++m_nTimeouts;
            SetOnline(slot, false, e.what());
        } else {
            m_nMalformed += e.kind() == ErrorKind::malformed ? 1 : 0;
            m_log.Warning(slot.strId + ": " + e.what());
        }
        return e;
    }
    m_lastGoodRead = Clock::now();
    slot.bEverAnswered = true;
    SetOnline(slot, true);

    const auto when = std::chrono::system_clock::now();
    for (const orvex::Event& event : LampChanges(slot.last ? &*slot.last : nullptr, now)) {
        const auto after = static_cast<orvex::Lamp>(event.new_value);
        const std::string strChannel = std::to_string(event.channel);
        m_output.Publish(m_topics.Events(slot.strId), LampEventText(event.channel, after, when));
        if (after == orvex::Lamp::normal)
            m_log.Info(slot.strId + ": channel " + strChannel + " lamp normal again");
        else
            m_log.Warning(slot.strId + ": channel " + strChannel + " lamp " + LampName(after));
    }
    PublishState(slot, now);
    slot.last = std::move(now);
    return std::nullopt;
}

void CLineOwner::PublishState(SSlot& slot, const orvex::Configuration& config)
{
    // The dump's own order of fields, without its indentation.
    // Each document names the bridge it came from: its availability counts only while that
    // bridge's status is online.
    json state = ConfigurationDocumentOf(config);
    state["bridge"] = m_topics.Host();
    for (json& channel : state["channels"])
        channel["bridge"] = m_topics.Host();
    m_output.PublishRetained(m_topics.State(slot.strId), state.dump(), slot.bRepublish);
    for (const json& channel : state["channels"])
        m_output.PublishRetained(m_topics.Channel(slot.strId, channel["channel"].get<int>()), channel.dump(),
                                 slot.bRepublish);
    slot.bRepublish = false;
    for (int n = 1; n <= orvex::channel_count; ++n) {
        const int nMax = config.channel(n).max_current_ma;
        if (slot.maxPublished[n - 1] != nMax) {
            slot.maxPublished[n - 1] = nMax;
            m_output.MaxCurrentKnown(slot.strId, n, nMax);
        }
    }
}

void CLineOwner::SetOnline(SSlot& slot, bool bOnline, const std::string& strWhy)
{
    if (m_bStopping && bOnline)
        return;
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
    if (m_bStopping) {
        // Answered once only: by the stop, if it gave up waiting for this exchange.
        std::lock_guard guard(m_lock);
        if (!m_inFlight)
            return;
        m_inFlight.reset();
    }
    Count(pError ? orvex::to_string(pError->kind()) : "ok");
    m_output.Publish(m_topics.Response(slot.strId), ResponseText(transaction, pError, data));
}

void CLineOwner::PublishDiagnostics(bool bForce)
{
    const Clock::time_point now = Clock::now();
    if (!bForce && now < m_lastDiagnostics + DIAGNOSTICS_EVERY)
        return;
    m_lastDiagnostics = now;
    json doc;
    doc["port"] = m_strPort;
    doc["open"] = m_bOpen;
    {
        std::lock_guard guard(m_lock);
        doc["queue_depth"] = m_queue.size();
        doc["queue_bytes"] = m_nQueueBytes;
        doc["answered"] = json::object();
        for (const auto& [strOutcome, nCount] : m_answered)
            doc["answered"][strOutcome] = nCount;
    }
    doc["timeouts"] = m_nTimeouts;
    doc["malformed"] = m_nMalformed;
    doc["last_good_read_age_s"] =
        m_lastGoodRead ? json(std::chrono::duration<double>(now - *m_lastGoodRead).count()) : json(nullptr);
    json never = json::array();
    for (const SSlot& slot : m_slots)
        if (!slot.bEverAnswered)
            never.push_back(slot.strId);
    doc["never_answered"] = never;
    // The age is rounded to a tenth of a second, so that an unchanged line is not told again.
    if (doc["last_good_read_age_s"].is_number())
        doc["last_good_read_age_s"] = std::round(doc["last_good_read_age_s"].get<double>() * 10) / 10;
    m_output.PublishRetained(m_topics.LineDiagnostics(m_nIndex), doc.dump());
}

void CLineOwner::Handle(const SRequest& request)
{
    SSlot& slot = m_slots[request.nSlot];
    if (Clock::now() > request.deadline) {
        Count("expired");
        m_output.Publish(m_topics.Response(slot.strId),
                         ErrorResponseText(request.transaction, "expired", "the command waited past its expiry and was not sent"));
        return;
    }
    SCommandProgress progress;
    progress.state = slot.last;
    std::optional<Error> failure;
    json data;
    try {
        if (!m_bOpen)
            throw Error(ErrorKind::port_lost, "line " + m_strPort + " is down; it is being opened again");
        const std::optional<SSetCommand>& command = request.command;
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
        m_nTimeouts += e.kind() == ErrorKind::timeout ? 1 : 0;
        m_nMalformed += e.kind() == ErrorKind::malformed ? 1 : 0;
    }

    if (request.command) {
        if (failure)
            data = {{"commands", progress.nAccepted}};
        // The state follows what the controller took, even when a later step failed; it goes
        // out before the response, so that a client that saw "ok" finds it.
        if (progress.nAccepted > 0 && progress.state) {
            PublishState(slot, *progress.state);
            slot.last = std::move(progress.state);
        }
        Respond(slot, request.transaction, failure ? &*failure : nullptr, data);
        if (failure && failure->kind() == ErrorKind::port_lost && m_bOpen)
            LineLost(failure->what());
        if (progress.nAccepted > 0 || (failure && failure->kind() != ErrorKind::invalid_argument))
            slot.bCheckDue = true;
        // After a failure the controller's state is not known: it is read at once.
        if (failure && failure->kind() != ErrorKind::invalid_argument && m_bOpen && !m_bStopping)
            Poll(slot);
        else if (!progress.state && progress.nAccepted > 0 && m_bOpen && !m_bStopping)
            Poll(slot);
        return;
    }

    // A get forces a read and answers with what it read.
    if (!failure) {
        failure = Poll(slot);
        if (!failure)
            data = ConfigurationDocumentOf(*slot.last);
    }
    Respond(slot, request.transaction, failure ? &*failure : nullptr, data);
}
