"""The serial ports of this machine."""

import ctypes
from typing import List

from . import _native
from .errors import check
from .model import PortInfo


def _text(function, ports, index):
    needed = ctypes.c_size_t()
    # The length first, then the whole text: a name is never cut.
    result = function(ports, index, None, 0, ctypes.byref(needed))
    if result not in (_native.OK, _native.E_BUFFER):
        check(None, result)
    buffer = ctypes.create_string_buffer(needed.value)
    check(None, function(ports, index, buffer, len(buffer), None))
    return buffer.value.decode("utf-8", "replace")


def list_ports() -> List[PortInfo]:
    """Every serial port the system names, with what open() takes and a description."""
    ports = ctypes.c_void_p()
    count = check(None, _native.lib.orvex_list_ports(ctypes.byref(ports)))
    try:
        return [PortInfo(_text(_native.lib.orvex_port_name, ports, i),
                         _text(_native.lib.orvex_port_description, ports, i)) for i in range(count)]
    finally:
        _native.lib.orvex_free_port_list(ports)
