"""Watching as an iterator: one configuration read per interval, the changes one by one."""

import collections
import threading


class Watch:
    """Yields orvex.Event objects until stop() is called (from any thread) or a read fails.

    The reads are made in the iterating thread, so a failure raises there.
    """

    def __init__(self, first_poll, poll, interval):
        self._first_poll = first_poll
        self._poll = poll
        self._interval = interval
        self._pending = collections.deque()
        self._stopped = threading.Event()
        self._started = False

    def __iter__(self):
        return self

    def __next__(self):
        while not self._pending:
            if self._stopped.is_set():
                raise StopIteration
            # Waiting on the event lets stop() end the pause at once.
            if self._started and self._stopped.wait(self._interval):
                raise StopIteration
            # Started only by a read that succeeded: until then the first read is still to come,
            # with the lamps already faulty.
            events = (self._poll if self._started else self._first_poll)()
            self._started = True
            self._pending.extend(events)
        return self._pending.popleft()

    def stop(self):
        self._stopped.set()

    close = stop

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.stop()
        return False
