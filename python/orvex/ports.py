"""The serial ports of this machine."""

from typing import List

from . import _native
from .errors import check
from .model import PortInfo


def list_ports() -> List[PortInfo]:
    """Every serial port the system names, with what open() takes and a description."""
    capacity = 16
    while True:
        ports = _native.sized_array(_native.PortInfo, capacity)
        count = check(None, _native.lib.orvex_list_ports(ports, capacity))
        # A port that came between the two counts makes the list longer: ask again with room for it.
        if count <= capacity:
            return [PortInfo(p.name.decode("utf-8", "replace"), p.description.decode("utf-8", "replace"))
                    for p in ports[:count]]
        capacity = count
