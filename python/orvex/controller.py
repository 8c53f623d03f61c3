"""The controller on one serial line and device number."""

import ctypes
import dataclasses
import datetime
import json
import logging
import math
import operator
import threading
import weakref
from typing import Iterator, List, Optional, Union

from . import _native
from .errors import InvalidArgumentError, check
from .model import TRIGGER_FIELDS, ChannelState, Configuration, Event, Known, Lamp, PlannedCommand, Trigger
from .watch import Watch

_lib = _native.lib
_log = logging.getLogger("orvex")

# The longest wait, in seconds, for the whole answer to a command, counted from the end of sending.
DEFAULT_TIMEOUT = 2.0
# The line echo modes, in the order of the C interface's ORVEX_ECHO_* values.
_ECHO_MODES = ("auto", "on", "off")


# Frames traced during the library call running on this thread, logged once it has returned.
_traced = threading.local()


@_native.TRACE_FN
def _trace(direction, data, length, _user):
    # Called by the library inside a call, on the calling thread, while the line is held; ctypes
    # takes the GIL for it. The record is kept, not logged: a logging handler may use the
    # controller, which it can only once the call has returned.
    records = getattr(_traced, "records", None)
    if records is None:
        records = _traced.records = []
    records.append((direction.decode("ascii"), " ".join(f"{data[i]:02X}" for i in range(length))))


def _log_traced():
    records = getattr(_traced, "records", None)
    if records:
        _traced.records = []
        for direction, text in records:
            _log.debug("%s %s", direction, text)


def _integer(value, what, low=_native.INT32_MIN, high=_native.INT32_MAX):
    """The value as an int that ctypes can pass unchanged; the library checks its field on the wire."""
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an integer, got {value!r}")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer, got {value!r}") from None
    # ctypes would silently cut a larger number to 32 bits and send something else.
    if not low <= number <= high:
        raise InvalidArgumentError(f"{what} {number} does not fit its field")
    return number


def _flag(value, what):
    if isinstance(value, bool):
        return int(value)
    return _integer(value, what)


def _milliseconds(seconds, what):
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"{what} must be a number of seconds, got {seconds!r}")
    if not math.isfinite(seconds):
        raise InvalidArgumentError(f"{what} must be a finite number of seconds, got {seconds}")
    ms = round(seconds * 1000)
    if not 0 <= ms <= _native.UINT32_MAX:
        raise InvalidArgumentError(f"{what} of {seconds} s is out of range")
    return ms


def _trigger_struct(values):
    t = _native.sized(_native.Trigger)
    for name, value in values.items():
        convert = _integer if name in ("frequency_hz", "delay", "duration") else _flag
        setattr(t, name, convert(value, name))
    return t


class Controller:
    """A light-source controller on a serial line.

    Opens at once when given a port. close() (or the end of a `with` block) closes the line at
    once; a Controller that is dropped without it closes as soon as the last reference goes.
    Every command waits on the line for its whole answer, at most `timeout` seconds from the
    end of sending, and raises an orvex.Error subclass when it fails. Calls from several
    threads run one exchange at a time.

    With the "orvex" logger enabled for DEBUG when the line is opened, every frame sent ("TX")
    and received ("RX") is logged there, once the call that made the exchange has returned (so
    a logging handler may use the Controller; a watch logs after each event it gives).
    """

    def __init__(self, port: Optional[str] = None, device: int = 1, timeout: float = DEFAULT_TIMEOUT,
                 *, _handle=None):
        handle = _handle
        if handle is None:
            handle = ctypes.c_void_p()
            check(None, _lib.orvex_new(ctypes.byref(handle)))
        self._handle = handle
        self._finalizer = weakref.finalize(self, _lib.orvex_free, handle)
        self._lock = threading.Lock()
        self._config = None  # the last configuration read, with this program's accepted changes
        self._device = device
        self._timeout = timeout
        self._settle_time = 2.0
        self._echo = "auto"
        if port is not None:
            self.open(port, device, timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()
        return False

    def __repr__(self):
        return f"<orvex.Controller device {self._device}>"

    @property
    def channels(self) -> "Channels":
        """channels[n] for channel n, 1 to 16."""
        # Made on demand: a Channel refers to its Controller, never the other way round, so a
        # dropped Controller is freed (and its port closed) at once, not by the cycle collector.
        return Channels(self)

    def _call(self, function, *args):
        try:
            return check(self._handle, function(self._handle, *args))
        finally:
            _log_traced()

    def open(self, port: str, device: int = 1, timeout: float = DEFAULT_TIMEOUT) -> None:
        """Opens the line at 19200 8N1 to talk to the given device number.

        The port is a local device (COM3, /dev/ttyUSB0) or a serial device server:
        "tcp://host:port" (raw TCP) or "rfc2217://host:port" (Telnet with the COM-port option).
        """
        if not isinstance(port, str):
            raise TypeError(f"port must be a string, got {port!r}")
        self._call(_lib.orvex_open, port.encode("utf-8"), _integer(device, "device number"),
                   _milliseconds(timeout, "timeout"))
        self._call(_lib.orvex_set_trace, _trace if _log.isEnabledFor(logging.DEBUG) else _native.TRACE_FN(), None)
        with self._lock:
            self._device, self._timeout, self._config = device, timeout, None

    def close(self) -> None:
        """Closes the line; a running watch ends. Safe to call more than once."""
        self._call(_lib.orvex_close)

    @property
    def device(self) -> int:
        """The device number that commands go to; setting it changes only where they go."""
        return self._device

    @device.setter
    def device(self, number: int) -> None:
        self._call(_lib.orvex_use_device, _integer(number, "device number"))
        with self._lock:
            self._device, self._config = number, None

    @property
    def timeout(self) -> float:
        """The longest wait, in seconds, for the whole answer to a command, from the end of sending."""
        return self._timeout

    @timeout.setter
    def timeout(self, seconds: float) -> None:
        self._call(_lib.orvex_set_timeout, _milliseconds(seconds, "timeout"))
        self._timeout = seconds

    @property
    def settle_time(self) -> float:
        """Seconds the line must stay quiet after a timeout, noise or a malformed answer before the
        next command goes out (shared by the controllers on one line; 2 s by default)."""
        return self._settle_time

    @settle_time.setter
    def settle_time(self, seconds: float) -> None:
        self._call(_lib.orvex_set_settle_time, _milliseconds(seconds, "settle time"))
        self._settle_time = seconds

    @property
    def echo(self) -> str:
        """Whether the line echoes what it sends (a two-wire RS-485 adapter hears itself):
        "auto" (the default: a whole copy of the command is dropped, and the line is known to
        echo from then on), "on" (the echo is required whole before every answer, for an adapter
        that delivers in bursts) or "off". Shared by the controllers on one line. An echo that
        differs from what was sent raises MalformedAnswerError."""
        return self._echo

    @echo.setter
    def echo(self, mode: str) -> None:
        if mode not in _ECHO_MODES:
            raise ValueError(f"echo must be one of {', '.join(_ECHO_MODES)}, got {mode!r}")
        self._call(_lib.orvex_set_echo, _ECHO_MODES.index(mode))
        self._echo = mode

    def for_device(self, device: int) -> "Controller":
        """Another Controller on this same open line, for the controller with that device number.

        Several controllers on one RS-485 line, each served from its own thread: one exchange at
        a time across them. Each is closed on its own; the port closes with the last of them.
        """
        handle = ctypes.c_void_p()
        self._call(_lib.orvex_for_device, _integer(device, "device number"), ctypes.byref(handle))
        other = Controller(_handle=handle, device=device, timeout=self._timeout)
        other._settle_time = self._settle_time
        other._echo = self._echo
        return other

    # Reads.

    def read_config(self) -> Configuration:
        """Reads the device number and all sixteen channels."""
        config = _native.sized(_native.Config)
        channels = _native.sized_array(_native.Channel, _native.CHANNELS)
        self._call(_lib.orvex_read_config, ctypes.byref(config), channels, len(channels))
        result = Configuration._from_c(config, channels)
        with self._lock:
            self._config = result
        return result

    @property
    def config(self) -> Configuration:
        """The last configuration read (read now if there is none yet)."""
        return self._config if self._config is not None else self.read_config()

    def scan(self) -> List[int]:
        """The device numbers 1 to 16 that answer on this line."""
        numbers = (ctypes.c_int32 * _native.CHANNELS)()
        count = self._call(_lib.orvex_scan, numbers, len(numbers))
        return list(numbers[:count])

    def dump_json(self) -> str:
        """The configuration as JSON, in the format orvexctl dump writes."""
        buffer = ctypes.create_string_buffer(_native.DUMP_MAX)
        needed = ctypes.c_size_t()
        self._call(_lib.orvex_dump_json, buffer, len(buffer), ctypes.byref(needed))
        return buffer.value.decode("utf-8")

    # Commands of the whole controller.

    def apply_json(self, document: Union[str, dict]) -> int:
        """Checks a whole document (text or parsed) as orvexctl apply takes it, then sends it.

        Returns the number of channels applied.
        """
        text = document if isinstance(document, str) else json.dumps(document)
        try:
            count = self._call(_lib.orvex_apply_json, text.encode("utf-8"))
        finally:
            self._forget()
        return count

    def apply_json_dry_run(self, document: Union[str, dict]) -> List[PlannedCommand]:
        """The commands apply_json would send to this device, in order, sending nothing."""
        text = (document if isinstance(document, str) else json.dumps(document)).encode("utf-8")
        needed = ctypes.c_size_t()
        result = _lib.orvex_apply_json_dry_run(self._handle, text, None, 0, ctypes.byref(needed))
        if result != _native.E_BUFFER:
            check(self._handle, result)
        buffer = ctypes.create_string_buffer(needed.value)
        self._call(_lib.orvex_apply_json_dry_run, text, buffer, len(buffer), None)
        plan = []
        for line in buffer.value.decode("utf-8").splitlines():
            step, _, frame = line.rpartition(": ")
            plan.append(PlannedCommand(step, bytes.fromhex(frame)))
        return plan

    def set_device_number(self, number: int) -> None:
        """Gives the controller a new device number; later commands go to it."""
        self._call(_lib.orvex_set_device_number, _integer(number, "device number"))
        with self._lock:
            self._device = number
            if self._config is not None:
                self._config = Configuration(number, self._config.channels)

    # Watching.

    def poll_changes(self) -> List[Event]:
        """Reads the configuration once and returns what changed since the last poll.

        The first poll after opening reports the lamps and channels already faulty. Lamp faults
        come first, then channel faults, then the other changes. Polls and each watch compare
        with their own last read: none takes another's changes.
        """
        events = _native.sized_array(_native.Event, _native.EVENTS_MAX)
        count = self._call(_lib.orvex_watch_poll, events, len(events))
        seen = datetime.datetime.now(datetime.timezone.utc)
        return [Event._from_c(events[i], seen) for i in range(count)]

    def watch(self, interval: float = 1.0) -> Watch:
        """Iterates over changes, reading every `interval` seconds, until stopped.

        Its first read reports the lamps and channels that are faulty, whatever an earlier watch
        or poll saw; each later read is compared with the watch's own last one. The iterator is
        also a context manager; `stop()` (from any thread) or `close()` of the controller ends it.
        """
        if isinstance(interval, bool) or not isinstance(interval, (int, float)) or not interval >= 0:
            raise InvalidArgumentError(f"interval must be a number of seconds, got {interval!r}")
        return Watch(self, _milliseconds(interval, "interval"))

    # The cache of the last read, kept true to what the controller accepted since.

    def _forget(self):
        with self._lock:
            self._config = None

    def _check_below_maximum(self, number, milliamps):
        # The controller refuses a current above the channel's maximum; where this handle knows the
        # maximum, the caller is told why instead, and nothing is sent. Without a read the controller
        # is the judge (RefusedError).
        with self._lock:
            config = self._config
        if config is None:
            return
        state = config.channels[number - 1]
        if Known.CURRENT in state.known and milliamps > state.max_current:
            raise InvalidArgumentError(
                f"current {milliamps} mA is above channel {number}'s maximum of {state.max_current} mA")

    def _accepted_maximum(self, number, milliamps, automatic):
        # The controller lowers a current above the new maximum to it.
        self._accepted(number, lambda c: dict(max_current=milliamps, max_current_auto=automatic,
                                              current=min(c.current, milliamps)))

    def _accepted(self, number, changes=None, **values):
        """The cache with the values the controller accepted (changes: a function of the channel's state)."""
        with self._lock:
            if self._config is None:
                return
            channels = list(self._config.channels)
            state = channels[number - 1]
            channels[number - 1] = dataclasses.replace(state, **(changes(state) if changes else values))
            self._config = Configuration(self._config.device_number, tuple(channels))


class Channel:
    """One channel: properties read the last configuration read, and setting one sends its command."""

    def __init__(self, controller: Controller, number: int):
        self._controller = controller
        self._number = number

    def __repr__(self):
        return f"<orvex.Channel {self._number}>"

    @property
    def number(self) -> int:
        return self._number

    @property
    def state(self) -> ChannelState:
        return self._controller.config.channels[self._number - 1]

    def _send(self, function, *args):
        return self._controller._call(function, self._number, *args)

    @property
    def lamp(self) -> Lamp:
        return self.state.lamp

    @property
    def known(self) -> Known:
        return self.state.known

    @property
    def output(self) -> bool:
        return self.state.output

    @output.setter
    def output(self, on: bool) -> None:
        self._send(_lib.orvex_set_output, _flag(on, "output"))
        self._controller._accepted(self._number, output=bool(on))

    @property
    def current(self) -> int:
        """Drive current, mA."""
        return self.state.current

    @current.setter
    def current(self, milliamps: int) -> None:
        """Refused before sending when above the channel's maximum as last read (as orvexctl does)."""
        milliamps = _integer(milliamps, "current")
        self._controller._check_below_maximum(self._number, milliamps)
        self._send(_lib.orvex_set_current, milliamps)
        self._controller._accepted(self._number, current=milliamps)

    @property
    def max_current(self) -> int:
        """Maximum current, mA; setting it sets it by hand."""
        return self.state.max_current

    @max_current.setter
    def max_current(self, milliamps: int) -> None:
        self._send(_lib.orvex_set_max_current, _integer(milliamps, "maximum current"))
        self._controller._accepted_maximum(self._number, milliamps, False)

    @property
    def max_current_auto(self) -> bool:
        return self.state.max_current_auto

    def measure_max_current(self) -> int:
        """Has the controller measure this channel's maximum current; returns the mA measured."""
        measured = ctypes.c_int32()
        self._send(_lib.orvex_auto_max_current, ctypes.byref(measured))
        self._controller._accepted_maximum(self._number, measured.value, True)
        return measured.value

    @property
    def trigger(self) -> Trigger:
        return self.state.trigger

    @trigger.setter
    def trigger(self, trigger: Trigger) -> None:
        if not isinstance(trigger, Trigger):
            raise TypeError(f"trigger must be an orvex.Trigger, got {trigger!r}")
        t = _trigger_struct({name: getattr(trigger, name) for name in TRIGGER_FIELDS})
        self._send(_lib.orvex_set_trigger, ctypes.byref(t))
        self._controller._accepted(self._number, trigger=Trigger._from_c(t))

    def update_trigger(self, **changes) -> Trigger:
        """Reads the channel, changes the entries given by name, sends all seven; returns what was sent."""
        unknown = sorted(set(changes) - set(TRIGGER_FIELDS))
        if unknown:
            raise TypeError(f"no trigger entry named {', '.join(unknown)}")
        t = _trigger_struct(changes)
        fields = 0
        for name in changes:
            fields |= _native.TRIGGER_BITS[name]
        sent = _native.sized(_native.Trigger)
        self._send(_lib.orvex_update_trigger, ctypes.byref(t), fields, ctypes.byref(sent))
        result = Trigger._from_c(sent)
        self._controller._accepted(self._number, trigger=result)
        return result

    @property
    def boost(self) -> Optional[int]:
        """The boost percent while boost is on, None while off; set a percent or None."""
        return self.state.boost

    @boost.setter
    def boost(self, percent: Optional[int]) -> None:
        if percent is None:
            self._send(_lib.orvex_boost_off)
            self._controller._accepted(self._number, boost_on=False)
        else:
            self._send(_lib.orvex_boost_on, _integer(percent, "boost percent"))
            self._controller._accepted(self._number, boost_on=True, boost_percent=percent)

    @property
    def boost_percent(self) -> int:
        return self.state.boost_percent


class Channels:
    """controller.channels[n] for channel n, 1 to 16."""

    def __init__(self, controller: Controller):
        self._controller = controller

    def __getitem__(self, number: int) -> Channel:
        number = _integer(number, "channel")
        if not 1 <= number <= _native.CHANNELS:
            raise InvalidArgumentError(f"channel must be 1 to {_native.CHANNELS}, got {number}")
        return Channel(self._controller, number)

    def __len__(self):
        return _native.CHANNELS

    def __iter__(self) -> Iterator[Channel]:
        return (Channel(self._controller, n) for n in range(1, _native.CHANNELS + 1))
