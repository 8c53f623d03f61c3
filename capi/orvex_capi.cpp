// The C interface over orvex::Controller. No exception and no C++ type crosses it: every entry
// point catches everything, stores the message for this thread and handle, and returns the
// kind's ORVEX_E_* code from the one table of failure kinds.
#include "orvex.h"

#include "client/error_table.h"
#include "client/field_checks.h"
#include "orvex/controller.hpp"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

namespace {

using orvex::ErrorKind;

struct SLastError {
    int nCode = 0;
    int nChannel = 0;
    std::string strMessage;
    int nDetail = 0;  // ORVEX_OPEN_*
    int nHolderPid = 0;
};

} // namespace

struct orvex_controller {
    orvex::Controller controller;

    std::mutex errorLock;
    std::unordered_map<std::thread::id, SLastError> errors;  // per calling thread

    std::mutex queueLock;
    std::deque<orvex_event> queue;  // events of a poll that did not fit the caller's array
};

namespace {

// Failures without a handle.
thread_local SLastError t_noHandleError;

constexpr bool CodesMatchTheHeader()
{
    return ErrorKindInfo(ErrorKind::invalid_argument).nCode == ORVEX_E_ARG &&
           ErrorKindInfo(ErrorKind::closed).nCode == ORVEX_E_CLOSED &&
           ErrorKindInfo(ErrorKind::port_open_failed).nCode == ORVEX_E_OPEN &&
           ErrorKindInfo(ErrorKind::port_lost).nCode == ORVEX_E_LOST &&
           ErrorKindInfo(ErrorKind::timeout).nCode == ORVEX_E_TIMEOUT &&
           ErrorKindInfo(ErrorKind::malformed).nCode == ORVEX_E_MALFORMED &&
           ErrorKindInfo(ErrorKind::refused).nCode == ORVEX_E_REFUSED &&
           ErrorKindInfo(ErrorKind::buffer_too_small).nCode == ORVEX_E_BUFFER &&
           ErrorKindInfo(ErrorKind::system).nCode == ORVEX_E_SYSTEM;
}
static_assert(CodesMatchTheHeader(), "orvex.h and the table of failure kinds disagree");
static_assert(ORVEX_OPEN_MISSING == static_cast<int>(orvex::OpenCause::missing) &&
                  ORVEX_OPEN_NOT_SERIAL == static_cast<int>(orvex::OpenCause::not_serial) &&
                  ORVEX_OPEN_PERMISSION == static_cast<int>(orvex::OpenCause::permission) &&
                  ORVEX_OPEN_BUSY == static_cast<int>(orvex::OpenCause::busy),
              "orvex.h and orvex::OpenCause disagree");

// The first orvex_error_info (1.0) ended after channel; callers built against it still work.
constexpr size_t ERROR_INFO_1_0_SIZE = offsetof(orvex_error_info, detail);

int Record(const orvex_controller* h, int nCode, const std::string& strMessage, int nChannel = 0, int nDetail = 0,
           int nHolderPid = 0)
{
    try {
        SLastError error{nCode, nChannel, strMessage, nDetail, nHolderPid};
        if (h == nullptr) {
            t_noHandleError = std::move(error);
        } else {
            auto* handle = const_cast<orvex_controller*>(h);
            std::lock_guard guard(handle->errorLock);
            handle->errors[std::this_thread::get_id()] = std::move(error);
        }
    } catch (...) {
        // Without memory for the message the code still tells the caller.
    }
    return nCode;
}

int Fail(const orvex_controller* h, ErrorKind kind, const std::string& strMessage, int nChannel = 0)
{
    return Record(h, ErrorKindInfo(kind).nCode, strMessage, nChannel);
}

// Runs the body and turns whatever it throws into a code; the body returns 0 or a count.
template <typename Body>
int Guarded(const orvex_controller* h, Body&& body) noexcept
{
    try {
        return body();
    } catch (const orvex::Error& error) {
        if (error.kind() == ErrorKind::port_open_failed)
            return Record(h, ORVEX_E_OPEN, error.what(), 0, static_cast<int>(error.open_cause()), error.holder_pid());
        return Fail(h, error.kind(), error.what(), error.channel());
    } catch (const std::bad_alloc&) {
        return Fail(h, ErrorKind::system, "out of memory");
    } catch (const std::exception& error) {
        return Fail(h, ErrorKind::system, error.what());
    } catch (...) {
        return Fail(h, ErrorKind::system, "unknown failure");
    }
}

[[noreturn]] void ThrowArg(const std::string& strMessage) { throw orvex::Error(ErrorKind::invalid_argument, strMessage); }

void RequireSize(const void* p, uint32_t dwSize, size_t nNeeded, const char* pszWhat)
{
    if (p == nullptr)
        ThrowArg(std::string(pszWhat) + " is null");
    if (dwSize < nNeeded)
        ThrowArg(std::string(pszWhat) + ".size must be at least " + std::to_string(nNeeded) + ", got " +
                 std::to_string(dwSize));
}

bool Flag(int32_t nValue, const char* pszWhat)
{
    CheckField(SWireField{pszWhat, 0, 1}, nValue);
    return nValue != 0;
}

orvex::Trigger TriggerOf(const orvex_trigger& t)
{
    return orvex::Trigger{Flag(t.on, "trigger on"), Flag(t.external, "trigger source"), t.frequency_hz,
                          Flag(t.edge, "trigger mode"), Flag(t.low_or_falling, "trigger polarity"), t.delay,
                          Flag(t.delay_ms, "delay unit"), t.duration, Flag(t.duration_ms, "duration unit")};
}

void FillTrigger(const orvex::Trigger& t, orvex_trigger& out)
{
    out.size = sizeof(orvex_trigger);
    out.on = t.on;
    out.external = t.external;
    out.frequency_hz = t.frequency_hz;
    out.edge = t.edge;
    out.low_or_falling = t.low_or_falling;
    out.delay = t.delay;
    out.delay_ms = t.delay_ms;
    out.duration = t.duration;
    out.duration_ms = t.duration_ms;
}

void FillChannel(const orvex::Channel& c, orvex_channel& out)
{
    out.channel = c.number;
    out.known = (c.output_known ? ORVEX_KNOWN_OUTPUT : 0) | (c.current_known ? ORVEX_KNOWN_CURRENT : 0) |
                (c.trigger_known ? ORVEX_KNOWN_TRIGGER : 0) | (c.boost_known ? ORVEX_KNOWN_BOOST : 0);
    out.lamp = static_cast<int32_t>(c.lamp);
    out.output_on = c.output_on;
    out.current_ma = c.current_ma;
    out.max_current_ma = c.max_current_ma;
    out.max_current_auto = c.max_current_auto;
    FillTrigger(c.trigger, out.trigger);
    out.boost_on = c.boost_on;
    out.boost_percent = c.boost_percent;
}

orvex_event EventOf(const orvex::Event& e)
{
    static_assert(ORVEX_FIELD_DEVICE_NUMBER == static_cast<int>(orvex::Field::device_number));
    static_assert(ORVEX_FIELD_KNOWN == static_cast<int>(orvex::Field::known));
    static_assert(ORVEX_FIELD_BOOST_PERCENT == static_cast<int>(orvex::Field::boost_percent));
    const int32_t nKind = e.kind == orvex::Event::Kind::lamp_fault    ? ORVEX_EVENT_LAMP_FAULT
                          : e.kind == orvex::Event::Kind::lamp_normal ? ORVEX_EVENT_LAMP_NORMAL
                                                                      : ORVEX_EVENT_CHANGED;
    return orvex_event{sizeof(orvex_event), nKind, e.channel, static_cast<int32_t>(e.field), e.old_value, e.new_value};
}

// Copies as much of the text as fits, zero-terminated; false when not all of it did.
bool CopyText(const std::string& strText, char* pBuffer, size_t nSize)
{
    if (nSize == 0)
        return false;
    const size_t n = std::min(strText.size(), nSize - 1);
    std::memcpy(pBuffer, strText.data(), n);
    pBuffer[n] = '\0';
    return n == strText.size();
}

} // namespace

#define ORVEX_REQUIRE_HANDLE(h)                                  \
    do {                                                         \
        if ((h) == nullptr)                                      \
            return Fail(nullptr, ErrorKind::invalid_argument, "null handle"); \
    } while (0)

extern "C" {

ORVEX_API const char* ORVEX_CALL orvex_version(void) { return orvex::version(); }

ORVEX_API const char* ORVEX_CALL orvex_error_name(int code)
{
    if (code == ORVEX_OK)
        return "ok";
    const SErrorKindInfo* pInfo = ErrorKindOfCode(code);
    return pInfo ? pInfo->pszName : "unknown";
}

ORVEX_API int ORVEX_CALL orvex_new(orvex_controller** handle)
{
    return Guarded(nullptr, [&] {
        if (handle == nullptr)
            ThrowArg("the place for the handle is null");
        *handle = new orvex_controller();
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_free(orvex_controller* handle)
{
    delete handle;
    return ORVEX_OK;
}

ORVEX_API int ORVEX_CALL orvex_open(orvex_controller* h, const char* port, int32_t device_number, uint32_t timeout_ms)
{
    ORVEX_REQUIRE_HANDLE(h);
    return Guarded(h, [&] {
        if (port == nullptr)
            ThrowArg("port is null");
        h->controller.open(port, device_number, std::chrono::milliseconds(timeout_ms));
        std::lock_guard guard(h->queueLock);
        h->queue.clear();
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_close(orvex_controller* h)
{
    ORVEX_REQUIRE_HANDLE(h);
    h->controller.close();
    return ORVEX_OK;
}

ORVEX_API int ORVEX_CALL orvex_use_device(orvex_controller* h, int32_t device_number)
{
    ORVEX_REQUIRE_HANDLE(h);
    return Guarded(h, [&] {
        h->controller.use_device(device_number);
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_set_timeout(orvex_controller* h, uint32_t timeout_ms)
{
    ORVEX_REQUIRE_HANDLE(h);
    return Guarded(h, [&] {
        h->controller.set_timeout(std::chrono::milliseconds(timeout_ms));
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_read_config(orvex_controller* h, orvex_config* config)
{
    ORVEX_REQUIRE_HANDLE(h);
    return Guarded(h, [&] {
        RequireSize(config, config ? config->size : 0, sizeof(orvex_config), "orvex_config");
        const orvex::Configuration read = h->controller.read_config();
        config->device_number = read.device_number;
        for (int n = 0; n < ORVEX_CHANNELS; ++n)
            FillChannel(read.channels[static_cast<size_t>(n)], config->channels[n]);
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_set_output(orvex_controller* h, int32_t channel, int32_t on)
{
    ORVEX_REQUIRE_HANDLE(h);
    return Guarded(h, [&] {
        CheckField(FIELD_CHANNEL, channel);
        h->controller.set_output(channel, Flag(on, "output"));
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_set_current(orvex_controller* h, int32_t channel, int32_t milliamps)
{
    ORVEX_REQUIRE_HANDLE(h);
    return Guarded(h, [&] {
        h->controller.set_current(channel, milliamps);
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_set_max_current(orvex_controller* h, int32_t channel, int32_t milliamps)
{
    ORVEX_REQUIRE_HANDLE(h);
    return Guarded(h, [&] {
        h->controller.set_max_current(channel, milliamps);
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_auto_max_current(orvex_controller* h, int32_t channel, int32_t* measured_ma)
{
    ORVEX_REQUIRE_HANDLE(h);
    return Guarded(h, [&] {
        if (measured_ma == nullptr)
            ThrowArg("measured_ma is null");
        *measured_ma = h->controller.auto_max_current(channel);
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_set_trigger(orvex_controller* h, int32_t channel, const orvex_trigger* trigger)
{
    ORVEX_REQUIRE_HANDLE(h);
    return Guarded(h, [&] {
        RequireSize(trigger, trigger ? trigger->size : 0, sizeof(orvex_trigger), "orvex_trigger");
        h->controller.set_trigger(channel, TriggerOf(*trigger));
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_update_trigger(orvex_controller* h, int32_t channel, const orvex_trigger* trigger,
                                              uint32_t fields, orvex_trigger* sent)
{
    ORVEX_REQUIRE_HANDLE(h);
    return Guarded(h, [&] {
        constexpr uint32_t ALL = 0x1FF;
        if ((fields & ~ALL) != 0)
            ThrowArg("fields holds bits that name no trigger member");
        if (fields != 0)
            RequireSize(trigger, trigger ? trigger->size : 0, sizeof(orvex_trigger), "orvex_trigger");
        if (sent != nullptr)
            RequireSize(sent, sent->size, sizeof(orvex_trigger), "sent");
        orvex::TriggerChange change;
        if (fields & ORVEX_TRIGGER_ON) change.on = Flag(trigger->on, "trigger on");
        if (fields & ORVEX_TRIGGER_EXTERNAL) change.external = Flag(trigger->external, "trigger source");
        if (fields & ORVEX_TRIGGER_FREQUENCY) change.frequency_hz = trigger->frequency_hz;
        if (fields & ORVEX_TRIGGER_EDGE) change.edge = Flag(trigger->edge, "trigger mode");
        if (fields & ORVEX_TRIGGER_LOW_OR_FALLING) change.low_or_falling = Flag(trigger->low_or_falling, "trigger polarity");
        if (fields & ORVEX_TRIGGER_DELAY) change.delay = trigger->delay;
        if (fields & ORVEX_TRIGGER_DELAY_MS) change.delay_ms = Flag(trigger->delay_ms, "delay unit");
        if (fields & ORVEX_TRIGGER_DURATION) change.duration = trigger->duration;
        if (fields & ORVEX_TRIGGER_DURATION_MS) change.duration_ms = Flag(trigger->duration_ms, "duration unit");
        const orvex::Trigger result = h->controller.update_trigger(channel, change);
        if (sent != nullptr)
            FillTrigger(result, *sent);
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_boost_on(orvex_controller* h, int32_t channel, int32_t percent)
{
    ORVEX_REQUIRE_HANDLE(h);
    return Guarded(h, [&] {
        h->controller.boost_on(channel, percent);
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_boost_off(orvex_controller* h, int32_t channel)
{
    ORVEX_REQUIRE_HANDLE(h);
    return Guarded(h, [&] {
        h->controller.boost_off(channel);
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_set_device_number(orvex_controller* h, int32_t new_number)
{
    ORVEX_REQUIRE_HANDLE(h);
    return Guarded(h, [&] {
        h->controller.set_device_number(new_number);
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_scan(orvex_controller* h, int32_t* numbers, size_t capacity)
{
    ORVEX_REQUIRE_HANDLE(h);
    return Guarded(h, [&] {
        if (numbers == nullptr || capacity < ORVEX_CHANNELS)
            throw orvex::Error(ErrorKind::buffer_too_small, "scan needs room for 16 numbers, got " + std::to_string(numbers ? capacity : 0));
        const std::vector<int> found = h->controller.scan();
        for (size_t i = 0; i < found.size(); ++i)
            numbers[i] = found[i];
        return static_cast<int>(found.size());
    });
}

ORVEX_API int ORVEX_CALL orvex_dump_json(orvex_controller* h, char* buffer, size_t size, size_t* needed)
{
    ORVEX_REQUIRE_HANDLE(h);
    return Guarded(h, [&] {
        if (buffer == nullptr && size != 0)
            ThrowArg("buffer is null");
        const std::string strJson = h->controller.dump();
        if (needed != nullptr)
            *needed = strJson.size() + 1;
        if (!CopyText(strJson, buffer, size))
            throw orvex::Error(ErrorKind::buffer_too_small, "the dump needs " + std::to_string(strJson.size() + 1) +
                                                                " bytes, the buffer has " + std::to_string(size));
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_apply_json(orvex_controller* h, const char* json)
{
    ORVEX_REQUIRE_HANDLE(h);
    return Guarded(h, [&] {
        if (json == nullptr)
            ThrowArg("json is null");
        return h->controller.apply(json);
    });
}

ORVEX_API int ORVEX_CALL orvex_watch_poll(orvex_controller* h, orvex_event* events, size_t capacity)
{
    ORVEX_REQUIRE_HANDLE(h);
    return Guarded(h, [&] {
        if (events == nullptr || capacity == 0)
            throw orvex::Error(ErrorKind::buffer_too_small, "no room for events");
        for (size_t i = 0; i < capacity; ++i)
            RequireSize(&events[i], events[i].size, sizeof(orvex_event), "orvex_event");
        std::lock_guard guard(h->queueLock);
        if (h->queue.empty())
            for (const orvex::Event& e : h->controller.poll_changes())
                h->queue.push_back(EventOf(e));
        size_t n = 0;
        for (; n < capacity && !h->queue.empty(); ++n) {
            events[n] = h->queue.front();
            h->queue.pop_front();
        }
        return static_cast<int>(n);
    });
}

ORVEX_API int ORVEX_CALL orvex_watch(orvex_controller* h, uint32_t interval_ms, orvex_watch_fn fn, void* user)
{
    ORVEX_REQUIRE_HANDLE(h);
    return Guarded(h, [&] {
        if (fn == nullptr)
            ThrowArg("the watch callback is null");
        h->controller.watch(std::chrono::milliseconds(interval_ms), [&](const orvex::Event& e) {
            const orvex_event event = EventOf(e);
            return fn(&event, user) == 0;
        });
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_watch_stop(orvex_controller* h)
{
    ORVEX_REQUIRE_HANDLE(h);
    h->controller.stop_watch();
    return ORVEX_OK;
}

ORVEX_API int ORVEX_CALL orvex_list_ports(orvex_port_info* ports, size_t capacity)
{
    return Guarded(nullptr, [&] {
        if (ports == nullptr && capacity != 0)
            ThrowArg("ports is null");
        for (size_t i = 0; i < capacity; ++i)
            RequireSize(&ports[i], ports[i].size, sizeof(orvex_port_info), "orvex_port_info");
        const std::vector<orvex::PortInfo> found = orvex::list_ports();
        for (size_t i = 0; i < found.size() && i < capacity; ++i) {
            CopyText(found[i].name, ports[i].name, sizeof ports[i].name);
            CopyText(found[i].description, ports[i].description, sizeof ports[i].description);
        }
        return static_cast<int>(found.size());
    });
}

ORVEX_API int ORVEX_CALL orvex_last_error(const orvex_controller* h, char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return ORVEX_E_BUFFER;
    try {
        std::string strMessage;
        if (h == nullptr) {
            strMessage = t_noHandleError.strMessage;
        } else {
            auto* handle = const_cast<orvex_controller*>(h);
            std::lock_guard guard(handle->errorLock);
            const auto it = handle->errors.find(std::this_thread::get_id());
            if (it != handle->errors.end())
                strMessage = it->second.strMessage;
        }
        return CopyText(strMessage, buffer, size) ? ORVEX_OK : ORVEX_E_BUFFER;
    } catch (...) {
        buffer[0] = '\0';
        return ORVEX_E_SYSTEM;
    }
}

ORVEX_API int ORVEX_CALL orvex_last_error_info(const orvex_controller* h, orvex_error_info* info)
{
    if (info == nullptr || info->size < ERROR_INFO_1_0_SIZE)
        return ORVEX_E_ARG;
    int nCode = 0, nChannel = 0, nDetail = 0, nHolderPid = 0;
    const auto take = [&](const SLastError& error) {
        nCode = error.nCode;
        nChannel = error.nChannel;
        nDetail = error.nDetail;
        nHolderPid = error.nHolderPid;
    };
    if (h == nullptr) {
        take(t_noHandleError);
    } else {
        auto* handle = const_cast<orvex_controller*>(h);
        std::lock_guard guard(handle->errorLock);
        const auto it = handle->errors.find(std::this_thread::get_id());
        if (it != handle->errors.end())
            take(it->second);
    }
    info->code = nCode;
    info->channel = nChannel;
    if (info->size >= offsetof(orvex_error_info, detail) + sizeof info->detail)
        info->detail = nDetail;
    if (info->size >= offsetof(orvex_error_info, holder_pid) + sizeof info->holder_pid)
        info->holder_pid = nHolderPid;
    return ORVEX_OK;
}

} // extern "C"
