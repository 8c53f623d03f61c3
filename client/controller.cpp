#include "orvex/controller.hpp"

#include "client/channel_convert.h"
#include "client/client_session.h"
#include "client/field_checks.h"
#include "client/watch_diff.h"
#include "protocol/commands.h"
#include "transport/comm_com.h"
#include "transport/comm_net.h"
#include "transport/net_port_name.h"

#include <condition_variable>
#include <mutex>

namespace orvex {

namespace {

constexpr uint32_t LINE_BAUD = 19200;
constexpr uint8_t LINE_BITS = 8;
// Bounds a write that cannot get out (per byte, and once more), as the panel's port does.
constexpr uint32_t WRITE_TIMEOUT_MS = 1000;
constexpr int64_t TIMEOUT_MAX_MS = 600000;

std::string ChannelText(int nChannel) { return "channel " + std::to_string(nChannel); }

} // namespace

const Channel& Configuration::channel(int n) const { return channels[CheckField(FIELD_CHANNEL, n) - 1]; }
Channel& Configuration::channel(int n) { return channels[CheckField(FIELD_CHANNEL, n) - 1]; }

struct Controller::Impl {
    // One exchange at a time; commands made of several exchanges hold it throughout.
    mutable std::mutex lock;
    // The serial port, or a network line when the port name is a URL; chosen at each open.
    std::unique_ptr<CCommCOM> pPort = std::make_unique<CCommCOM>();
    std::unique_ptr<CClientSession> pSession = std::make_unique<CClientSession>(*pPort);
    CClientSession::CTrace trace;
    std::string strPort;
    int nDevice = 1;
    bool bLost = false;

    std::optional<Configuration> watchBefore;  // the last read of poll_changes
    std::mutex watchLock;
    std::condition_variable watchWake;
    bool bWatchStop = false;

    void RequireOpen() const
    {
        if (bLost)
            throw Error(ErrorKind::port_lost, "port " + strPort + " was lost; open it again once it is back");
        if (!pPort->IsOpen())
            throw Error(ErrorKind::closed, "the controller is not open");
    }

    void PortLost()
    {
        // Closed at once, so that the device can be opened again when it comes back.
        pPort->Close();
        bLost = true;
        throw Error(ErrorKind::port_lost, "port " + strPort + " was lost (device gone or write failed)");
    }

    SAnswer Send(const SCommandFrame& frame)
    {
        RequireOpen();
        SAnswer answer;
        pSession->Exchange(frame, answer);
        if (answer.kind == EAnswer::Lost)
            PortLost();
        return answer;
    }

    // A command answered with 0x64 (or, for a report command, the report); throws otherwise.
    SAnswer Command(const SCommandFrame& frame, const std::string& strWhat)
    {
        SAnswer answer = Send(frame);
        switch (answer.kind) {
        case EAnswer::Accepted:
        case EAnswer::Report:
            if ((answer.kind == EAnswer::Report) == ExpectsReport(frame.by[4]))
                return answer;
            break;
        case EAnswer::Refused:
            throw Error(ErrorKind::refused,
                        strWhat + ": refused by the controller (channel " + std::to_string(answer.nChannel) + ")",
                        answer.nChannel);
        case EAnswer::NoAnswer:
            throw Error(ErrorKind::timeout, strWhat + ": no answer from device " + std::to_string(nDevice) +
                                                " within " + std::to_string(pSession->Timeout()) + " ms");
        case EAnswer::Malformed:
        case EAnswer::Lost:
            break;
        }
        throw Error(ErrorKind::malformed, strWhat + ": malformed answer (" + std::to_string(answer.received.size()) +
                                              " bytes, no valid answer among them)");
    }

    Configuration ReadConfig()
    {
        const SAnswer answer = Command(ReadConfiguration(nDevice), "configuration read");
        return ConfigurationOf(answer.table, answer.nAddress != 0 ? answer.nAddress : nDevice);
    }

    void SendTrigger(int nChannel, const Trigger& t)
    {
        CheckField(FIELD_FREQUENCY, t.frequency_hz);
        CheckField(FIELD_DELAY, t.delay);
        CheckField(FIELD_DURATION, t.duration);
        Command(SetTriggerTiming(nDevice, nChannel, TimingOf(t)), ChannelText(nChannel) + " trigger");
    }

    int AutoMax(int nChannel)
    {
        const SAnswer answer = Command(SetMaxCurrent(nDevice, nChannel, true, 0), ChannelText(nChannel) + " maximum current");
        const SChannelSettings& record = answer.table[nChannel - 1];
        if (record.nMaxCurrentAuto == 0)
            throw Error(ErrorKind::malformed, ChannelText(nChannel) + " maximum current: the report does not name the channel");
        return record.nMaxCurrent;
    }
};

Controller::Controller() : m_pImpl(std::make_unique<Impl>()) {}

Controller::Controller(const std::string& port, int device_number, std::chrono::milliseconds timeout) : Controller()
{
    open(port, device_number, timeout);
}

Controller::~Controller() { close(); }

void Controller::open(const std::string& port, int device_number, std::chrono::milliseconds timeout)
{
    CheckField(FIELD_DEVICE_NUMBER, device_number);
    if (timeout.count() < 1 || timeout.count() > TIMEOUT_MAX_MS)
        throw Error(ErrorKind::invalid_argument,
                    "timeout must be 1 to " + std::to_string(TIMEOUT_MAX_MS) + " ms, got " + std::to_string(timeout.count()));
    std::lock_guard guard(m_pImpl->lock);
    Impl& d = *m_pImpl;
    d.pPort->Close();
    d.bLost = false;
    d.watchBefore.reset();
    d.strPort = port;
    d.nDevice = device_number;
    CCommNet* pNet = nullptr;
    if (IsNetPortName(port)) {
        auto pNetPort = std::make_unique<CCommNet>();
        pNet = pNetPort.get();
        // Connecting and negotiating take no longer than an answer may.
        pNet->m_dwConnectTimeout = static_cast<uint32_t>(timeout.count());
        d.pPort = std::move(pNetPort);
    } else {
        d.pPort = std::make_unique<CCommCOM>();
    }
    d.pSession = std::make_unique<CClientSession>(*d.pPort);
    d.pSession->SetTrace(d.trace);
    d.pSession->SetTimeout(static_cast<uint32_t>(timeout.count()));
    CCommCOM& line = *d.pPort;
    line.m_strPort = port;
    line.m_dwBaudRate = LINE_BAUD;
    line.m_byByteSize = LINE_BITS;
    line.m_byParity = NOPARITY_CODE;
    line.m_byStopBits = ONESTOPBIT_CODE;
    line.m_dwTimeout = WRITE_TIMEOUT_MS;
    if (port.empty() || line.Open() != COMM_OK)
        throw Error(ErrorKind::port_open_failed,
                    "cannot open port " + port + (pNet != nullptr ? ": " + pNet->OpenError() : std::string()));
}

void Controller::reopen()
{
    std::string strPort;
    int nDevice = 1;
    std::chrono::milliseconds timeout{};
    {
        std::lock_guard guard(m_pImpl->lock);
        strPort = m_pImpl->strPort;
        nDevice = m_pImpl->nDevice;
        timeout = std::chrono::milliseconds(m_pImpl->pSession->Timeout());
    }
    open(strPort, nDevice, timeout);
}

void Controller::close() noexcept
{
    stop_watch();
    std::lock_guard guard(m_pImpl->lock);
    m_pImpl->pPort->Close();
    m_pImpl->bLost = false;
}

bool Controller::is_open() const
{
    std::lock_guard guard(m_pImpl->lock);
    return m_pImpl->pPort->IsOpen();
}

void Controller::use_device(int device_number)
{
    CheckField(FIELD_DEVICE_NUMBER, device_number);
    std::lock_guard guard(m_pImpl->lock);
    m_pImpl->nDevice = device_number;
}

int Controller::device() const
{
    std::lock_guard guard(m_pImpl->lock);
    return m_pImpl->nDevice;
}

void Controller::set_timeout(std::chrono::milliseconds timeout)
{
    if (timeout.count() < 1 || timeout.count() > TIMEOUT_MAX_MS)
        throw Error(ErrorKind::invalid_argument,
                    "timeout must be 1 to " + std::to_string(TIMEOUT_MAX_MS) + " ms, got " + std::to_string(timeout.count()));
    std::lock_guard guard(m_pImpl->lock);
    m_pImpl->pSession->SetTimeout(static_cast<uint32_t>(timeout.count()));
}

std::chrono::milliseconds Controller::timeout() const
{
    std::lock_guard guard(m_pImpl->lock);
    return std::chrono::milliseconds(m_pImpl->pSession->Timeout());
}

void Controller::set_trace(Trace trace)
{
    std::lock_guard guard(m_pImpl->lock);
    m_pImpl->trace = std::move(trace);
    m_pImpl->pSession->SetTrace(m_pImpl->trace);
}

Configuration Controller::read_config()
{
    std::lock_guard guard(m_pImpl->lock);
    return m_pImpl->ReadConfig();
}

void Controller::set_output(int channel, bool on)
{
    CheckField(FIELD_CHANNEL, channel);
    std::lock_guard guard(m_pImpl->lock);
    m_pImpl->Command(SetOutputSwitch(m_pImpl->nDevice, channel, on), ChannelText(channel) + " output");
}

void Controller::set_current(int channel, int milliamps)
{
    CheckField(FIELD_CHANNEL, channel);
    CheckField(FIELD_CURRENT, milliamps);
    std::lock_guard guard(m_pImpl->lock);
    m_pImpl->Command(SetCurrent(m_pImpl->nDevice, channel, milliamps), ChannelText(channel) + " current");
}

void Controller::set_max_current(int channel, int milliamps)
{
    CheckField(FIELD_CHANNEL, channel);
    CheckField(FIELD_MAX_CURRENT, milliamps);
    std::lock_guard guard(m_pImpl->lock);
    m_pImpl->Command(SetMaxCurrent(m_pImpl->nDevice, channel, false, milliamps), ChannelText(channel) + " maximum current");
}

int Controller::auto_max_current(int channel)
{
    CheckField(FIELD_CHANNEL, channel);
    std::lock_guard guard(m_pImpl->lock);
    return m_pImpl->AutoMax(channel);
}

void Controller::set_trigger(int channel, const Trigger& trigger)
{
    CheckField(FIELD_CHANNEL, channel);
    std::lock_guard guard(m_pImpl->lock);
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
    std::lock_guard guard(m_pImpl->lock);
    const Trigger t = change.applied_to(m_pImpl->ReadConfig().channel(channel).trigger);
    m_pImpl->SendTrigger(channel, t);
    return t;
}

void Controller::boost_on(int channel, int percent)
{
    CheckField(FIELD_CHANNEL, channel);
    CheckField(FIELD_BOOST_PERCENT, percent);
    std::lock_guard guard(m_pImpl->lock);
    m_pImpl->Command(SetBoost(m_pImpl->nDevice, channel, true, percent), ChannelText(channel) + " boost");
}

void Controller::boost_off(int channel)
{
    CheckField(FIELD_CHANNEL, channel);
    std::lock_guard guard(m_pImpl->lock);
    m_pImpl->Command(SetBoost(m_pImpl->nDevice, channel, false, 0), ChannelText(channel) + " boost");
}

void Controller::set_device_number(int new_number)
{
    CheckField(FIELD_DEVICE_NUMBER, new_number);
    std::lock_guard guard(m_pImpl->lock);
    m_pImpl->Command(SetDeviceNumber(m_pImpl->nDevice, new_number), "device number");
    m_pImpl->nDevice = new_number;
}

std::vector<int> Controller::scan()
{
    std::lock_guard guard(m_pImpl->lock);
    std::vector<int> numbers;
    for (int n = device_number_min; n <= device_number_max; ++n)
        if (m_pImpl->Send(ReadConfiguration(n)).kind == EAnswer::Report)
            numbers.push_back(n);
    return numbers;
}

std::string Controller::dump() { return to_json(read_config()); }

int Controller::apply(const std::string& json)
{
    const Recipe recipe = parse_json(json);
    std::lock_guard guard(m_pImpl->lock);
    Impl& d = *m_pImpl;
    d.RequireOpen();
    for (const Channel& c : recipe.channels) {
        const int n = c.number;
        const std::string strWhat = ChannelText(n);
        // The maximum first, so that the current it bounds is taken.
        if (c.max_current_auto)
            d.AutoMax(n);
        else
            d.Command(SetMaxCurrent(d.nDevice, n, false, c.max_current_ma), strWhat + " maximum current");
        d.Command(SetCurrent(d.nDevice, n, c.current_ma), strWhat + " current");
        d.Command(SetOutputSwitch(d.nDevice, n, c.output_on), strWhat + " output");
        d.Command(SetTriggerTiming(d.nDevice, n, TimingOf(c.trigger)), strWhat + " trigger");
        d.Command(SetBoost(d.nDevice, n, c.boost_on, c.boost_percent), strWhat + " boost");
    }
    return static_cast<int>(recipe.channels.size());
}

std::vector<Event> Controller::poll_changes()
{
    std::lock_guard guard(m_pImpl->lock);
    Impl& d = *m_pImpl;
    Configuration now = d.ReadConfig();
    std::vector<Event> events = DiffConfigurations(d.watchBefore ? &*d.watchBefore : nullptr, now);
    d.watchBefore = std::move(now);
    return events;
}

void Controller::watch(std::chrono::milliseconds interval, const std::function<bool(const Event&)>& on_event)
{
    for (const Event& event : watch(interval))
        if (!on_event(event))
            return;
}

Watch Controller::watch(std::chrono::milliseconds interval) { return Watch(*this, interval); }

void Controller::stop_watch()
{
    std::lock_guard guard(m_pImpl->watchLock);
    m_pImpl->bWatchStop = true;
    m_pImpl->watchWake.notify_all();
}

Watch::iterator Watch::begin()
{
    {
        std::lock_guard guard(m_controller.m_pImpl->watchLock);
        m_controller.m_pImpl->bWatchStop = false;
    }
    {
        // A new watch tells of the lamps already faulty, whatever an earlier one saw.
        std::lock_guard guard(m_controller.m_pImpl->lock);
        m_controller.m_pImpl->watchBefore.reset();
    }
    return Next() ? iterator(this) : end();
}

Watch::iterator& Watch::iterator::operator++()
{
    if (!m_pWatch->Next())
        m_pWatch = nullptr;
    return *this;
}

// The next event: from the last read while it has any, else from reads every interval until
// one shows a change. False once the watch is stopped.
bool Watch::Next()
{
    Controller::Impl& d = *m_controller.m_pImpl;
    while (m_nNext >= m_queue.size()) {
        if (m_bStarted) {
            std::unique_lock guard(d.watchLock);
            if (d.watchWake.wait_for(guard, m_interval, [&] { return d.bWatchStop; }))
                return false;
        } else {
            std::lock_guard guard(d.watchLock);
            if (d.bWatchStop)
                return false;
        }
        m_bStarted = true;
        m_queue = m_controller.poll_changes();
        m_nNext = 0;
    }
    m_current = m_queue[m_nNext++];
    return true;
}

} // namespace orvex
