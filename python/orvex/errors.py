"""One exception class per kind of failure, all under orvex.Error.

Each carries the library's result code (`code`, a negative ORVEX_E_* value), its short name
(`name`) and, for a refusal, the channel the controller named (`channel`, otherwise 0).
"""

import builtins
import ctypes

from . import _native


class Error(Exception):
    """A failure reported by liborvex."""

    code = None
    # A failed apply_json: the channels it had applied, and the step that failed ("channel 3 output").
    applied_channels = ()
    failed_step = None

    def __init__(self, message, code=None, channel=0):
        super().__init__(message)
        if code is not None:
            self.code = code
        self.channel = channel

    def __reduce__(self):
        # Code and channel survive pickling, as across multiprocessing.
        return type(self), (str(self), self.code, self.channel)

    @property
    def name(self):
        return _native.lib.orvex_error_name(self.code or 0).decode("ascii")


class InvalidArgumentError(Error, ValueError):
    """A value outside its field on the wire, or a malformed JSON document; nothing was sent."""

    code = _native.E_ARG


class ClosedError(Error):
    """The controller is not open."""

    code = _native.E_CLOSED


class PortOpenError(Error):
    """The port cannot be opened; the subclass (and `detail`) says why, the message in words.

    `holder_pid` names the process holding a busy port where the system tells it, else 0.
    """

    code = _native.E_OPEN
    detail = _native.OPEN_UNKNOWN

    def __init__(self, message, code=None, channel=0, holder_pid=0):
        super().__init__(message, code, channel)
        self.holder_pid = holder_pid

    def __reduce__(self):
        return type(self), (str(self), self.code, self.channel, self.holder_pid)


class PortMissingError(PortOpenError, builtins.FileNotFoundError):
    """No such port (Windows: file not found)."""

    detail = _native.OPEN_MISSING


class PortNotSerialError(PortOpenError):
    """Something is there, but no serial device: a directory, /dev/null, a file."""

    detail = _native.OPEN_NOT_SERIAL


class PortPermissionError(PortOpenError, builtins.PermissionError):
    """This user may not open the port; the message names the group to join."""

    detail = _native.OPEN_PERMISSION


class PortBusyError(PortOpenError):
    """Another program holds the port (Windows: access denied); `holder_pid` names it if known."""

    detail = _native.OPEN_BUSY


class PortLostError(Error):
    """The port went away or a write failed; open it again once it is back."""

    code = _native.E_LOST


class AnswerTimeoutError(Error, builtins.TimeoutError):
    """No whole answer within the timeout (counted from the end of sending).

    Also caught by the built-in TimeoutError, and known as orvex.TimeoutError; only this name is
    exported by `from orvex import *`, which therefore shadows no built-in.
    """

    code = _native.E_TIMEOUT


TimeoutError = AnswerTimeoutError  # noqa: A001 - orvex.TimeoutError, as earlier releases named it


class MalformedAnswerError(Error):
    """Bytes came, but no answer of the kind the command expects."""

    code = _native.E_MALFORMED


class RefusedError(Error):
    """The controller refused the command or reported a fault on `channel`."""

    code = _native.E_REFUSED


class BufferTooSmallError(Error):
    """A result did not fit the room made for it."""

    code = _native.E_BUFFER


class SystemFailureError(Error):
    """Another failure of the operating system or of memory."""

    code = _native.E_SYSTEM


_BY_CODE = {cls.code: cls for cls in (
    InvalidArgumentError, ClosedError, PortOpenError, PortLostError, AnswerTimeoutError,
    MalformedAnswerError, RefusedError, BufferTooSmallError, SystemFailureError)}


_OPEN_BY_DETAIL = {cls.detail: cls for cls in (PortMissingError, PortNotSerialError, PortPermissionError,
                                                 PortBusyError)}


def error_for(code, message, channel=0, detail=0, holder_pid=0):
    """The exception for a result code, of the class of its kind (and, for an open, of its cause)."""
    if code == _native.E_OPEN:
        return _OPEN_BY_DETAIL.get(detail, PortOpenError)(message, code=code, holder_pid=holder_pid)
    return _BY_CODE.get(code, Error)(message, code=code, channel=channel)


def last_error(handle, code):
    """The exception for the failure the library just reported on this thread (handle may be None)."""
    buffer = ctypes.create_string_buffer(_native.MESSAGE_MAX)
    _native.lib.orvex_last_error(handle, buffer, len(buffer))
    info = _native.sized(_native.ErrorInfo)
    _native.lib.orvex_last_error_info(handle, info)
    message = buffer.value.decode("utf-8", "replace") or _native.lib.orvex_error_name(code).decode("ascii")
    # The info names the channel of this very failure only when it is the one reported.
    same = info.code == code
    error = error_for(code, message, info.channel if same else 0, info.detail if same else 0,
                      info.holder_pid if same else 0)
    if same and info.failed_step:
        error.applied_channels = tuple(n for n in range(1, _native.CHANNELS + 1) if info.applied_channels >> (n - 1) & 1)
        error.failed_step = f"channel {info.failed_channel} {_native.STEPS.get(info.failed_step, 'step')}"
    return error


def check(handle, result):
    """Returns a non-negative result as it is; raises the failure of a negative one."""
    if result < 0:
        raise last_error(handle, result)
    return result
