#include "orvex/controller.hpp"

#include "client/change_feed.h"
#include "client/channel_convert.h"
#include "client/client_session.h"
#include "client/field_checks.h"
#include "protocol/commands.h"
#include "protocol/hex_text.h"
#include "protocol/parser_thread.h"
#include "protocol/reply_parser.h"
#include "transport/comm_com.h"
#include "transport/net_port_name.h"
#include "transport/telnet_codec.h"

#include <condition_variable>
#include <mutex>

namespace orvex {

namespace {

// Bounds a write at Open; each command's write is bounded by its caller's timeout instead.
constexpr uint32_t WRITE_TIMEOUT_MS = 1000;
constexpr int64_t TIMEOUT_MAX_MS = 600000;

static_assert(Controller::default_settle_time.count() == int64_t{IDLE_LIMIT} * PARSER_POLL_MS,
              "the settle time covers the panel's wait for an answer");

// The library's echo modes are the session's, in the same order.
static_assert(static_cast<int>(Echo::automatic) == static_cast<int>(EEchoMode::Auto) &&
                  static_cast<int>(Echo::on) == static_cast<int>(EEchoMode::On) &&
                  static_cast<int>(Echo::off) == static_cast<int>(EEchoMode::Off),
              "one order of the echo modes");
EEchoMode EchoModeOfSetting(Echo echo) { return static_cast<EEchoMode>(echo); }

std::string ChannelText(int nChannel) { return "channel " + std::to_string(nChannel); }

// The trace callback runs inside an exchange, with the handle and its line held: a call to a
// controller from it would wait for itself. Such a call fails at once instead.
thread_local int t_nInTrace = 0;

class CInTrace {
public:
    CInTrace() { ++t_nInTrace; }
    ~CInTrace() { --t_nInTrace; }
    CInTrace(const CInTrace&) = delete;
    CInTrace& operator=(const CInTrace&) = delete;
};

void RefuseFromTrace()
{
    if (t_nInTrace > 0)
        throw Error(ErrorKind::invalid_argument,
                    "a controller cannot be used from its trace callback, which runs while the line is held; "
                    "keep the bytes and act on them once the call has returned");
}

// The caller's trace, run so that a controller call made from it fails instead of deadlocking.
CClientSession::CTrace GuardedTrace(Controller::Trace trace)
{
    if (!trace)
        return {};
    return [trace = std::move(trace)](const char* pszDirection, const std::vector<uint8_t>& bytes) {
        const CInTrace inTrace;
        trace(pszDirection, bytes);
    };
}

OpenCause OpenCauseOf(EOpenFailure kind)
{
    switch (kind) {
    case EOpenFailure::Missing:
        return OpenCause::missing;
    case EOpenFailure::NotSerial:
        return OpenCause::not_serial;
    case EOpenFailure::Permission:
        return OpenCause::permission;
    case EOpenFailure::Busy:
        return OpenCause::busy;
    case EOpenFailure::None:
    case EOpenFailure::Unknown:
        break;
    }
    return OpenCause::unknown;
}

void CheckTimeout(std::chrono::milliseconds timeout, const char* pszWhat, int64_t nMin)
{
    if (timeout.count() < nMin || timeout.count() > TIMEOUT_MAX_MS)
        throw Error(ErrorKind::invalid_argument, std::string(pszWhat) + " must be " + std::to_string(nMin) + " to " +
                                                     std::to_string(TIMEOUT_MAX_MS) + " ms, got " +
                                                     std::to_string(timeout.count()));
}

// Whole milliseconds nBytes take on the line, rounded up.
int64_t WireMilliseconds(int nBytes) { return CONTROLLER_LINE.WireMilliseconds(nBytes); }

// The bytes of an exchange on the wire: the command, which the controller must have whole before
// it answers, and the fewest bytes of its answer. A read: 11 + 843 bytes, 444.8 ms.
int ExchangeBytes(const SCommandFrame& frame) { return frame.nLength + AnswerLength(frame.FirstCode()); }

// In a scan, a device that is there begins its report within this time after the command has
// reached it; one that has not by then is taken as absent, so that the numbers nobody holds cost
// little more than their command's wire time instead of the timeout.
constexpr int64_t SCAN_ANSWER_START_MS = 300;
static_assert(Controller::scan_answer_start.count() ==
                  CONTROLLER_LINE.WireMilliseconds(FRAME_OVERHEAD + 4) +
                      SCAN_ANSWER_START_MS,
              "scan's wait is the read's wire time and the controller's start");

// One step of an apply: its name and its frame for a channel of the document.
struct SApplyStep {
    const char* pszName;
    SCommandFrame (*Build)(int32_t nDevice, const Channel& c);
};

// The maximum first, so that the current it bounds is taken.
const SApplyStep APPLY_STEPS[] = {
    {"maximum current",
     [](int32_t nDevice, const Channel& c) {
         return SetMaxCurrent(nDevice, c.number, c.max_current_auto, c.max_current_auto ? 0 : c.max_current_ma);
     }},
    {"current", [](int32_t nDevice, const Channel& c) { return SetCurrent(nDevice, c.number, c.current_ma); }},
    {"output", [](int32_t nDevice, const Channel& c) { return SetOutputSwitch(nDevice, c.number, c.output_on); }},
    {"trigger", [](int32_t nDevice, const Channel& c) { return SetTriggerTiming(nDevice, c.number, TimingOf(c.trigger)); }},
    {"boost", [](int32_t nDevice, const Channel& c) { return SetBoost(nDevice, c.number, c.boost_on, c.boost_percent); }},
};

} // namespace

const Channel& Configuration::channel(int n) const { return channels[CheckField(FIELD_CHANNEL, n) - 1]; }
Channel& Configuration::channel(int n) { return channels[CheckField(FIELD_CHANNEL, n) - 1]; }

namespace {

// One exchange at a time on a line. A watch waiting for its turn gives up as soon as it is
// stopped, instead of after the exchanges queued before it.
class CLineLock {
public:
    void lock()
    {
        std::unique_lock guard(m_mutex);
        m_free.wait(guard, [&] { return !m_bHeld; });
        m_bHeld = true;
    }
    void unlock()
    {
        {
            std::lock_guard guard(m_mutex);
            m_bHeld = false;
        }
        m_free.notify_all();
    }
    // False, without the lock, once stopped() holds (checked again at every Wake).
    bool LockUnless(const std::function<bool()>& stopped)
    {
        std::unique_lock guard(m_mutex);
        m_free.wait(guard, [&] { return !m_bHeld || stopped(); });
        if (m_bHeld)
            return false;
        m_bHeld = true;
        return true;
    }
    // Has the waiters look at their stop condition again; called after it changed.
    void Wake()
    {
        { std::lock_guard guard(m_mutex); }
        m_free.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_free;
    bool m_bHeld = false;
};

// A watch's read given up for a stop.
struct SWatchStopped {};

// The serial line, shared by every handle on it: one exchange at a time across all of them.
struct SLine {
    explicit SLine(std::string strName) : strPort(std::move(strName)), pPort(MakeLine(strPort)) {}

    CLineLock lock;
    std::string strPort;
    // The serial port, or a network line (a device server) when the port name is a URL.
    std::unique_ptr<CCommCOM> pPort;
    CCommCOM& port = *pPort;
    CClientSession session{port};
    bool bLost = false;
    uint32_t dwSettleMs = static_cast<uint32_t>(Controller::default_settle_time.count());
};

int OpenLine(SLine& line, uint32_t dwTimeoutMs)
{
    // Connecting to a device server and negotiating take no longer than an answer may.
    line.port.m_dwOpenTimeout = dwTimeoutMs;
    line.port.m_strPort = line.strPort;
    line.port.m_dwBaudRate = CONTROLLER_BAUD;
    line.port.m_byByteSize = CONTROLLER_DATA_BITS;
    line.port.m_byParity = NOPARITY_CODE;
    line.port.m_byStopBits = ONESTOPBIT_CODE;
    line.port.m_dwTimeout = WRITE_TIMEOUT_MS;
    line.session.Fresh();
    line.session.SetLineTiming(LineTimingOf(line.port));
    line.bLost = false;
    return line.strPort.empty() ? COMM_OPEN_FAILED : line.port.Open();
}

// The reason the operating system gave, so that the caller can act on it.
[[noreturn]] void ThrowOpenFailed(SLine& line)
{
    if (line.strPort.empty())
        throw Error("cannot open port: no port named", OpenCause::missing, 0);
    const SOpenFailure& failure = line.port.OpenFailure();
    const std::string strWhy = failure.strReason.empty() ? std::string() : ": " + failure.strReason;
    throw Error("cannot open port " + line.strPort + strWhy, OpenCauseOf(failure.kind), failure.nHolderPid);
}

} // namespace

struct Controller::Impl {
    // One call at a time on this handle; commands made of several exchanges hold it throughout.
    // Taken before the line's lock, never after.
    mutable std::mutex lock;
    std::shared_ptr<SLine> pLine;  // null while closed
    std::string strPort;
    int nDevice = 1;
    uint32_t dwTimeoutMs = static_cast<uint32_t>(default_timeout.count());
    uint32_t dwSettleMs = static_cast<uint32_t>(default_settle_time.count());  // for the next open
    Echo echo = Echo::automatic;                                                // for the next open
    CClientSession::CTrace trace;

    CChangeFeed pollFeed;  // poll_changes's last read and the events it has yet to give

    // Set while a watch reads: its stop condition, which a wait for the line checks.
    const std::function<bool()>* pStopped = nullptr;

    // Watches: a stop ends every watch running; with none running it waits for the next one.
    std::mutex watchLock;
    std::weak_ptr<SLine> pWatchLine;  // the line a watch reads, so that a stop can wake it
    std::condition_variable watchWake;
    uint64_t nStops = 0;
    int nWatches = 0;
    bool bStopPending = false;

    // After a stop: a watch waiting for the line looks again. Called without the watch lock.
    void WakeWatchLine()
    {
        std::shared_ptr<SLine> pWatched;
        {
            std::lock_guard guard(watchLock);
            pWatched = pWatchLine.lock();
        }
        if (pWatched)
            pWatched->lock.Wake();
    }

    // The handle's lock for one call; refused from within a trace callback.
    std::unique_lock<std::mutex> Hold() const
    {
        RefuseFromTrace();
        return std::unique_lock<std::mutex>(lock);
    }

    SLine& Line() const
    {
        if (!pLine)
            throw Error(ErrorKind::closed, "the controller is not open");
        return *pLine;
    }

    static void RequireOpen(const SLine& line)
    {
        if (line.bLost)
            throw Error(ErrorKind::port_lost, "port " + line.strPort + " was lost; open it again once it is back");
        if (!line.port.IsOpen())
            throw Error(ErrorKind::closed, "the controller is not open");
    }

    [[noreturn]] static void PortLost(SLine& line)
    {
        // Closed at once, so that the device can be opened again when it comes back.
        line.port.Close();
        line.bLost = true;
        throw Error(ErrorKind::port_lost, "port " + line.strPort + " was lost (device gone)");
    }

    // Refuses, before anything goes out, a command whose answer cannot arrive in time: the
    // command and its answer, (command bytes + answer bytes) x 10 bits / 19200 baud, rounded up
    // to whole ms, must fit the timeout.
    void CheckAnswerFits(const SCommandFrame& frame, const std::string& strWhat) const
    {
        const int nBytes = ExchangeBytes(frame);
        const int64_t nWireMs = WireMilliseconds(nBytes);
        if (nWireMs > int64_t{dwTimeoutMs})
            throw Error(ErrorKind::invalid_argument,
                        strWhat + ": the command and its answer take " + std::to_string(nWireMs) +
                            " ms on the wire (" + std::to_string(nBytes) + " bytes at " + std::to_string(CONTROLLER_BAUD) +
                            " baud), longer than the timeout of " + std::to_string(dwTimeoutMs) +
                            " ms; the shortest timeout that works is " + std::to_string(nWireMs) + " ms");
    }

    SAnswer Send(const SCommandFrame& frame, const std::string& strWhat, EExchangeMode mode = EExchangeMode::Settled,
                 uint32_t dwAnswerStartMs = 0)
    {
        CheckAnswerFits(frame, strWhat);
        SLine& line = Line();
        if (pStopped != nullptr) {
            // A watch's read: a stop while it waits for the line, or before it goes out, wins.
            if (!line.lock.LockUnless(*pStopped))
                throw SWatchStopped{};
            if ((*pStopped)()) {
                line.lock.unlock();
                throw SWatchStopped{};
            }
        } else {
            line.lock.lock();
        }
        std::lock_guard guard(line.lock, std::adopt_lock);
        RequireOpen(line);
        SAnswer answer;
        line.session.Exchange(frame, dwTimeoutMs, answer, mode, dwAnswerStartMs);
        if (answer.kind == EAnswer::Lost)
            PortLost(line);
        return answer;
    }

    static std::string HostText(const std::string& strHost)
    {
        return strHost.find(':') != std::string::npos ? "[" + strHost + "]" : strHost;
    }

    // A raw TCP line to a device server's RFC 2217 port: the box's Telnet negotiation comes instead
    // of an answer (the read is sent again and draws nothing), so the failure names what came.
    void RequireNoTelnet(const SCommandFrame& frame, const SAnswer& answer, const std::string& strWhat)
    {
        if (answer.kind == EAnswer::Accepted || answer.kind == EAnswer::Report || answer.kind == EAnswer::Refused)
            return;
        const std::vector<uint8_t>& drawn = answer.receivedFirst.empty() ? answer.received : answer.receivedFirst;
        SNetAddress address;
        std::string strUnused;
        if (!telnet::BeginsWithNegotiation(drawn) || !ParseNetPortName(Line().strPort, address, strUnused) ||
            address.mode != ENetMode::Raw)
            return;
        constexpr size_t SHOWN_MOST = 24;
        const std::vector<uint8_t> shown(drawn.begin(), drawn.begin() + std::min(drawn.size(), SHOWN_MOST));
        throw Error(ErrorKind::malformed,
                    strWhat + ": malformed answer (" + std::to_string(drawn.size()) + " bytes, a Telnet negotiation: " +
                        HexText(shown) + (drawn.size() > SHOWN_MOST ? " ..." : "") +
                        "); the device server's port speaks RFC 2217: open it as rfc2217://" + HostText(address.strHost) +
                        ":" + std::to_string(address.nPort) + ", not tcp://" +
                        (ExpectsReport(frame.FirstCode()) ? "" : " (the command went out: whether it was taken is not known)"));
    }

    // A command answered with 0x64 (or, for a report command, the report); throws otherwise.
    // dwAnswerStartMs: give up when no byte has come that long after sending (a probe).
    SAnswer Command(const SCommandFrame& frame, const std::string& strWhat, uint32_t dwAnswerStartMs = 0)
    {
        SAnswer answer = Send(frame, strWhat, EExchangeMode::Settled, dwAnswerStartMs);
        const std::string strDevice = "device " + std::to_string(nDevice);
        RequireNoTelnet(frame, answer, strWhat);
        switch (answer.kind) {
        case EAnswer::Accepted:
        case EAnswer::Report:
            if ((answer.kind == EAnswer::Report) == ExpectsReport(frame.FirstCode()))
                return answer;
            break;
        case EAnswer::Refused:
            throw Error(ErrorKind::refused,
                        strWhat + ": refused by the controller (channel " + std::to_string(answer.nChannel) + ")",
                        answer.nChannel);
        case EAnswer::NoAnswer:
            if (dwAnswerStartMs != 0 && answer.received.empty())
                throw Error(ErrorKind::timeout, strWhat + ": no answer from " + strDevice + " began within " +
                                                    std::to_string(dwAnswerStartMs) + " ms");
            throw Error(ErrorKind::timeout, strWhat + ": no answer from " + strDevice + " within " +
                                                std::to_string(dwTimeoutMs) + " ms");
        case EAnswer::Unsent:
            throw Error(ErrorKind::timeout, strWhat + ": the port did not take the command within " +
                                                std::to_string(Line().port.WriteBoundMs(
                                                    static_cast<uint32_t>(frame.nLength))) +
                                                " ms; it was closed");
        case EAnswer::OtherDevice:
            throw Error(ErrorKind::malformed, strWhat + ": the report names device " +
                                                  std::to_string(answer.nReportAddress) + ", not " +
                                                  std::to_string(nDevice) + " (a late answer); not taken");
        case EAnswer::Stray:
            throw Error(ErrorKind::malformed,
                        strWhat + ": bytes that are no answer came before the answer (the rest of an answer to "
                                  "another program, on a line just opened); whether it was taken is not known");
        case EAnswer::EchoDiffers:
            throw Error(ErrorKind::malformed, strWhat + ": the line's echo differs from what was sent: another device "
                                                        "talking, or noise; whether it was taken is not known");
        case EAnswer::Unsettled:
            throw Error(ErrorKind::malformed, strWhat + ": not sent, the line did not fall quiet (noise, or a "
                                                        "device still talking)");
        case EAnswer::Malformed:
        case EAnswer::Lost:
            break;
        }
        throw Error(ErrorKind::malformed, strWhat + ": malformed answer (" + std::to_string(answer.received.size()) +
                                              " bytes, no valid answer among them)");
    }

    Configuration ReadConfig(uint32_t dwAnswerStartMs = 0)
    {
        const SAnswer answer = Command(ReadConfiguration(nDevice), "configuration read", dwAnswerStartMs);
        return ConfigurationOf(answer.table, answer.nAddress != 0 ? answer.nAddress : nDevice, answer.channelFault);
    }

    void SendTrigger(int nChannel, const Trigger& t)
    {
        CheckField(FIELD_FREQUENCY, t.frequency_hz);
        CheckField(FIELD_DELAY, t.delay);
        CheckField(FIELD_DURATION, t.duration);
        Command(SetTriggerTiming(nDevice, nChannel, TimingOf(t)), ChannelText(nChannel) + " trigger");
    }

    // The measured maximum from the automatic maximum's report.
    static int MeasuredMax(const SAnswer& answer, int nChannel, const std::string& strWhat)
    {
        const SChannelSettings& record = answer.table[nChannel - 1];
        if (record.nMaxCurrentAuto == 0)
            throw Error(ErrorKind::malformed, strWhat + ": the report does not name the channel");
        return record.nMaxCurrent;
    }

    int AutoMax(int nChannel)
    {
        const std::string strWhat = ChannelText(nChannel) + " maximum current";
        return MeasuredMax(Command(SetMaxCurrent(nDevice, nChannel, true, 0), strWhat), nChannel, strWhat);
    }
};

Controller::Controller() : m_pImpl(std::make_unique<Impl>()) {}

Controller::Controller(std::unique_ptr<Impl> pImpl) : m_pImpl(std::move(pImpl)) {}

Controller::Controller(const std::string& port, int device_number, std::chrono::milliseconds timeout) : Controller()
{
    open(port, device_number, timeout);
}

Controller::~Controller() { close(); }

void Controller::open(const std::string& port, int device_number, std::chrono::milliseconds timeout)
{
    CheckField(FIELD_DEVICE_NUMBER, device_number);
    CheckTimeout(timeout, "timeout", 1);
    const auto guard = m_pImpl->Hold();
    Impl& d = *m_pImpl;
    // This handle leaves the line it shared; the port closes when no handle holds it.
    d.pLine.reset();
    d.pollFeed.Reset();
    {
        // A stop left waiting for a watch on the line before belongs to that line.
        std::lock_guard watchGuard(d.watchLock);
        d.bStopPending = false;
    }
    d.strPort = port;
    d.nDevice = device_number;
    d.dwTimeoutMs = static_cast<uint32_t>(timeout.count());
    auto pLine = std::make_shared<SLine>(port);
    pLine->session.SetSettleTime(d.dwSettleMs);
    pLine->session.SetEchoMode(EchoModeOfSetting(d.echo));
    pLine->session.SetTrace(GuardedTrace(d.trace));
    if (OpenLine(*pLine, d.dwTimeoutMs) != COMM_OK)
        ThrowOpenFailed(*pLine);
    d.pLine = std::move(pLine);
}

void Controller::reopen()
{
    auto guard = m_pImpl->Hold();
    Impl& d = *m_pImpl;
    if (!d.pLine) {
        const std::string strPort = d.strPort;
        const int nDevice = d.nDevice;
        const std::chrono::milliseconds timeout(d.dwTimeoutMs);
        guard.unlock();
        open(strPort, nDevice, timeout);
        return;
    }
    // The same line again, for every handle on it.
    SLine& line = *d.pLine;
    std::lock_guard lineGuard(line.lock);
    line.port.Close();
    d.pollFeed.Reset();
    if (OpenLine(line, d.dwTimeoutMs) != COMM_OK)
        ThrowOpenFailed(line);
}

void Controller::close() noexcept
{
    {
        // Ends the watches running; a later watch on the reopened handle runs.
        std::lock_guard guard(m_pImpl->watchLock);
        ++m_pImpl->nStops;
        m_pImpl->watchWake.notify_all();
    }
    m_pImpl->WakeWatchLine();
    // From a trace callback the line is held by the call being traced: the watches end, and
    // the line stays open.
    if (t_nInTrace > 0)
        return;
    std::lock_guard guard(m_pImpl->lock);
    m_pImpl->pLine.reset();
}

bool Controller::is_open() const
{
    const auto guard = m_pImpl->Hold();
    if (!m_pImpl->pLine)
        return false;
    std::lock_guard lineGuard(m_pImpl->pLine->lock);
    return m_pImpl->pLine->port.IsOpen();
}

Controller Controller::for_device(int device_number)
{
    CheckField(FIELD_DEVICE_NUMBER, device_number);
    const auto guard = m_pImpl->Hold();
    const Impl& d = *m_pImpl;
    d.Line();
    auto pImpl = std::make_unique<Impl>();
    pImpl->pLine = d.pLine;
    pImpl->strPort = d.strPort;
    pImpl->nDevice = device_number;
    pImpl->dwTimeoutMs = d.dwTimeoutMs;
    pImpl->dwSettleMs = d.dwSettleMs;
    pImpl->echo = d.echo;
    pImpl->trace = d.trace;
    return Controller(std::move(pImpl));
}

void Controller::use_device(int device_number)
{
    CheckField(FIELD_DEVICE_NUMBER, device_number);
    const auto guard = m_pImpl->Hold();
    m_pImpl->nDevice = device_number;
}

int Controller::device() const
{
    const auto guard = m_pImpl->Hold();
    return m_pImpl->nDevice;
}

void Controller::set_timeout(std::chrono::milliseconds timeout)
{
    CheckTimeout(timeout, "timeout", 1);
    const auto guard = m_pImpl->Hold();
    m_pImpl->dwTimeoutMs = static_cast<uint32_t>(timeout.count());
}

std::chrono::milliseconds Controller::timeout() const
{
    const auto guard = m_pImpl->Hold();
    return std::chrono::milliseconds(m_pImpl->dwTimeoutMs);
}

void Controller::set_settle_time(std::chrono::milliseconds settle)
{
    CheckTimeout(settle, "settle time", 0);
    const auto guard = m_pImpl->Hold();
    m_pImpl->dwSettleMs = static_cast<uint32_t>(settle.count());
    if (m_pImpl->pLine) {
        std::lock_guard lineGuard(m_pImpl->pLine->lock);
        m_pImpl->pLine->session.SetSettleTime(m_pImpl->dwSettleMs);
    }
}

const char* to_string(Echo echo) noexcept { return EchoModeName(EchoModeOfSetting(echo)); }

std::optional<Echo> echo_from_string(const std::string& name)
{
    EEchoMode mode{};
    if (!EchoModeOf(name.c_str(), mode))
        return std::nullopt;
    return static_cast<Echo>(mode);
}

void Controller::set_echo(Echo echo)
{
    const auto guard = m_pImpl->Hold();
    m_pImpl->echo = echo;
    if (m_pImpl->pLine) {
        std::lock_guard lineGuard(m_pImpl->pLine->lock);
        m_pImpl->pLine->session.SetEchoMode(EchoModeOfSetting(echo));
    }
}

Echo Controller::echo() const
{
    const auto guard = m_pImpl->Hold();
    if (m_pImpl->pLine) {
        std::lock_guard lineGuard(m_pImpl->pLine->lock);
        return *echo_from_string(EchoModeName(m_pImpl->pLine->session.EchoMode()));
    }
    return m_pImpl->echo;
}

std::chrono::milliseconds Controller::settle_time() const
{
    const auto guard = m_pImpl->Hold();
    if (m_pImpl->pLine) {
        std::lock_guard lineGuard(m_pImpl->pLine->lock);
        return std::chrono::milliseconds(m_pImpl->pLine->session.SettleTime());
    }
    return std::chrono::milliseconds(m_pImpl->dwSettleMs);
}

void Controller::set_trace(Trace trace)
{
    const auto guard = m_pImpl->Hold();
    m_pImpl->trace = trace;
    if (m_pImpl->pLine) {
        std::lock_guard lineGuard(m_pImpl->pLine->lock);
        m_pImpl->pLine->session.SetTrace(GuardedTrace(std::move(trace)));
    }
}

Configuration Controller::read_config()
{
    const auto guard = m_pImpl->Hold();
    return m_pImpl->ReadConfig();
}

void Controller::set_output(int channel, bool on)
{
    CheckField(FIELD_CHANNEL, channel);
    const auto guard = m_pImpl->Hold();
    m_pImpl->Command(SetOutputSwitch(m_pImpl->nDevice, channel, on), ChannelText(channel) + " output");
}

void Controller::set_current(int channel, int milliamps)
{
    CheckField(FIELD_CHANNEL, channel);
    CheckField(FIELD_CURRENT, milliamps);
    const auto guard = m_pImpl->Hold();
    m_pImpl->Command(SetCurrent(m_pImpl->nDevice, channel, milliamps), ChannelText(channel) + " current");
}

void Controller::set_max_current(int channel, int milliamps)
{
    CheckField(FIELD_CHANNEL, channel);
    CheckField(FIELD_MAX_CURRENT, milliamps);
    const auto guard = m_pImpl->Hold();
    m_pImpl->Command(SetMaxCurrent(m_pImpl->nDevice, channel, false, milliamps), ChannelText(channel) + " maximum current");
}

int Controller::auto_max_current(int channel)
{
    CheckField(FIELD_CHANNEL, channel);
    const auto guard = m_pImpl->Hold();
    return m_pImpl->AutoMax(channel);
}

void Controller::set_trigger(int channel, const Trigger& trigger)
{
    CheckField(FIELD_CHANNEL, channel);
    const auto guard = m_pImpl->Hold();
    m_pImpl->SendTrigger(channel, trigger);
}

Trigger TriggerChange::applied_to(Trigger t) const
{
    t.on = on.value_or(t.on);
    t.external = external.value_or(t.external);
    t.frequency_hz = frequency_hz.value_or(t.frequency_hz);
    t.edge = edge.value_or(t.edge);
    t.low_or_falling = low_or_falling.value_or(t.low_or_falling);
    t.delay = delay.value_or(t.delay);
    t.delay_ms = delay_ms.value_or(t.delay_ms);
    t.duration = duration.value_or(t.duration);
    t.duration_ms = duration_ms.value_or(t.duration_ms);
    return t;
}

Trigger Controller::update_trigger(int channel, const TriggerChange& change)
{
    CheckField(FIELD_CHANNEL, channel);
    // Every value given is checked before the read goes out.
    if (change.frequency_hz)
        CheckField(FIELD_FREQUENCY, *change.frequency_hz);
    if (change.delay)
        CheckField(FIELD_DELAY, *change.delay);
    if (change.duration)
        CheckField(FIELD_DURATION, *change.duration);
    const auto guard = m_pImpl->Hold();
    const Trigger t = change.applied_to(m_pImpl->ReadConfig().channel(channel).trigger);
    m_pImpl->SendTrigger(channel, t);
    return t;
}

void Controller::boost_on(int channel, int percent)
{
    CheckField(FIELD_CHANNEL, channel);
    CheckField(FIELD_BOOST_PERCENT, percent);
    const auto guard = m_pImpl->Hold();
    m_pImpl->Command(SetBoost(m_pImpl->nDevice, channel, true, percent), ChannelText(channel) + " boost");
}

void Controller::boost_off(int channel)
{
    CheckField(FIELD_CHANNEL, channel);
    const auto guard = m_pImpl->Hold();
    m_pImpl->Command(SetBoost(m_pImpl->nDevice, channel, false, 0), ChannelText(channel) + " boost");
}

void Controller::set_device_number(int new_number)
{
    CheckField(FIELD_DEVICE_NUMBER, new_number);
    const auto guard = m_pImpl->Hold();
    m_pImpl->Command(SetDeviceNumber(m_pImpl->nDevice, new_number), "device number");
    m_pImpl->nDevice = new_number;
}

std::vector<int> Controller::scan() { return scan(nullptr); }

std::vector<int> Controller::scan(const std::function<void(int device_number)>& on_answer)
{
    const auto guard = m_pImpl->Hold();
    Impl& d = *m_pImpl;
    std::vector<int> numbers;
    for (int n = device_number_min; n <= device_number_max; ++n) {
        // Only a report naming n counts. The line settles before the first read; after that, a
        // late report from another number is told apart by its device number and skipped.
        const EExchangeMode mode = n == device_number_min ? EExchangeMode::Settled : EExchangeMode::Scan;
        const SCommandFrame frame = ReadConfiguration(n);
        const uint32_t dwStartMs = static_cast<uint32_t>(scan_answer_start.count());
        if (d.Send(frame, "scan of device " + std::to_string(n), mode, dwStartMs).kind == EAnswer::Report) {
            numbers.push_back(n);
            if (on_answer)
                on_answer(n);
        }
    }
    return numbers;
}

Configuration Controller::probe()
{
    const auto guard = m_pImpl->Hold();
    return m_pImpl->ReadConfig(static_cast<uint32_t>(scan_answer_start.count()));
}

std::string Controller::dump() { return to_json(read_config()); }

ApplyError::ApplyError(const Error& cause, std::vector<int> applied_channels, std::string failed_step)
    : Error(cause.kind(), [&] {
          std::string strApplied;
          for (int n : applied_channels)
              strApplied += (strApplied.empty() ? "" : ", ") + std::to_string(n);
          return std::string(cause.what()) + "; applied before the failure: " +
                 (strApplied.empty() ? std::string("no channel") : "channels " + strApplied);
      }(), cause.channel()),
      m_applied(std::move(applied_channels)),
      m_strStep(std::move(failed_step))
{
}

std::vector<PlannedCommand> plan_apply(const std::string& json, int device_number)
{
    CheckField(FIELD_DEVICE_NUMBER, device_number);
    const Recipe recipe = parse_json(json);
    std::vector<PlannedCommand> plan;
    for (const Channel& c : recipe.channels)
        for (const SApplyStep& step : APPLY_STEPS) {
            const SCommandFrame frame = step.Build(device_number, c);
            plan.push_back(PlannedCommand{ChannelText(c.number) + " " + step.pszName,
                                          std::vector<uint8_t>(frame.by, frame.by + frame.nLength)});
        }
    return plan;
}

std::vector<PlannedCommand> Controller::apply_dry_run(const std::string& json) const
{
    return plan_apply(json, device());
}

int Controller::apply(const std::string& json) { return apply(parse_json(json)); }

int Controller::apply(const Recipe& recipe)
{
    // A recipe may come from anywhere: the whole of it is checked before anything is sent.
    for (const Channel& c : recipe.channels) {
        CheckField(FIELD_CHANNEL, c.number);
        CheckField(FIELD_MAX_CURRENT, c.max_current_ma);
        CheckField(FIELD_CURRENT, c.current_ma);
        CheckField(FIELD_FREQUENCY, c.trigger.frequency_hz);
        CheckField(FIELD_DELAY, c.trigger.delay);
        CheckField(FIELD_DURATION, c.trigger.duration);
        CheckField(FIELD_BOOST_PERCENT, c.boost_percent);
    }
    const auto guard = m_pImpl->Hold();
    Impl& d = *m_pImpl;
    {
        SLine& line = d.Line();
        std::lock_guard lineGuard(line.lock);
        Impl::RequireOpen(line);
    }
    // Nothing goes out unless every answer can arrive within the timeout.
    for (const Channel& c : recipe.channels)
        for (const SApplyStep& step : APPLY_STEPS)
            d.CheckAnswerFits(step.Build(d.nDevice, c), ChannelText(c.number) + " " + step.pszName);
    std::vector<int> applied;
    for (const Channel& c : recipe.channels) {
        for (const SApplyStep& step : APPLY_STEPS) {
            const std::string strStep = ChannelText(c.number) + " " + step.pszName;
            try {
                const SCommandFrame frame = step.Build(d.nDevice, c);
                const SAnswer answer = d.Command(frame, strStep);
                if (ExpectsReport(frame.FirstCode()))
                    Impl::MeasuredMax(answer, c.number, strStep);
            } catch (const Error& error) {
                throw ApplyError(error, applied, strStep);
            }
        }
        applied.push_back(c.number);
    }
    return static_cast<int>(applied.size());
}

std::vector<Event> Controller::poll_changes() { return poll_changes(SIZE_MAX); }

std::vector<Event> Controller::poll_changes(std::size_t at_most)
{
    if (at_most == 0)
        throw Error(ErrorKind::invalid_argument, "a poll must be able to give at least one event");
    const auto guard = m_pImpl->Hold();
    Impl& d = *m_pImpl;
    if (!d.pollFeed.HasPending())
        d.pollFeed.Add(d.ReadConfig());
    return d.pollFeed.Take(at_most);
}

void Controller::watch(std::chrono::milliseconds interval, const std::function<bool(const Event&)>& on_event)
{
    Watch events = watch(interval);
    for (const Event& event : events)
        if (!on_event(event))
            return;
}

Watch Controller::watch(std::chrono::milliseconds interval) { return Watch(*this, interval); }

void Controller::stop_watch()
{
    {
        std::lock_guard guard(m_pImpl->watchLock);
        // Every watch running ends; with none running, the next one to begin ends at once, so
        // that a stop given just before a watch starts is not lost.
        ++m_pImpl->nStops;
        m_pImpl->bStopPending = m_pImpl->nWatches == 0;
        m_pImpl->watchWake.notify_all();
    }
    m_pImpl->WakeWatchLine();
}

Watch::Watch(Controller& controller, std::chrono::milliseconds interval)
    : m_controller(controller), m_interval(interval), m_pFeed(std::make_unique<CChangeFeed>())
{
    Controller::Impl& d = *m_controller.m_pImpl;
    std::lock_guard guard(d.watchLock);
    m_nGeneration = d.nStops;
    if (d.bStopPending) {
        // Born stopped: the stop was meant for it.
        d.bStopPending = false;
        --m_nGeneration;
        return;
    }
    ++d.nWatches;
    m_bRunning = true;
}

Watch::~Watch() { Leave(); }

void Watch::Leave()
{
    if (!m_bRunning)
        return;
    Controller::Impl& d = *m_controller.m_pImpl;
    std::lock_guard guard(d.watchLock);
    --d.nWatches;
    m_bRunning = false;
}

// Called with the watch lock held.
bool Watch::Stopped() { return m_bStopped || m_controller.m_pImpl->nStops != m_nGeneration; }

void Watch::stop()
{
    Controller::Impl& d = *m_controller.m_pImpl;
    {
        std::lock_guard guard(d.watchLock);
        m_bStopped = true;
        d.watchWake.notify_all();
    }
    d.WakeWatchLine();
}

std::optional<Event> Watch::next()
{
    if (!Next())
        return std::nullopt;
    return m_current;
}

Watch::iterator Watch::begin() { return Next() ? iterator(this) : end(); }

Watch::iterator& Watch::iterator::operator++()
{
    if (!m_pWatch->Next())
        m_pWatch = nullptr;
    return *this;
}

// The next event: from the last read while it has any, else from reads every interval until
// one shows a change. False once the watch is stopped: a stop wins over the events of a read not
// given yet.
bool Watch::Next()
{
    Controller::Impl& d = *m_controller.m_pImpl;
    for (;;) {
        bool bStopped = false;
        {
            std::unique_lock guard(d.watchLock);
            if (m_bStarted && !m_pFeed->HasPending())
                bStopped = d.watchWake.wait_for(guard, m_interval, [&] { return Stopped(); });
            else
                bStopped = Stopped();
        }
        if (bStopped) {
            Leave();
            return false;
        }
        if (m_pFeed->HasPending())
            break;
        m_bStarted = true;
        // A stop given while the read waits for the line (other handles' exchanges queued on
        // it) ends the watch at once; one given during the exchange, when it ends.
        const std::function<bool()> stopped = [&] {
            std::lock_guard guard(d.watchLock);
            return Stopped();
        };
        try {
            const auto guard = d.Hold();
            {
                std::lock_guard watchGuard(d.watchLock);
                d.pWatchLine = d.pLine;
            }
            d.pStopped = &stopped;
            struct SClear {
                Controller::Impl& d;
                ~SClear() { d.pStopped = nullptr; }
            } clear{d};
            m_pFeed->Add(d.ReadConfig());
        } catch (const SWatchStopped&) {
            Leave();
            return false;
        }
    }
    m_current = m_pFeed->Take(1).front();
    return true;
}

} // namespace orvex
