/*
 * Runs one line: a thread of its own opens the port, sends queued commands and polls the
 * controllers, while other threads submit, stop and read state. Submit queues a request or answers
 * it at once; Run picks a job under m_lock and does it without that lock, and the outcome goes to
 * the observers and the submitter's callback. Once started, the line thread alone changes the
 * slots; others see the copies in m_snapshots. m_lock guards the queue and the flags shared with
 * it, m_snapshotLock the copies and counters, and neither is held while an observer or callback
 * runs.
 */
#include "bridge/line_service.h"

#include "bridge/crc_errors.h"

#include "bridge/command_runner.h"
#include "client/watch_diff.h"
#include "model/channel_schema.h"
#include "protocol/commands.h"
#include "protocol/hex_text.h"
#include "protocol/line_timing.h"

#include <algorithm>

namespace {

using Clock = std::chrono::steady_clock;
using orvex::Error;
using orvex::ErrorKind;

// After a lost line the tries are 1, 2, 4, 8, 16 and then 30 s apart. The first value is also the
// least wait before an unreachable controller is probed.
constexpr std::chrono::seconds LINE_BACKOFF_FIRST{1};
constexpr std::chrono::seconds LINE_BACKOFF_MAX{30};
// A configuration read on the wire: its command out and its report back.
constexpr std::chrono::milliseconds READ_WIRE_TIME{
    CONTROLLER_LINE.WireMilliseconds(FRAME_OVERHEAD + 4 + CONFIG_REPORT_LENGTH)};
// Run looks at this after a job, not by a timer, so a warning can come later than five minutes.
constexpr std::chrono::minutes NEVER_ANSWERED_LOG_EVERY{5};

SLineOutcome OutcomeOf(ELineResult result, std::string strMessage = {})
{
    SLineOutcome outcome;
    outcome.result = result;
    outcome.strMessage = std::move(strMessage);
    return outcome;
}

// Kinds without a case of their own, malformed among them, end as Failed; Handle passes the exact
// kind on in errorKind.
ELineResult ResultOf(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::refused: return ELineResult::Refused;
    case ErrorKind::timeout: return ELineResult::Timeout;
    case ErrorKind::invalid_argument: return ELineResult::Invalid;
    case ErrorKind::closed:
    case ErrorKind::port_lost:
    case ErrorKind::port_open_failed: return ELineResult::Unreachable;
    default: return ELineResult::Failed;
    }
}

} // namespace

const char* LampName(orvex::Lamp lamp) { return ChoiceName(ChannelField("lamp"), static_cast<int>(lamp)); }

const char* FrontName(EFront front)
{
    switch (front) {
    case EFront::Mqtt: return "mqtt";
    case EFront::Modbus: return "modbus";
    case EFront::Recipe: return "recipe";
    case EFront::Gige: return "gige";
    }
    // Reached only by a value outside the enum. With no default case above, a compiler can warn
    // about an enumerator that was left out.
    return "?";
}

const char* LineResultName(ELineResult result)
{
    switch (result) {
    case ELineResult::Accepted: return "ok";
    case ELineResult::Refused: return "refused";
    case ELineResult::Timeout: return "timeout";
    case ELineResult::Unreachable: return "unreachable";
    case ELineResult::Busy: return "busy";
    case ELineResult::Expired: return "expired";
    case ELineResult::ShuttingDown: return "shutting_down";
    case ELineResult::Invalid: return "invalid_argument";
    case ELineResult::Failed: return "failed";
    }
    return "?";
}

// pBefore is null at a controller's first read. The stable sort orders by channel and keeps the
// diff's own order within a channel.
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

// Returns an empty string when the interval holds. Example: five reads of 100 ms are 500 ms of
// reads, which at a share of 25 % need an interval of 2000 ms; a poll interval of 1000 ms gives
// the message.
std::string PollIntervalProblem(const SLineConfig& line, std::chrono::milliseconds poll)
{
    const size_t nControllers = line.controllers.size();
    if (CLineSchedule::HoldsInterval(poll, nControllers, READ_WIRE_TIME))
        return {};
    const auto Ms = [](Clock::duration d) { return std::to_string(std::chrono::ceil<std::chrono::milliseconds>(d).count()); };
    const auto reads = READ_WIRE_TIME * static_cast<long>(nControllers);
    // The bound is the longer of two intervals and a full round, plus one read and HOLD. The
    // message takes those two off again, and no command time is in it.
    const auto bound = CLineSchedule::ReadAgeBound(poll, nControllers, READ_WIRE_TIME, Clock::duration::zero());
    return "line " + line.strPort + ": its " + std::to_string(nControllers) + " controllers need " + Ms(reads) +
           " ms of reads every " + Ms(poll) + " ms, more than the polls' share of the line (" +
           std::to_string(CLineSchedule::POLL_SHARE_PERCENT) + " %); while commands keep it busy, each is read at least every " +
           Ms(bound - READ_WIRE_TIME - CLineSchedule::HOLD) + " ms, and a poll interval of " +
           Ms(reads * 100 / CLineSchedule::POLL_SHARE_PERCENT) + " ms would hold";
}

CLineService::CLineService(const SLineConfig& line, std::chrono::milliseconds poll, CBridgeLog& log)
    : m_config(line), m_poll(poll), m_log(log), m_schedule(poll)
{
    // The order of the configuration fixes the slot numbers, which commands, m_snapshots and
    // m_unreachable all use as their index.
    for (const SControllerConfig& controller : line.controllers) {
        SSlot slot;
        slot.strId = controller.strId;
        slot.nDevice = controller.nDevice;
        m_slots.push_back(std::move(slot));
    }
    // Filled before the thread starts, so that there is a snapshot for each slot even before its
    // first read.
    for (size_t i = 0; i < m_slots.size(); ++i) {
        m_snapshots.push_back(SnapshotOf(m_slots[i]));
        m_snapshots.back().nSlot = i;
    }
    m_unreachable.assign(m_slots.size(), false);
    // The bytes on the wire are counted for the metrics; the frames are logged only with --verbose.
    m_controller.set_trace([this](const char* pszDirection, const std::vector<uint8_t>& bytes) {
        // Only the first letter of the direction counts: T is sent, anything else is taken as
        // received.
        const bool bSent = pszDirection[0] == 'T';
        {
            std::lock_guard guard(m_snapshotLock);
            (bSent ? m_counters.nBytesSent : m_counters.nBytesReceived) += static_cast<long>(bytes.size());
            if (!bSent)
                m_counters.nCrcErrors += CrcErrorsIn(bytes);
        }
        if (m_log.Verbose())
            m_log.Trace(m_config.strPort + " " + pszDirection + " " + HexText(bytes));
    });
}

CLineService::~CLineService()
{
    // The order matters: queued requests are answered first, the join then lets the running job
    // end, and the port is closed last because the thread uses m_controller until it returns.
    BeginStop();
    if (m_thread.joinable())
        m_thread.join();
    m_controller.close();
}

// The observer is not owned and must stay alive until RemoveObserver has returned.
void CLineService::AddObserver(ILineObserver* pObserver)
{
    std::lock_guard guard(m_observersLock);
    m_observers.push_back(pObserver);
}

// Takes the lock that Tell holds during its calls, so it waits for a round of calls on another
// thread to end, and the observer hears nothing after that.
void CLineService::RemoveObserver(ILineObserver* pObserver)
{
    std::lock_guard guard(m_observersLock);
    m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), pObserver), m_observers.end());
}

// The calls run one after another on the thread that brings the news, with the list locked, so a
// slow observer holds up that thread, which is often the line's own.
template <typename Call>
void CLineService::Tell(Call call)
{
    std::lock_guard guard(m_observersLock);
    for (ILineObserver* pObserver : m_observers)
        call(*pObserver);
}

void CLineService::Start()
{
    // An interval that cannot hold is only warned about; the line runs with it all the same.
    if (const std::string strProblem = PollIntervalProblem(m_config, m_poll); !strProblem.empty())
        m_log.Warning(strProblem);
    m_thread = std::thread([this] { Run(); });
}

// Does not wait for the thread. The flags are set and the queue is emptied under one lock, so a
// request is either swapped out here or refused by Submit, and none stays behind in the queue. A
// second call, such as the destructor's, finds the queue empty.
void CLineService::BeginStop()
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
    for (SRequest& request : waiting)
        Finish(request, OutcomeOf(ELineResult::ShuttingDown));
}

// Returns false if the thread still runs at the deadline, and leaves it running. time_point::max()
// means no limit, and a service that was never started counts as stopped at once.
bool CLineService::WaitStopped(Clock::time_point deadline)
{
    std::unique_lock guard(m_lock);
    if (deadline == Clock::time_point::max())
        m_wake.wait(guard, [this] { return m_bEnded || !m_thread.joinable(); });
    else if (!m_wake.wait_until(guard, deadline, [this] { return m_bEnded || !m_thread.joinable(); }))
        return false;
    guard.unlock();
    if (m_thread.joinable())
        m_thread.join();
    return true;
}

// Whoever swaps the callback out of m_inFlight first gives the answer: this method, or the line
// thread when the command ends. If this one wins, Handle's Done finds nothing and returns, so
// observers get no CommandDone for that command.
void CLineService::AbandonInFlight()
{
    std::optional<CLineDone> done;
    {
        std::lock_guard guard(m_lock);
        done.swap(m_inFlight);
    }
    // Both tests are needed: the optional can be filled and still hold an empty callback, when the
    // command was submitted without one.
    if (done && *done)
        (*done)(OutcomeOf(ELineResult::ShuttingDown, "stopped while this command was on the line; it may have been taken in part"));
}

// Leaves nSlot to the caller, as a slot does not store its own number.
SControllerSnapshot CLineService::SnapshotOf(const SSlot& slot) const
{
    SControllerSnapshot snapshot;
    snapshot.strId = slot.strId;
    snapshot.nDevice = slot.nDevice;
    snapshot.bEverAnswered = slot.bEverAnswered;
    snapshot.online = slot.online;
    snapshot.known = slot.last;
    snapshot.lastGoodRead = slot.lastGoodRead;
    return snapshot;
}

SControllerSnapshot CLineService::Snapshot(size_t nSlot) const
{
    std::lock_guard guard(m_snapshotLock);
    return m_snapshots.at(nSlot);
}

// The two locks are taken one after the other and not nested, so the queue figures can be a moment
// newer than the counters.
SLineCounters CLineService::Counters() const
{
    SLineCounters counters;
    {
        std::lock_guard guard(m_snapshotLock);
        counters = m_counters;
    }
    std::lock_guard guard(m_lock);
    counters.nQueued = m_queue.size();
    counters.nQueuedBytes = m_nQueueBytes;
    counters.bOpen = m_bOpen;
    return counters;
}

// The slot must be an element of m_slots and not a copy, since its number is worked out from its
// address. The snapshot is stored before the observers are told, so one that asks for it finds the
// same state or a newer one.
void CLineService::Publish(const SSlot& slot)
{
    const size_t nSlot = static_cast<size_t>(&slot - m_slots.data());
    SControllerSnapshot snapshot = SnapshotOf(slot);
    snapshot.nSlot = nSlot;
    {
        std::lock_guard guard(m_snapshotLock);
        m_snapshots[nSlot] = snapshot;
    }
    Tell([&](ILineObserver& observer) { observer.StateKnown(snapshot); });
}

// Observers hear the outcome before the submitter does. Call it without m_lock: the callback is
// the submitter's code and might submit the next command.
void CLineService::Finish(SRequest& request, const SLineOutcome& outcome)
{
    const SControllerSnapshot snapshot = Snapshot(request.command.nSlot);
    Tell([&](ILineObserver& observer) { observer.CommandDone(snapshot, request.command, outcome); });
    if (request.done)
        request.done(outcome);
}

// A refused request is answered on the submitting thread, before Submit returns; a queued one is
// answered later from another thread or by a stop. An nBytes of 0 is counted as the size of the
// command structure, so each request weighs on the byte limit.
void CLineService::Submit(SLineCommand command, CLineDone done, size_t nBytes)
{
    SRequest request{std::move(command), std::move(done), nBytes != 0 ? nBytes : sizeof(SLineCommand)};
    if (request.command.nSlot >= m_slots.size()) {
        Finish(request, OutcomeOf(ELineResult::Unreachable, "no such controller on " + m_config.strPort));
        return;
    }
    std::optional<SLineOutcome> refused;
    {
        std::lock_guard guard(m_lock);
        if (m_bStopping)
            refused = OutcomeOf(ELineResult::ShuttingDown);
        else if (m_unreachable[request.command.nSlot])
            refused = OutcomeOf(ELineResult::Unreachable, m_slots[request.command.nSlot].strId + " does not answer");
        else if (m_queue.size() >= QUEUE_MAX || m_nQueueBytes + request.nBytes > QUEUE_BYTES_MAX)
            refused = OutcomeOf(ELineResult::Busy);
        else {
            // These bytes must come off again wherever a request leaves the queue: Run and
            // MarkUnreachable subtract them, and BeginStop sets the sum to zero.
            m_nQueueBytes += request.nBytes;
            m_queue.push_back(std::move(request));
            m_wake.notify_all();
            return;
        }
    }
    Finish(request, *refused);
}

// Each turn chooses one job under m_lock, a command, a poll or an attempt to open, and does it
// after the lock is released, so that Submit never waits for the wire. Errors that escape a job
// are caught per turn and do not end the loop.
void CLineService::Run()
{
    m_nextTry = Clock::now();
    m_nextNeverLog = Clock::now() + NEVER_ANSWERED_LOG_EVERY;
    for (;;) {
        std::optional<SRequest> request;
        SSlot* pPoll = nullptr;
        bool bOpen = false;
        {
            std::unique_lock guard(m_lock);
            for (;;) {
                if (m_bStop) {
                    // Closed here, so that a line swapped by a reload can be opened again at once.
                    m_controller.close();
                    m_bEnded = true;
                    m_wake.notify_all();
                    return;
                }
                const Clock::time_point now = Clock::now();
                if (!m_bOpen) {
                    // A command does not wait for the next try at opening: it ends this wait and
                    // Handle answers it as unreachable. With an empty queue the turn goes to
                    // TryOpen once m_nextTry has come.
                    if (!m_queue.empty() || now >= m_nextTry)
                        break;
                    m_wake.wait_until(guard, m_nextTry);
                    continue;
                }
                std::vector<Clock::time_point> due;
                for (const SSlot& slot : m_slots)
                    due.push_back(slot.nextPoll);
                const CLineSchedule::SChoice choice = m_schedule.Next(now, !m_queue.empty(), due);
                if (choice.what == CLineSchedule::EWhat::Poll) {
                    pPoll = &m_slots[choice.nSlot];
                    break;
                }
                if (choice.what == CLineSchedule::EWhat::Command)
                    break;
                // Submit and BeginStop notify m_wake. After any wake, early or not, the loop
                // chooses again from the current time and queue.
                m_wake.wait_until(guard, choice.until);
            }
            bOpen = m_bOpen;
            if (pPoll == nullptr && !m_queue.empty()) {
                const auto next = NextCommand();
                request = std::move(*next);
                m_queue.erase(next);
                m_nQueueBytes -= request->nBytes;
                // The callback is parked here while the command runs, so that AbandonInFlight can
                // answer from another thread. The request's own copy is cleared, which leaves one
                // place to answer from.
                m_inFlight = request->done;
                request->done = nullptr;
            }
        }
        try {
            if (request) {
                Handle(*request);
                // Also counts for a get, whose read is not booked as a poll. It restarts HOLD, so
                // the next poll leaves a gap for a follow-up command.
                m_schedule.CommandDone(Clock::now());
            } else if (!bOpen) {
                TryOpen();
            } else if (pPoll != nullptr) {
                Poll(*pPoll);
            }
            if (Clock::now() >= m_nextNeverLog) {
                m_nextNeverLog = Clock::now() + NEVER_ANSWERED_LOG_EVERY;
                LogNeverAnswered();
            }
        } catch (const std::exception& e) {
            // A thread's last line of defence: the line stays owned and the daemon runs on.
            m_log.Error(m_config.strPort + ": " + e.what());
            // If the error came before Handle had answered, the callback is still in m_inFlight
            // and is called here; if it was answered or abandoned, the swap yields nothing.
            if (request) {
                std::optional<CLineDone> done;
                {
                    std::lock_guard guard(m_lock);
                    done.swap(m_inFlight);
                }
                if (done && *done)
                    (*done)(OutcomeOf(ELineResult::Failed, e.what()));
            }
        }
    }
}

// Needs m_lock and a queue that is not empty. Requests for controllers that missed their last
// answer stand back: with A, B, A queued and one miss for A, B goes first, then both of A's in
// their order. If no controller is healthy, the oldest request goes.
std::deque<CLineService::SRequest>::iterator CLineService::NextCommand()
{
    const auto healthy = std::find_if(m_queue.begin(), m_queue.end(), [this](const SRequest& request) {
        return m_slots[request.command.nSlot].nTimeoutsInRow == 0;
    });
    return healthy != m_queue.end() ? healthy : m_queue.begin();
}

void CLineService::TryOpen()
{
    if (Clock::now() < m_nextTry)
        return;
    // The port is opened with the first slot's device number, so the line needs at least one
    // controller. Poll and Handle select their own device before each exchange.
    try {
        m_controller.set_echo(m_config.echo);
        m_controller.open(m_config.strPort, m_slots.front().nDevice, m_config.timeout);
    } catch (const Error& e) {
        // Warns once per outage; the flag is cleared when the port opens.
        if (!m_bOpenFailureLogged)
            m_log.Warning(std::string(e.what()) + "; trying again, at most every " + std::to_string(LINE_BACKOFF_MAX.count()) + " s");
        m_bOpenFailureLogged = true;
        // The wait is set before it is doubled, so after a wait of 16 s comes one of 30 s, not 32.
        m_nextTry = Clock::now() + m_backoff;
        m_backoff = std::min(m_backoff * 2, std::chrono::seconds(LINE_BACKOFF_MAX));
        {
            std::lock_guard guard(m_snapshotLock);
            m_counters.strPortProblem = e.what();
        }
        // Only the very first failed try marks the slots offline, so that observers get a state at
        // all. On later failures they are offline already, from here or from LineLost.
        bool bFirst = false;
        {
            std::lock_guard guard(m_lock);
            bFirst = !std::exchange(m_bEverTried, true);
        }
        if (bFirst)
            for (SSlot& slot : m_slots)
                SetOnline(slot, false, e.what());
        return;
    }
    m_log.Info("line " + m_config.strPort + " open");
    {
        std::lock_guard guard(m_lock);
        m_bOpen = true;
        m_bEverTried = true;
    }
    {
        std::lock_guard guard(m_snapshotLock);
        m_counters.strPortProblem.clear();
        // The exchange returns the old flag, so the first opening adds 0 and each later one adds
        // 1.
        m_counters.nReopenings += std::exchange(m_bEverOpened, true) ? 1 : 0;
    }
    m_bOpenFailureLogged = false;
    // Reset before the round, so that a line lost during it is tried again after the first, short
    // wait.
    m_backoff = LINE_BACKOFF_FIRST;
    PollRound();
}

void CLineService::PollRound()
{
    // Every controller at once, then each at its own place in the interval.
    const Clock::time_point start = Clock::now();
    // Taken before the round: the silent controllers are named at its end only if none had ever
    // answered until then.
    const bool bFirst = !std::any_of(m_slots.begin(), m_slots.end(), [](const SSlot& s) { return s.bEverAnswered; });
    for (size_t i = 0; i < m_slots.size(); ++i) {
        // Poll can lose the line, and a stop can come between two reads; either ends the round.
        if (!m_bOpen || m_bStopping)
            return;
        // Not charged to the polls' share, as the debt of a whole round would hold back the polls
        // after it.
        Poll(m_slots[i], false);
        // Spreads the polls over the interval: four controllers at 1000 ms fall due 1000, 1250,
        // 1500 and 1750 ms after the start. An unreachable one keeps the probe time that TimedOut
        // or MarkUnreachable gave it.
        if (!m_unreachable[i])
            m_slots[i].nextPoll = start + m_poll + m_poll * static_cast<long>(i) / static_cast<long>(m_slots.size());
    }
    if (bFirst)
        LogNeverAnswered();
}

void CLineService::LogNeverAnswered()
{
    for (const SSlot& slot : m_slots)
        if (!slot.bEverAnswered)
            m_log.Warning(slot.strId + " (device " + std::to_string(slot.nDevice) + " on " + m_config.strPort +
                          ") has not answered since the start; check its device number and cable");
}

// Counts misses up to UNREACHABLE_AFTER and then hands over to MarkUnreachable. For a slot already
// marked, a miss only doubles the time to the next probe, up to PROBE_EVERY_MAX, so a dead
// controller costs the line less and less.
void CLineService::TimedOut(SSlot& slot)
{
    {
        std::lock_guard guard(m_snapshotLock);
        ++m_counters.nTimeouts;
    }
    const size_t nSlot = static_cast<size_t>(&slot - m_slots.data());
    if (m_unreachable[nSlot]) {
        slot.probeEvery = std::min<std::chrono::milliseconds>(slot.probeEvery * 2, PROBE_EVERY_MAX);
        slot.nextPoll = Clock::now() + slot.probeEvery;
        return;
    }
    if (++slot.nTimeoutsInRow >= UNREACHABLE_AFTER)
        MarkUnreachable(slot, std::to_string(slot.nTimeoutsInRow) + " answers missed in a row");
}

void CLineService::MarkUnreachable(SSlot& slot, const std::string& strWhy)
{
    const size_t nSlot = static_cast<size_t>(&slot - m_slots.data());
    // With a poll interval of 500 ms the first probe comes after 1 s, with one of 5 s after 5 s.
    slot.probeEvery = std::max<std::chrono::milliseconds>(m_poll, LINE_BACKOFF_FIRST);
    slot.nextPoll = Clock::now() + slot.probeEvery;
    std::deque<SRequest> answered;
    {
        std::lock_guard guard(m_lock);
        // Set under the same lock that empties the queue of this slot's requests. Submit tests the
        // flag under it too, so no request can slip in between and wait for a controller that is
        // silent.
        m_unreachable[nSlot] = true;
        for (auto it = m_queue.begin(); it != m_queue.end();) {
            if (it->command.nSlot == nSlot) {
                m_nQueueBytes -= it->nBytes;
                answered.push_back(std::move(*it));
                it = m_queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Goes offline before the requests are answered, so a submitter told of the failure finds the
    // snapshot in agreement.
    SetOnline(slot, false, strWhy);
    for (SRequest& request : answered)
        Finish(request, OutcomeOf(ELineResult::Unreachable, slot.strId + " does not answer (" + strWhy + ")"));
}

// Reads one controller and returns nothing on success, or the error after dealing with it, so
// callers must not count a timeout again. bShared says whether the time is booked against the
// polls' share.
std::optional<Error> CLineService::Poll(SSlot& slot, bool bShared)
{
    // Set before the read, so that a failed read also waits an interval. TimedOut and PollRound
    // may move it afterwards.
    slot.nextPoll = Clock::now() + m_poll;
    orvex::Configuration now;
    const Clock::time_point readStart = Clock::now();
    // Runs after failed reads as well, since they take line time too. The snapshot it hands out is
    // still the one from before this read.
    const auto TellReadDone = [&] {
        const SControllerSnapshot snapshot = Snapshot(static_cast<size_t>(&slot - m_slots.data()));
        const Clock::time_point end = Clock::now();
        const Clock::duration took = end - readStart;
        if (bShared)
            m_schedule.PollDone(readStart, end);
        Tell([&](ILineObserver& observer) { observer.ReadDone(snapshot, took); });
    };
    try {
        m_controller.use_device(slot.nDevice);
        // A controller marked unreachable, or that missed its last answer, is only asked whether
        // it is there: that costs the line the time a controller takes to begin its report, not a
        // whole timeout and a settle, however long the line's timeout.
        const bool bDoubtful = m_unreachable[static_cast<size_t>(&slot - m_slots.data())] || slot.nTimeoutsInRow > 0;
        now = bDoubtful ? m_controller.probe() : m_controller.read_config();
    } catch (const Error& e) {
        TellReadDone();
        if (e.kind() == ErrorKind::port_lost || e.kind() == ErrorKind::closed)
            LineLost(e.what());
        else if (e.kind() == ErrorKind::timeout)
            TimedOut(slot);
        else {
            // An error other than a timeout or a lost port leaves the slot's online state and its
            // count of misses as they were.
            if (e.kind() == ErrorKind::malformed) {
                std::lock_guard guard(m_snapshotLock);
                ++m_counters.nMalformed;
            }
            m_log.Warning(slot.strId + ": " + e.what());
        }
        return e;
    }
    TellReadDone();
    {
        std::lock_guard guard(m_snapshotLock);
        ++m_counters.nExchanges;
        m_counters.lastGoodRead = Clock::now();
    }
    slot.lastGoodRead = Clock::now();
    slot.bEverAnswered = true;
    slot.nTimeoutsInRow = 0;
    const size_t nSlot = static_cast<size_t>(&slot - m_slots.data());
    // Read without the lock, as only this thread writes the flags; written with it, because Submit
    // reads them from other threads.
    if (m_unreachable[nSlot]) {
        std::lock_guard guard(m_lock);
        m_unreachable[nSlot] = false;
    }

    // Must come before slot.last is replaced, or there would be no old state left to compare with.
    std::vector<orvex::Event> lamps = LampChanges(slot.last ? &*slot.last : nullptr, now);
    slot.last = std::move(now);
    SetOnline(slot, true);  // publishes the new state too
    const SControllerSnapshot snapshot = Snapshot(nSlot);
    for (const orvex::Event& event : lamps) {
        const auto after = static_cast<orvex::Lamp>(event.new_value);
        const std::string strChannel = std::to_string(event.channel);
        Tell([&](ILineObserver& observer) { observer.LampChanged(snapshot, event); });
        if (after == orvex::Lamp::normal)
            m_log.Info(slot.strId + ": channel " + strChannel + " lamp normal again");
        else
            m_log.Warning(slot.strId + ": channel " + strChannel + " lamp " + LampName(after));
    }
    return std::nullopt;
}

// Publishes on every call, changed or not. The first time a slot is found offline is not logged
// here, as its state was unset and not online.
void CLineService::SetOnline(SSlot& slot, bool bOnline, const std::string& strWhy)
{
    // During a stop an answer no longer turns a slot online: it keeps its old state, and an unset
    // one becomes offline.
    if (m_bStopping && bOnline)
        bOnline = slot.online.value_or(false);
    if (slot.online != bOnline) {
        if (bOnline)
            m_log.Info(slot.strId + " (device " + std::to_string(slot.nDevice) + " on " + m_config.strPort + ") online");
        else if (slot.online)
            m_log.Warning(slot.strId + " offline" + (strWhy.empty() ? "" : ": " + strWhy));
    }
    slot.online = bOnline;
    Publish(slot);
}

// Queued commands are not dropped here: Run takes them in turn and Handle answers each as
// unreachable while the line is closed.
void CLineService::LineLost(const std::string& strWhy)
{
    m_log.Warning("line " + m_config.strPort + " lost: " + strWhy);
    m_controller.close();
    {
        std::lock_guard guard(m_lock);
        m_bOpen = false;
    }
    {
        std::lock_guard guard(m_snapshotLock);
        m_counters.strPortProblem = strWhy;
    }
    m_nextTry = Clock::now() + m_backoff;
    m_backoff = std::min(m_backoff * 2, std::chrono::seconds(LINE_BACKOFF_MAX));
    for (SSlot& slot : m_slots) {
        // Misses from before the loss do not count towards UNREACHABLE_AFTER once the line is
        // back. Marks in m_unreachable stay until a read succeeds.
        slot.nTimeoutsInRow = 0;
        SetOnline(slot, false);
    }
}

// Carries out one command and answers through Done, which takes the callback back from m_inFlight.
// What can be refused without the wire is refused first.
void CLineService::Handle(SRequest& request)
{
    SSlot& slot = m_slots[request.command.nSlot];
    auto Done = [&](const SLineOutcome& outcome) {
        std::optional<CLineDone> done;
        {
            std::lock_guard guard(m_lock);
            done.swap(m_inFlight);
        }
        // Answered once only: by the stop, if it gave up waiting for this exchange.
        if (!done)
            return;
        request.done = std::move(*done);
        Finish(request, outcome);
    };
    // The deadline is tested only before the command starts; one that is on the line runs to its
    // end.
    if (Clock::now() > request.command.deadline) {
        Done(OutcomeOf(ELineResult::Expired));
        return;
    }
    if (!m_bOpen) {
        SLineOutcome outcome = OutcomeOf(ELineResult::Unreachable, "line " + m_config.strPort + " is down; it is being opened again");
        outcome.errorKind = ErrorKind::port_lost;
        Done(outcome);
        return;
    }
    if (m_unreachable[request.command.nSlot]) {
        Done(OutcomeOf(ELineResult::Unreachable, slot.strId + " does not answer"));
        return;
    }

    // Starts from the last known state and is passed by reference, so that it still tells which
    // steps were accepted when RunSetCommand throws.
    SCommandProgress progress;
    progress.state = slot.last;
    std::optional<Error> failure;
    try {
        const SSetCommand& command = request.command.set;
        // The numbers in the slots are compared, so changes made since the start count too. A
        // controller may be given the number it already has. The error is thrown before anything
        // is sent.
        if (request.command.kind == SLineCommand::EKind::Set && command.deviceNumber) {
            for (const SSlot& other : m_slots)
                if (&other != &slot && other.nDevice == *command.deviceNumber)
                    throw Error(ErrorKind::invalid_argument, "device number " + std::to_string(*command.deviceNumber) +
                                                                 " belongs to " + other.strId + " on " + m_config.strPort);
        }
        m_controller.use_device(slot.nDevice);
        if (request.command.kind == SLineCommand::EKind::Set) {
            try {
                RunSetCommand(m_controller, command, progress);
            } catch (...) {
                // A step before the failing one may have changed the device number; without this
                // the next exchange would go to the old one.
                slot.nDevice = m_controller.device();
                throw;
            }
            if (m_controller.device() != slot.nDevice) {
                m_log.Warning(slot.strId + " now answers to device number " + std::to_string(m_controller.device()) +
                              " (the configuration file still says " + std::to_string(slot.nDevice) + ")");
                slot.nDevice = m_controller.device();
            }
        }
    } catch (const Error& e) {
        failure = e;
    }
    {
        std::lock_guard guard(m_snapshotLock);
        m_counters.nExchanges += progress.nAccepted;
        m_counters.nMalformed += failure && failure->kind() == ErrorKind::malformed ? 1 : 0;
    }

    SLineOutcome outcome;
    if (failure) {
        outcome.result = ResultOf(failure->kind());
        outcome.errorKind = failure->kind();
        outcome.strMessage = failure->what();
        outcome.nChannel = failure->channel();
    }
    if (request.command.kind == SLineCommand::EKind::Set) {
        outcome.nAccepted = progress.nAccepted;
        outcome.measured = progress.measured;
        // A timeout after accepted steps counts as a first miss: with two misses before, the count
        // goes to 0 here and TimedOut makes it 1.
        if (progress.nAccepted > 0 || !failure || failure->kind() != ErrorKind::timeout)
            slot.nTimeoutsInRow = 0;
        // The state follows what the controller took, even when a later step failed; it goes
        // out before the answer, so that a client that saw "ok" finds it. It is confirmed by
        // the next poll, never by a read in front of the next command.
        if (progress.nAccepted > 0 && progress.state) {
            slot.last = std::move(progress.state);
            Publish(slot);
        }
        if (failure && failure->kind() == ErrorKind::timeout)
            TimedOut(slot);
        // Answers before LineLost, so the submitter gets its own error before the slots are shown
        // offline.
        Done(outcome);
        if (failure && failure->kind() == ErrorKind::port_lost && m_bOpen)
            LineLost(failure->what());
        return;
    }

    // A get reads the controller and answers with what it read.
    if (!failure) {
        // Poll deals with timeouts and a lost line itself, so only the outcome is filled in here.
        // The time is not booked as a poll, because Run counts it as the command's.
        failure = Poll(slot, false);
        if (!failure) {
            outcome.config = slot.last;
        } else {
            outcome.result = ResultOf(failure->kind());
            outcome.errorKind = failure->kind();
            outcome.strMessage = failure->what();
        }
    } else if (failure->kind() == ErrorKind::timeout) {
        TimedOut(slot);
    }
    Done(outcome);
}
