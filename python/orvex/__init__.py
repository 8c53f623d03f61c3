"""Control of the sixteen-channel strobe and brightness-boost light-source controller.

    import orvex

    with orvex.Controller("/dev/ttyUSB0", device=1) as controller:
        controller.read_config()
        controller.channels[1].current = 120
        controller.channels[1].output = True
        for event in controller.watch(interval=0.5):
            if event.is_fault:
                ...

A thin layer over liborvex (liborvex.so.1, orvex.dll) through ctypes; set ORVEX_LIBRARY to the
library's path when it is neither next to this package nor known to the system's loader.
"""

from . import _native
from .controller import DEFAULT_TIMEOUT, Channel, Channels, Controller
from .errors import (AnswerTimeoutError, BufferTooSmallError, ClosedError, Error, InvalidArgumentError,
                     MalformedAnswerError, PortBusyError, PortLostError, PortMissingError, PortNotSerialError,
                     PortOpenError, PortPermissionError, RefusedError, SystemFailureError, TimeoutError)
from .model import (ChannelState, Configuration, Event, EventKind, Field, Known, Lamp, PlannedCommand, PortInfo,
                    Trigger)
from .ports import list_ports
from .watch import Watch


# TimeoutError stays out: `import *` must not replace the built-in of that name.
__all__ = [
    "AnswerTimeoutError", "BufferTooSmallError", "Channel", "ChannelState", "Channels", "ClosedError", "Configuration",
    "Controller", "DEFAULT_TIMEOUT", "Error", "Event", "EventKind", "Field", "InvalidArgumentError",
    "Known", "Lamp", "MalformedAnswerError", "PlannedCommand", "PortBusyError", "PortInfo", "PortLostError",
    "PortMissingError", "PortNotSerialError", "PortOpenError", "PortPermissionError", "RefusedError",
    "SystemFailureError", "Trigger", "Watch", "library_version", "list_ports",
]


def library_version() -> str:
    """The version of the liborvex in use, "MAJOR.MINOR.PATCH"."""
    return _native.lib.orvex_version().decode("ascii")


# The project has one version; the library carries it, and this package ships with its library.
__version__ = library_version()
