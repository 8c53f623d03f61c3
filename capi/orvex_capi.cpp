// The C interface over orvex::Controller. No exception and no C++ type crosses it: every entry
// point catches everything, stores the message for this thread and handle, and returns the
// kind's ORVEX_E_* code from the one table of failure kinds.
#include "orvex.h"

#include "capi/handle_registry.h"
#include "capi/sized_struct.h"
#include "client/channel_convert.h"
#include "client/error_table.h"
#include "client/field_checks.h"
#include "orvex/controller.hpp"
#include "protocol/hex_text.h"

#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>

namespace {

using orvex::ErrorKind;

struct SLastError {
    int nCode = 0;
    int nChannel = 0;
    std::string strMessage;
    // A failed apply: what it had done.
    uint32_t dwAppliedChannels = 0;
    int nFailedStep = 0;
    int nFailedChannel = 0;
    // A port that did not open: why, and who holds it.
    int nDetail = 0;  // ORVEX_OPEN_*
    int nHolderPid = 0;
};

// The step names of orvex::ApplyError::failed_step() ("channel 3 output"), as ORVEX_STEP_*.
struct SStepName {
    const char* pszName;
    int nStep;
};
constexpr SStepName STEP_NAMES[] = {
    {"maximum current", ORVEX_STEP_MAX_CURRENT}, {"current", ORVEX_STEP_CURRENT}, {"output", ORVEX_STEP_OUTPUT},
    {"trigger", ORVEX_STEP_TRIGGER},             {"boost", ORVEX_STEP_BOOST},
};

// What a 1.0 caller's structs hold: the library accepts them from this size up.
constexpr size_t TRIGGER_SIZE_1_0 = sizeof(orvex_trigger);
constexpr size_t CHANNEL_SIZE_1_0 = offsetof(orvex_channel, channel_fault);
constexpr size_t CONFIG_SIZE_1_0 = sizeof(orvex_config);
constexpr size_t EVENT_SIZE_1_0 = sizeof(orvex_event);
constexpr size_t ERROR_INFO_SIZE_1_0 = offsetof(orvex_error_info, applied_channels);
static_assert(TRIGGER_SIZE_1_0 == 40 && CHANNEL_SIZE_1_0 == 76 && CONFIG_SIZE_1_0 == 8 && EVENT_SIZE_1_0 == 24 &&
                  ERROR_INFO_SIZE_1_0 == 12,
              "the 1.0 layout is frozen: members go after it");

// A watch taken one event at a time (orvex_watcher_*).
struct SWatcher {
    // Made by a function that returns the watch (Watch does not move).
    template <typename Make>
    explicit SWatcher(Make make) : watch(make())
    {
    }

    std::mutex nextLock;  // one orvex_watcher_next at a time, so that its events come in order
    orvex::Watch watch;
};

// The state behind a handle. What a watch or a poll has seen is the controller's own.
struct SHandle {
    SHandle() = default;
    // Made by a function that returns the controller (Controller does not move).
    template <typename Make>
    explicit SHandle(Make make) : controller(make())
    {
    }

    orvex::Controller controller;
    // After the controller, so that they end before it.
    CHandleRegistry<SWatcher> watchers;
};

CHandleRegistry<SHandle>& Handles()
{
    // Never destroyed: threads may still call in while the process exits.
    static auto* pRegistry = new CHandleRegistry<SHandle>();
    return *pRegistry;
}

uintptr_t TokenOf(const orvex_controller* h) { return reinterpret_cast<uintptr_t>(h); }

// The last failure per handle token, of this thread only: it goes with the thread, so a later
// thread that gets the same id starts with none.
thread_local std::unordered_map<uintptr_t, SLastError> t_errors;
constexpr size_t ERRORS_KEPT = 8;  // beyond this, the entries of freed handles are dropped

} // namespace

namespace {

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

int Record(uintptr_t nToken, int nCode, const std::string& strMessage, int nChannel = 0)
{
    try {
        if (t_errors.size() >= ERRORS_KEPT) {
            for (auto it = t_errors.begin(); it != t_errors.end();)
                it = it->first != 0 && !Handles().IsLive(it->first) ? t_errors.erase(it) : std::next(it);
        }
        t_errors[nToken] = SLastError{nCode, nChannel, strMessage};
    } catch (...) {
        // Without memory for the message the code still tells the caller.
    }
    return nCode;
}

int Fail(uintptr_t nToken, ErrorKind kind, const std::string& strMessage, int nChannel = 0)
{
    return Record(nToken, ErrorKindInfo(kind).nCode, strMessage, nChannel);
}

int FailOpen(uintptr_t nToken, const orvex::Error& error)
{
    const int nCode = Fail(nToken, error.kind(), error.what());
    try {
        SLastError& last = t_errors[nToken];
        last.nDetail = static_cast<int>(error.open_cause());
        last.nHolderPid = error.holder_pid();
    } catch (...) {
    }
    return nCode;
}

int FailApply(uintptr_t nToken, const orvex::ApplyError& error)
{
    const int nCode = Fail(nToken, error.kind(), error.what(), error.channel());
    try {
        SLastError& last = t_errors[nToken];
        for (int n : error.applied_channels())
            last.dwAppliedChannels |= 1u << (n - 1);
        // "channel N step"
        const std::string strStep = error.failed_step();
        const size_t nSpace = strStep.find(' ', std::strlen("channel "));
        if (strStep.rfind("channel ", 0) == 0 && nSpace != std::string::npos) {
            last.nFailedChannel = std::atoi(strStep.c_str() + std::strlen("channel "));
            for (const SStepName& step : STEP_NAMES)
                if (strStep.compare(nSpace + 1, std::string::npos, step.pszName) == 0)
                    last.nFailedStep = step.nStep;
        }
    } catch (...) {
    }
    return nCode;
}

// Runs the body and turns whatever it throws into a code; the body returns 0 or a count.
template <typename Body>
int Guarded(uintptr_t nToken, Body&& body) noexcept
{
    try {
        return body();
    } catch (const orvex::ApplyError& error) {
        return FailApply(nToken, error);
    } catch (const orvex::Error& error) {
        if (error.kind() == ErrorKind::port_open_failed)
            return FailOpen(nToken, error);
        return Fail(nToken, error.kind(), error.what(), error.channel());
    } catch (const std::bad_alloc&) {
        return Fail(nToken, ErrorKind::system, "out of memory");
    } catch (const std::exception& error) {
        return Fail(nToken, ErrorKind::system, error.what());
    } catch (...) {
        return Fail(nToken, ErrorKind::system, "unknown failure");
    }
}

// Runs the body with the handle's state held for the length of the call. A null, freed or
// made-up handle is an argument error recorded without a handle.
template <typename Body>
int OnHandle(const orvex_controller* h, Body&& body) noexcept
{
    const uintptr_t nToken = TokenOf(h);
    std::shared_ptr<SHandle> pHandle;
    try {
        pHandle = Handles().Find(nToken);
    } catch (...) {
        return Fail(nToken, ErrorKind::system, "out of memory");
    }
    if (!pHandle)
        return Fail(nToken, ErrorKind::invalid_argument, h == nullptr ? "null handle" : "not a handle (freed already?)");
    return Guarded(nToken, [&] { return body(*pHandle); });
}

// An entry point that is one call of the controller: 0 once it returns.
template <typename Call>
int OnController(const orvex_controller* h, Call&& call) noexcept
{
    return OnHandle(h, [&](SHandle& handle) {
        call(handle.controller);
        return ORVEX_OK;
    });
}

[[noreturn]] void ThrowArg(const std::string& strMessage) { throw orvex::Error(ErrorKind::invalid_argument, strMessage); }

// Runs the body with the handle's watcher w, held for the length of the call.
template <typename Body>
int OnWatcher(const orvex_controller* h, const orvex_watcher* w, Body&& body) noexcept
{
    return OnHandle(h, [&](SHandle& handle) {
        const std::shared_ptr<SWatcher> pWatcher = handle.watchers.Find(reinterpret_cast<uintptr_t>(w));
        if (!pWatcher)
            ThrowArg(w == nullptr ? "null watcher" : "not a watcher of this handle (freed already?)");
        return body(*pWatcher);
    });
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

// Each member of orvex_channel after `channel`, with the field whose value it holds.
struct SChannelMember {
    orvex::Field field;
    int32_t orvex_channel::*pMember;
};
constexpr SChannelMember CHANNEL_MEMBERS[] = {
    {orvex::Field::known, &orvex_channel::known},
    {orvex::Field::lamp, &orvex_channel::lamp},
    {orvex::Field::output, &orvex_channel::output_on},
    {orvex::Field::current, &orvex_channel::current_ma},
    {orvex::Field::max_current, &orvex_channel::max_current_ma},
    {orvex::Field::max_current_auto, &orvex_channel::max_current_auto},
    {orvex::Field::trigger, &orvex_channel::trigger_on},
    {orvex::Field::source, &orvex_channel::trigger_external},
    {orvex::Field::frequency, &orvex_channel::trigger_frequency_hz},
    {orvex::Field::mode, &orvex_channel::trigger_edge},
    {orvex::Field::polarity, &orvex_channel::trigger_low_or_falling},
    {orvex::Field::delay, &orvex_channel::trigger_delay},
    {orvex::Field::delay_unit, &orvex_channel::trigger_delay_ms},
    {orvex::Field::duration, &orvex_channel::trigger_duration},
    {orvex::Field::duration_unit, &orvex_channel::trigger_duration_ms},
    {orvex::Field::boost, &orvex_channel::boost_on},
    {orvex::Field::boost_percent, &orvex_channel::boost_percent},
    {orvex::Field::channel_fault, &orvex_channel::channel_fault},
};
static_assert(std::size(CHANNEL_MEMBERS) == (sizeof(orvex_channel) - offsetof(orvex_channel, known)) / sizeof(int32_t),
              "a member added to orvex_channel needs its row");
static_assert(ORVEX_KNOWN_OUTPUT == 1 && ORVEX_KNOWN_CURRENT == 2 && ORVEX_KNOWN_TRIGGER == 4 && ORVEX_KNOWN_BOOST == 8,
              "orvex.h and the client's known bits disagree");

orvex_channel ChannelStruct(const orvex::Channel& c)
{
    orvex_channel out{};
    out.channel = c.number;
    for (const SChannelMember& member : CHANNEL_MEMBERS)
        out.*member.pMember = FieldValue(c, member.field);
    return out;
}

// Each member of orvex_trigger with the member of orvex_channel that holds the same entry.
struct STriggerMember {
    int32_t orvex_trigger::*pTrigger;
    int32_t orvex_channel::*pChannel;
};
constexpr STriggerMember TRIGGER_MEMBERS[] = {
    {&orvex_trigger::on, &orvex_channel::trigger_on},
    {&orvex_trigger::external, &orvex_channel::trigger_external},
    {&orvex_trigger::frequency_hz, &orvex_channel::trigger_frequency_hz},
    {&orvex_trigger::edge, &orvex_channel::trigger_edge},
    {&orvex_trigger::low_or_falling, &orvex_channel::trigger_low_or_falling},
    {&orvex_trigger::delay, &orvex_channel::trigger_delay},
    {&orvex_trigger::delay_ms, &orvex_channel::trigger_delay_ms},
    {&orvex_trigger::duration, &orvex_channel::trigger_duration},
    {&orvex_trigger::duration_ms, &orvex_channel::trigger_duration_ms},
};
static_assert(std::size(TRIGGER_MEMBERS) == (sizeof(orvex_trigger) - offsetof(orvex_trigger, on)) / sizeof(int32_t),
              "a member added to orvex_trigger needs its row");

orvex_trigger ChannelTrigger(const orvex_channel& c)
{
    orvex_trigger out{};
    for (const STriggerMember& member : TRIGGER_MEMBERS)
        out.*member.pTrigger = c.*member.pChannel;
    return out;
}

orvex_trigger TriggerStruct(const orvex::Trigger& t)
{
    orvex::Channel c;
    c.trigger = t;
    return ChannelTrigger(ChannelStruct(c));
}

orvex_event EventOf(const orvex::Event& e)
{
    static_assert(ORVEX_FIELD_DEVICE_NUMBER == static_cast<int>(orvex::Field::device_number));
    static_assert(ORVEX_FIELD_KNOWN == static_cast<int>(orvex::Field::known));
    static_assert(ORVEX_FIELD_BOOST_PERCENT == static_cast<int>(orvex::Field::boost_percent));
    static_assert(ORVEX_FIELD_CHANNEL_FAULT == static_cast<int>(orvex::Field::channel_fault));
    using Kind = orvex::Event::Kind;
    const int32_t nKind = e.kind == Kind::lamp_fault              ? ORVEX_EVENT_LAMP_FAULT
                          : e.kind == Kind::lamp_normal           ? ORVEX_EVENT_LAMP_NORMAL
                          : e.kind == Kind::channel_fault         ? ORVEX_EVENT_CHANNEL_FAULT
                          : e.kind == Kind::channel_fault_cleared ? ORVEX_EVENT_CHANNEL_FAULT_CLEARED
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

// The whole text or ORVEX_E_BUFFER with nothing written; never a cut text.
void CopyWhole(const std::string& strText, char* pBuffer, size_t nSize, size_t* pNeeded, const char* pszWhat)
{
    if (pBuffer == nullptr && nSize != 0)
        ThrowArg("buffer is null");
    if (pNeeded != nullptr)
        *pNeeded = strText.size() + 1;
    if (nSize < strText.size() + 1)
        throw orvex::Error(ErrorKind::buffer_too_small, std::string(pszWhat) + " needs " +
                                                            std::to_string(strText.size() + 1) + " bytes, the buffer has " +
                                                            std::to_string(nSize));
    CopyText(strText, pBuffer, nSize);
}

// The trace callback of a handle as the C++ trace.
orvex::Controller::Trace TraceOf(orvex_trace_fn fn, void* pUser)
{
    if (fn == nullptr)
        return nullptr;
    return [fn, pUser](const char* pszDirection, const std::vector<uint8_t>& bytes) {
        fn(pszDirection, bytes.data(), bytes.size(), pUser);
    };
}

} // namespace

struct orvex_port_list {
    std::vector<orvex::PortInfo> ports;
};

namespace {

// A text of port `index` of the list, whole (see CopyWhole).
int CopyPortText(const orvex_port_list* list, size_t index, std::string orvex::PortInfo::*pText, char* buffer,
                 size_t size, size_t* needed, const char* pszWhat) noexcept
{
    return Guarded(0, [&] {
        if (list == nullptr || index >= list->ports.size())
            ThrowArg("no port " + std::to_string(index) + " in the list");
        CopyWhole(list->ports[index].*pText, buffer, size, needed, pszWhat);
        return ORVEX_OK;
    });
}

} // namespace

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
    return Guarded(0, [&] {
        if (handle == nullptr)
            ThrowArg("the place for the handle is null");
        const uintptr_t nToken = Handles().Add(std::make_shared<SHandle>());
        if (nToken == 0)
            throw orvex::Error(ErrorKind::system, "too many handles");
        *handle = reinterpret_cast<orvex_controller*>(nToken);
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_free(orvex_controller* h)
{
    if (h == nullptr)
        return ORVEX_OK;
    std::shared_ptr<SHandle> pHandle;
    try {
        pHandle = Handles().Remove(TokenOf(h));
        t_errors.erase(TokenOf(h));
    } catch (...) {
    }
    if (!pHandle)
        return Fail(TokenOf(h), ErrorKind::invalid_argument, "not a handle (freed already?)");
    // A watch on another thread ends at once; its call (or any other) then releases the state,
    // and the last one to do so closes the port.
    pHandle->controller.stop_watch();
    return ORVEX_OK;
}

ORVEX_API int ORVEX_CALL orvex_open(orvex_controller* h, const char* port, int32_t device_number, uint32_t timeout_ms)
{
    return OnHandle(h, [&](SHandle& handle) {
        if (port == nullptr)
            ThrowArg("port is null");
        handle.controller.open(port, device_number, std::chrono::milliseconds(timeout_ms));
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_close(orvex_controller* h)
{
    return OnController(h, [&](orvex::Controller& c) { c.close(); });
}

ORVEX_API int ORVEX_CALL orvex_use_device(orvex_controller* h, int32_t device_number)
{
    return OnController(h, [&](orvex::Controller& c) { c.use_device(device_number); });
}

ORVEX_API int ORVEX_CALL orvex_set_timeout(orvex_controller* h, uint32_t timeout_ms)
{
    return OnController(h, [&](orvex::Controller& c) { c.set_timeout(std::chrono::milliseconds(timeout_ms)); });
}

ORVEX_API int ORVEX_CALL orvex_set_settle_time(orvex_controller* h, uint32_t settle_ms)
{
    return OnController(h, [&](orvex::Controller& c) { c.set_settle_time(std::chrono::milliseconds(settle_ms)); });
}

ORVEX_API int ORVEX_CALL orvex_set_echo(orvex_controller* h, int32_t echo)
{
    return OnController(h, [&](orvex::Controller& c) {
        switch (echo) {
        case ORVEX_ECHO_AUTO:
            c.set_echo(orvex::Echo::automatic);
            return;
        case ORVEX_ECHO_ON:
            c.set_echo(orvex::Echo::on);
            return;
        case ORVEX_ECHO_OFF:
            c.set_echo(orvex::Echo::off);
            return;
        }
        throw orvex::Error(orvex::ErrorKind::invalid_argument,
                           "echo must be ORVEX_ECHO_AUTO, ORVEX_ECHO_ON or ORVEX_ECHO_OFF, got " + std::to_string(echo));
    });
}

ORVEX_API int ORVEX_CALL orvex_for_device(orvex_controller* h, int32_t device_number, orvex_controller** other)
{
    return OnHandle(h, [&](SHandle& handle) {
        if (other == nullptr)
            ThrowArg("the place for the handle is null");
        auto pOther = std::make_shared<SHandle>([&] { return handle.controller.for_device(device_number); });
        const uintptr_t nToken = Handles().Add(std::move(pOther));
        if (nToken == 0)
            throw orvex::Error(ErrorKind::system, "too many handles");
        *other = reinterpret_cast<orvex_controller*>(nToken);
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_set_trace(orvex_controller* h, orvex_trace_fn fn, void* user)
{
    return OnController(h, [&](orvex::Controller& c) { c.set_trace(TraceOf(fn, user)); });
}

ORVEX_API int ORVEX_CALL orvex_read_config(orvex_controller* h, orvex_config* config, orvex_channel* channels,
                                           size_t count)
{
    return OnHandle(h, [&](SHandle& handle) {
        if (config != nullptr)
            RequireCallerSize(config, CONFIG_SIZE_1_0, "orvex_config");
        const uint32_t dwStride = RequireCallerSize(channels, CHANNEL_SIZE_1_0, "orvex_channel");
        if (count < ORVEX_CHANNELS)
            throw orvex::Error(ErrorKind::buffer_too_small, "a read needs room for 16 channels, got " + std::to_string(count));
        const orvex::Configuration read = handle.controller.read_config();
        if (config != nullptr) {
            orvex_config out{};
            out.device_number = read.device_number;
            WriteSized(out, config, CallerSize(config));
        }
        for (size_t n = 0; n < ORVEX_CHANNELS; ++n)
            WriteSized(ChannelStruct(read.channels[n]), Element(channels, dwStride, n), dwStride);
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_channel_trigger(const orvex_channel* channel, orvex_trigger* trigger)
{
    return Guarded(0, [&] {
        const orvex_channel c = ReadSized<orvex_channel>(channel, CHANNEL_SIZE_1_0, "orvex_channel");
        const uint32_t dwSize = RequireCallerSize(trigger, TRIGGER_SIZE_1_0, "orvex_trigger");
        WriteSized(ChannelTrigger(c), trigger, dwSize);
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_set_output(orvex_controller* h, int32_t channel, int32_t on)
{
    return OnHandle(h, [&](SHandle& handle) {
        CheckField(FIELD_CHANNEL, channel);
        handle.controller.set_output(channel, Flag(on, "output"));
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_set_current(orvex_controller* h, int32_t channel, int32_t milliamps)
{
    return OnController(h, [&](orvex::Controller& c) { c.set_current(channel, milliamps); });
}

ORVEX_API int ORVEX_CALL orvex_set_max_current(orvex_controller* h, int32_t channel, int32_t milliamps)
{
    return OnController(h, [&](orvex::Controller& c) { c.set_max_current(channel, milliamps); });
}

ORVEX_API int ORVEX_CALL orvex_auto_max_current(orvex_controller* h, int32_t channel, int32_t* measured_ma)
{
    return OnHandle(h, [&](SHandle& handle) {
        if (measured_ma == nullptr)
            ThrowArg("measured_ma is null");
        *measured_ma = handle.controller.auto_max_current(channel);
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_set_trigger(orvex_controller* h, int32_t channel, const orvex_trigger* trigger)
{
    return OnHandle(h, [&](SHandle& handle) {
        const orvex_trigger t = ReadSized<orvex_trigger>(trigger, TRIGGER_SIZE_1_0, "orvex_trigger");
        handle.controller.set_trigger(channel, TriggerOf(t));
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_update_trigger(orvex_controller* h, int32_t channel, const orvex_trigger* trigger,
                                              uint32_t fields, orvex_trigger* sent)
{
    return OnHandle(h, [&](SHandle& handle) {
        constexpr uint32_t ALL = 0x1FF;
        if ((fields & ~ALL) != 0)
            ThrowArg("fields holds bits that name no trigger member");
        orvex_trigger t{};
        if (fields != 0)
            t = ReadSized<orvex_trigger>(trigger, TRIGGER_SIZE_1_0, "orvex_trigger");
        const uint32_t dwSentSize = sent != nullptr ? RequireCallerSize(sent, TRIGGER_SIZE_1_0, "sent") : 0;
        orvex::TriggerChange change;
        if (fields & ORVEX_TRIGGER_ON) change.on = Flag(t.on, "trigger on");
        if (fields & ORVEX_TRIGGER_EXTERNAL) change.external = Flag(t.external, "trigger source");
        if (fields & ORVEX_TRIGGER_FREQUENCY) change.frequency_hz = t.frequency_hz;
        if (fields & ORVEX_TRIGGER_EDGE) change.edge = Flag(t.edge, "trigger mode");
        if (fields & ORVEX_TRIGGER_LOW_OR_FALLING) change.low_or_falling = Flag(t.low_or_falling, "trigger polarity");
        if (fields & ORVEX_TRIGGER_DELAY) change.delay = t.delay;
        if (fields & ORVEX_TRIGGER_DELAY_MS) change.delay_ms = Flag(t.delay_ms, "delay unit");
        if (fields & ORVEX_TRIGGER_DURATION) change.duration = t.duration;
        if (fields & ORVEX_TRIGGER_DURATION_MS) change.duration_ms = Flag(t.duration_ms, "duration unit");
        const orvex::Trigger result = handle.controller.update_trigger(channel, change);
        if (sent != nullptr)
            WriteSized(TriggerStruct(result), sent, dwSentSize);
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_boost_on(orvex_controller* h, int32_t channel, int32_t percent)
{
    return OnController(h, [&](orvex::Controller& c) { c.boost_on(channel, percent); });
}

ORVEX_API int ORVEX_CALL orvex_boost_off(orvex_controller* h, int32_t channel)
{
    return OnController(h, [&](orvex::Controller& c) { c.boost_off(channel); });
}

ORVEX_API int ORVEX_CALL orvex_set_device_number(orvex_controller* h, int32_t new_number)
{
    return OnController(h, [&](orvex::Controller& c) { c.set_device_number(new_number); });
}

ORVEX_API int ORVEX_CALL orvex_scan(orvex_controller* h, int32_t* numbers, size_t capacity)
{
    return OnHandle(h, [&](SHandle& handle) {
        if (numbers == nullptr || capacity < ORVEX_CHANNELS)
            throw orvex::Error(ErrorKind::buffer_too_small, "scan needs room for 16 numbers, got " + std::to_string(numbers ? capacity : 0));
        const std::vector<int> found = handle.controller.scan();
        for (size_t i = 0; i < found.size(); ++i)
            numbers[i] = found[i];
        return static_cast<int>(found.size());
    });
}

ORVEX_API int ORVEX_CALL orvex_dump_json(orvex_controller* h, char* buffer, size_t size, size_t* needed)
{
    return OnHandle(h, [&](SHandle& handle) {
        if (buffer == nullptr && size != 0)
            ThrowArg("buffer is null");
        CopyWhole(handle.controller.dump(), buffer, size, needed, "the dump");
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_apply_json(orvex_controller* h, const char* json)
{
    return OnHandle(h, [&](SHandle& handle) {
        if (json == nullptr)
            ThrowArg("json is null");
        return handle.controller.apply(json);
    });
}

ORVEX_API int ORVEX_CALL orvex_apply_json_dry_run(orvex_controller* h, const char* json, char* buffer, size_t size,
                                                  size_t* needed)
{
    return OnHandle(h, [&](SHandle& handle) {
        if (json == nullptr)
            ThrowArg("json is null");
        const std::vector<orvex::PlannedCommand> plan = handle.controller.apply_dry_run(json);
        std::string strText;
        for (const orvex::PlannedCommand& command : plan)
            strText += command.step + ": " + HexText(command.frame) + "\n";
        CopyWhole(strText, buffer, size, needed, "the plan");
        return static_cast<int>(plan.size());
    });
}

ORVEX_API int ORVEX_CALL orvex_watch_poll(orvex_controller* h, orvex_event* events, size_t capacity)
{
    return OnHandle(h, [&](SHandle& handle) {
        if (events == nullptr || capacity == 0)
            throw orvex::Error(ErrorKind::buffer_too_small, "no room for events");
        const uint32_t dwStride = RequireCallerSize(events, EVENT_SIZE_1_0, "orvex_event");
        // The controller keeps what does not fit for the next call.
        const std::vector<orvex::Event> taken = handle.controller.poll_changes(capacity);
        for (size_t n = 0; n < taken.size(); ++n)
            WriteSized(EventOf(taken[n]), Element(events, dwStride, n), dwStride);
        return static_cast<int>(taken.size());
    });
}

ORVEX_API int ORVEX_CALL orvex_watch(orvex_controller* h, uint32_t interval_ms, orvex_watch_fn fn, void* user)
{
    return OnHandle(h, [&](SHandle& handle) {
        if (fn == nullptr)
            ThrowArg("the watch callback is null");
        handle.controller.watch(std::chrono::milliseconds(interval_ms), [&](const orvex::Event& e) {
            const orvex_event event = EventOf(e);
            return fn(&event, user) == 0;
        });
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_watch_stop(orvex_controller* h)
{
    return OnController(h, [&](orvex::Controller& c) { c.stop_watch(); });
}

ORVEX_API int ORVEX_CALL orvex_watcher_new(orvex_controller* h, uint32_t interval_ms, orvex_watcher** watcher)
{
    return OnHandle(h, [&](SHandle& handle) {
        if (watcher == nullptr)
            ThrowArg("the place for the watcher is null");
        auto pWatcher = std::make_shared<SWatcher>([&] { return handle.controller.watch(std::chrono::milliseconds(interval_ms)); });
        const uintptr_t nToken = handle.watchers.Add(std::move(pWatcher));
        if (nToken == 0)
            throw orvex::Error(ErrorKind::system, "too many watchers");
        *watcher = reinterpret_cast<orvex_watcher*>(nToken);
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_watcher_next(orvex_controller* h, orvex_watcher* watcher, orvex_event* event)
{
    return OnWatcher(h, watcher, [&](SWatcher& w) {
        const uint32_t dwSize = RequireCallerSize(event, EVENT_SIZE_1_0, "orvex_event");
        std::lock_guard guard(w.nextLock);
        const std::optional<orvex::Event> next = w.watch.next();
        if (!next)
            return 0;
        WriteSized(EventOf(*next), event, dwSize);
        return 1;
    });
}

ORVEX_API int ORVEX_CALL orvex_watcher_stop(orvex_controller* h, orvex_watcher* watcher)
{
    return OnWatcher(h, watcher, [&](SWatcher& w) {
        w.watch.stop();
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_watcher_free(orvex_controller* h, orvex_watcher* watcher)
{
    return OnHandle(h, [&](SHandle& handle) {
        if (watcher == nullptr)
            return ORVEX_OK;
        const std::shared_ptr<SWatcher> pWatcher = handle.watchers.Remove(reinterpret_cast<uintptr_t>(watcher));
        if (!pWatcher)
            ThrowArg("not a watcher of this handle (freed already?)");
        // A call waiting in it returns at once; the last one to let go frees it.
        pWatcher->watch.stop();
        return ORVEX_OK;
    });
}

ORVEX_API int ORVEX_CALL orvex_list_ports(orvex_port_list** list)
{
    return Guarded(0, [&] {
        if (list == nullptr)
            ThrowArg("the place for the list is null");
        auto pList = std::make_unique<orvex_port_list>();
        pList->ports = orvex::list_ports();
        const int nCount = static_cast<int>(pList->ports.size());
        *list = pList.release();
        return nCount;
    });
}

ORVEX_API int ORVEX_CALL orvex_port_name(const orvex_port_list* list, size_t index, char* buffer, size_t size,
                                         size_t* needed)
{
    return CopyPortText(list, index, &orvex::PortInfo::name, buffer, size, needed, "the port name");
}

ORVEX_API int ORVEX_CALL orvex_port_description(const orvex_port_list* list, size_t index, char* buffer, size_t size,
                                                size_t* needed)
{
    return CopyPortText(list, index, &orvex::PortInfo::description, buffer, size, needed, "the port description");
}

ORVEX_API int ORVEX_CALL orvex_free_port_list(orvex_port_list* list)
{
    delete list;
    return ORVEX_OK;
}

ORVEX_API int ORVEX_CALL orvex_last_error(const orvex_controller* h, char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return ORVEX_E_BUFFER;
    const auto it = t_errors.find(TokenOf(h));
    return CopyText(it != t_errors.end() ? it->second.strMessage : std::string(), buffer, size) ? ORVEX_OK
                                                                                                : ORVEX_E_BUFFER;
}

ORVEX_API int ORVEX_CALL orvex_last_error_info(const orvex_controller* h, orvex_error_info* info)
{
    if (info == nullptr || CallerSize(info) < ERROR_INFO_SIZE_1_0)
        return ORVEX_E_ARG;  // recorded nowhere: reading the last error never changes it
    {
        orvex_error_info out{};
        const auto it = t_errors.find(TokenOf(h));
        if (it != t_errors.end()) {
            out.code = it->second.nCode;
            out.channel = it->second.nChannel;
            out.applied_channels = it->second.dwAppliedChannels;
            out.failed_step = it->second.nFailedStep;
            out.failed_channel = it->second.nFailedChannel;
            out.detail = it->second.nDetail;
            out.holder_pid = it->second.nHolderPid;
        }
        WriteSized(out, info, CallerSize(info));
        return ORVEX_OK;
    }
}

} // extern "C"
