"""The C interface of liborvex, declared for ctypes.

The library is looked for, in this order: the file named by the ORVEX_LIBRARY environment
variable, a copy next to this package, then the system's loader. ctypes.CDLL releases the GIL
for the length of every call, so other Python threads run while one waits on the line.
"""

import ctypes
import ctypes.util
import os
import sys

ABI_MAJOR = 1

OK = 0
E_ARG = -1
E_CLOSED = -2
E_OPEN = -3
E_LOST = -4
E_TIMEOUT = -5
E_MALFORMED = -6
E_REFUSED = -7
E_BUFFER = -8
E_SYSTEM = -9

# Why a port did not open (ORVEX_OPEN_*).
OPEN_UNKNOWN = 0
OPEN_MISSING = 1
OPEN_NOT_SERIAL = 2
OPEN_PERMISSION = 3
OPEN_BUSY = 4

CHANNELS = 16
DUMP_MAX = 16384
MESSAGE_MAX = 512
# More than one read can ever report: every field of every channel plus the device number.
EVENTS_MAX = 512

INT32_MIN = -(2 ** 31)
INT32_MAX = 2 ** 31 - 1
UINT32_MAX = 2 ** 32 - 1

_NAMES = ("orvex.dll",) if sys.platform == "win32" else ("liborvex.so.1",)


class Trigger(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("on", ctypes.c_int32),
        ("external", ctypes.c_int32),
        ("frequency_hz", ctypes.c_int32),
        ("edge", ctypes.c_int32),
        ("low_or_falling", ctypes.c_int32),
        ("delay", ctypes.c_int32),
        ("delay_ms", ctypes.c_int32),
        ("duration", ctypes.c_int32),
        ("duration_ms", ctypes.c_int32),
    ]


# The steps of an apply (ORVEX_STEP_*), by their number.
STEPS = {1: "maximum current", 2: "current", 3: "output", 4: "trigger", 5: "boost"}

TRIGGER_BITS = {
    "on": 0x001,
    "external": 0x002,
    "frequency_hz": 0x004,
    "edge": 0x008,
    "low_or_falling": 0x010,
    "delay": 0x020,
    "delay_ms": 0x040,
    "duration": 0x080,
    "duration_ms": 0x100,
}


class Channel(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("channel", ctypes.c_int32),
        ("known", ctypes.c_int32),
        ("lamp", ctypes.c_int32),
        ("output_on", ctypes.c_int32),
        ("current_ma", ctypes.c_int32),
        ("max_current_ma", ctypes.c_int32),
        ("max_current_auto", ctypes.c_int32),
        ("trigger_on", ctypes.c_int32),
        ("trigger_external", ctypes.c_int32),
        ("trigger_frequency_hz", ctypes.c_int32),
        ("trigger_edge", ctypes.c_int32),
        ("trigger_low_or_falling", ctypes.c_int32),
        ("trigger_delay", ctypes.c_int32),
        ("trigger_delay_ms", ctypes.c_int32),
        ("trigger_duration", ctypes.c_int32),
        ("trigger_duration_ms", ctypes.c_int32),
        ("boost_on", ctypes.c_int32),
        ("boost_percent", ctypes.c_int32),
        ("channel_fault", ctypes.c_int32),
    ]


class Config(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("device_number", ctypes.c_int32),
    ]


class Event(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("kind", ctypes.c_int32),
        ("channel", ctypes.c_int32),
        ("field", ctypes.c_int32),
        ("old_value", ctypes.c_int32),
        ("new_value", ctypes.c_int32),
    ]


class ErrorInfo(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("code", ctypes.c_int32),
        ("channel", ctypes.c_int32),
        ("applied_channels", ctypes.c_uint32),
        ("failed_step", ctypes.c_int32),
        ("failed_channel", ctypes.c_int32),
        ("detail", ctypes.c_int32),
        ("holder_pid", ctypes.c_int32),
    ]


def sized(struct_type):
    """A zeroed struct whose size member says how big it is, as the library requires."""
    value = struct_type()
    value.size = ctypes.sizeof(struct_type)
    return value


def sized_array(struct_type, count):
    """A zeroed array; the library walks it with the size set in its first element."""
    array = (struct_type * count)()
    array[0].size = ctypes.sizeof(struct_type)
    return array


_handle = ctypes.c_void_p
_i32 = ctypes.c_int32
_u32 = ctypes.c_uint32
_size = ctypes.c_size_t
_P = ctypes.POINTER

# cdecl on every platform, as orvex.h declares.
WATCH_FN = ctypes.CFUNCTYPE(ctypes.c_int, _P(Event), ctypes.c_void_p)
TRACE_FN = ctypes.CFUNCTYPE(None, ctypes.c_char_p, _P(ctypes.c_uint8), _size, ctypes.c_void_p)

_SIGNATURES = {
    "orvex_version": (ctypes.c_char_p, []),
    "orvex_error_name": (ctypes.c_char_p, [ctypes.c_int]),
    "orvex_new": (ctypes.c_int, [_P(_handle)]),
    "orvex_free": (ctypes.c_int, [_handle]),
    "orvex_open": (ctypes.c_int, [_handle, ctypes.c_char_p, _i32, _u32]),
    "orvex_close": (ctypes.c_int, [_handle]),
    "orvex_use_device": (ctypes.c_int, [_handle, _i32]),
    "orvex_set_timeout": (ctypes.c_int, [_handle, _u32]),
    "orvex_set_trace": (ctypes.c_int, [_handle, TRACE_FN, ctypes.c_void_p]),
    "orvex_set_settle_time": (ctypes.c_int, [_handle, _u32]),
    "orvex_set_echo": (ctypes.c_int, [_handle, ctypes.c_int32]),
    "orvex_for_device": (ctypes.c_int, [_handle, _i32, _P(_handle)]),
    "orvex_read_config": (ctypes.c_int, [_handle, _P(Config), _P(Channel), _size]),
    "orvex_set_output": (ctypes.c_int, [_handle, _i32, _i32]),
    "orvex_set_current": (ctypes.c_int, [_handle, _i32, _i32]),
    "orvex_set_max_current": (ctypes.c_int, [_handle, _i32, _i32]),
    "orvex_auto_max_current": (ctypes.c_int, [_handle, _i32, _P(_i32)]),
    "orvex_set_trigger": (ctypes.c_int, [_handle, _i32, _P(Trigger)]),
    "orvex_update_trigger": (ctypes.c_int, [_handle, _i32, _P(Trigger), _u32, _P(Trigger)]),
    "orvex_boost_on": (ctypes.c_int, [_handle, _i32, _i32]),
    "orvex_boost_off": (ctypes.c_int, [_handle, _i32]),
    "orvex_set_device_number": (ctypes.c_int, [_handle, _i32]),
    "orvex_scan": (ctypes.c_int, [_handle, _P(_i32), _size]),
    "orvex_dump_json": (ctypes.c_int, [_handle, ctypes.c_char_p, _size, _P(_size)]),
    "orvex_apply_json": (ctypes.c_int, [_handle, ctypes.c_char_p]),
    "orvex_apply_json_dry_run": (ctypes.c_int, [_handle, ctypes.c_char_p, ctypes.c_char_p, _size, _P(_size)]),
    "orvex_watch_poll": (ctypes.c_int, [_handle, _P(Event), _size]),
    "orvex_watch": (ctypes.c_int, [_handle, _u32, WATCH_FN, ctypes.c_void_p]),
    "orvex_watch_stop": (ctypes.c_int, [_handle]),
    "orvex_watcher_new": (ctypes.c_int, [_handle, _u32, _P(_handle)]),
    "orvex_watcher_next": (ctypes.c_int, [_handle, _handle, _P(Event)]),
    "orvex_watcher_stop": (ctypes.c_int, [_handle, _handle]),
    "orvex_watcher_free": (ctypes.c_int, [_handle, _handle]),
    "orvex_list_ports": (ctypes.c_int, [_P(_handle)]),
    "orvex_port_name": (ctypes.c_int, [_handle, _size, ctypes.c_char_p, _size, _P(_size)]),
    "orvex_port_description": (ctypes.c_int, [_handle, _size, ctypes.c_char_p, _size, _P(_size)]),
    "orvex_free_port_list": (ctypes.c_int, [_handle]),
    "orvex_last_error": (ctypes.c_int, [_handle, ctypes.c_char_p, _size]),
    "orvex_last_error_info": (ctypes.c_int, [_handle, _P(ErrorInfo)]),
}


def _candidates():
    explicit = os.environ.get("ORVEX_LIBRARY")
    if explicit:
        # Named on purpose: nothing else is tried, so a wrong path is never hidden by another copy.
        return [explicit]
    here = os.path.dirname(os.path.abspath(__file__))
    found = [os.path.join(here, name) for name in _NAMES]
    found = [path for path in found if os.path.exists(path)]
    found.extend(_NAMES)
    system = ctypes.util.find_library("orvex")
    if system:
        found.append(system)
    return found


def _load():
    failures = []
    for candidate in _candidates():
        try:
            library = ctypes.CDLL(candidate)
        except OSError as error:
            failures.append(f"{candidate}: {error}")
            continue
        try:
            for name, (restype, argtypes) in _SIGNATURES.items():
                function = getattr(library, name)
                function.restype = restype
                function.argtypes = argtypes
        except AttributeError as error:
            failures.append(f"{candidate}: {error}")
            continue
        version = library.orvex_version().decode("ascii", "replace")
        if version.split(".")[0] != str(ABI_MAJOR):
            failures.append(f"{candidate}: version {version}, this package needs {ABI_MAJOR}.x")
            continue
        return library
    raise ImportError("liborvex cannot be loaded (set ORVEX_LIBRARY to its path): " + "; ".join(failures))


lib = _load()
