"""Watching as an iterator: one configuration read per interval, the changes one by one."""

import ctypes
import datetime
import weakref

from . import _native
from .model import Event

_lib = _native.lib


class Watch:
    """Yields orvex.Event objects until stop() is called (from any thread) or a read fails.

    The library keeps the watch: its own last read, so that its first read reports the lamps and
    channels already faulty, whatever an earlier watch or poll saw, and no other watch or poll
    takes its changes. The reads are made in the iterating thread, so a failure raises there.
    """

    def __init__(self, controller, interval_ms):
        watcher = ctypes.c_void_p()
        controller._call(_lib.orvex_watcher_new, interval_ms, ctypes.byref(watcher))
        # Refers to its controller, which therefore outlives it.
        self._controller = controller
        self._watcher = watcher
        self._finalizer = weakref.finalize(self, _lib.orvex_watcher_free, controller._handle, watcher)

    def __iter__(self):
        return self

    def __next__(self):
        event = _native.sized(_native.Event)
        if self._controller._call(_lib.orvex_watcher_next, self._watcher, ctypes.byref(event)) == 0:
            raise StopIteration
        return Event._from_c(event, datetime.datetime.now(datetime.timezone.utc))

    def stop(self):
        # Nothing to stop once the controller's handle is freed: its watches ended with it.
        _lib.orvex_watcher_stop(self._controller._handle, self._watcher)

    close = stop

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.stop()
        return False
