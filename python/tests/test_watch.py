"""Watching: lamp faults first, changes as they come, stopped from another thread, failures raised."""

import dataclasses
import datetime
import threading
import time

import pytest

import orvex
from orvex import EventKind, Field, Lamp


@pytest.fixture
def bounded():
    """bounded(watch): the watch ends after 10 s, so that an event that never comes fails the test."""
    timers = []

    def bound(watch):
        timer = threading.Timer(10, watch.stop)
        timer.daemon = True
        timer.start()
        timers.append(timer)
        return watch

    yield bound
    for timer in timers:
        timer.cancel()


def test_a_lamp_already_open_is_the_first_event(start_sim, bounded):
    sim = start_sim("--lamp", "3=open", "--lamp", "9=short")
    with orvex.Controller(sim.path) as c:
        watch = bounded(c.watch(interval=0.01))
        faults = [next(watch), next(watch)]
        watch.stop()
    assert [(e.kind, e.channel, e.field, Lamp(e.new_value)) for e in faults] == [
        (EventKind.LAMP_FAULT, 3, Field.LAMP, Lamp.OPEN),
        (EventKind.LAMP_FAULT, 9, Field.LAMP, Lamp.SHORT),
    ]
    assert all(e.is_fault for e in faults)


def test_events_carry_the_utc_time_of_the_read_that_saw_them(start_sim, bounded):
    sim = start_sim("--lamp", "3=open", "--lamp", "9=short")
    with orvex.Controller(sim.path) as c:
        before = datetime.datetime.now(datetime.timezone.utc)
        polled = c.poll_changes()
        watch = bounded(c.watch(interval=0.01))
        watched = next(watch)
        watch.stop()
        after = datetime.datetime.now(datetime.timezone.utc)
    assert [e.channel for e in polled] == [3, 9]
    assert polled[0].timestamp == polled[1].timestamp  # one read
    for event in polled + [watched]:
        assert event.timestamp.utcoffset() == datetime.timedelta(0)
        assert before <= event.timestamp <= after
    assert polled[0].timestamp <= watched.timestamp
    # The time is no part of what an event says: the same change seen later is equal.
    assert dataclasses.replace(watched, timestamp=None) == watched


def test_a_lamp_going_open_while_watched_and_coming_back(start_sim, bounded):
    sim = start_sim(control=True)
    with orvex.Controller(sim.path) as c, bounded(c.watch(interval=0.01)) as watch:
        assert c.poll_changes() == []  # the first read: nothing faulty
        sim.control("lamp 4 open")
        fault = next(watch)
        sim.control("lamp 4 normal")
        back = next(watch)
    assert (fault.kind, fault.channel, Lamp(fault.new_value)) == (EventKind.LAMP_FAULT, 4, Lamp.OPEN)
    assert (back.kind, back.channel, Lamp(back.new_value)) == (EventKind.LAMP_NORMAL, 4, Lamp.NORMAL)


def test_a_new_watch_tells_again_of_a_lamp_still_faulty(start_sim, bounded):
    sim = start_sim("--lamp", "3=open", control=True)
    with orvex.Controller(sim.path) as c:
        with bounded(c.watch(interval=0.01)) as first:
            assert next(first).channel == 3
        sim.control("lamp 7 short")
        with bounded(c.watch(interval=0.01)) as second:
            again = [next(second), next(second)]
            sim.control("lamp 3 normal")
            back = next(second)
    assert [(e.kind, e.channel, Lamp(e.new_value)) for e in again] == [
        (EventKind.LAMP_FAULT, 3, Lamp.OPEN), (EventKind.LAMP_FAULT, 7, Lamp.SHORT)]
    assert (back.kind, back.channel) == (EventKind.LAMP_NORMAL, 3)


def test_a_change_made_meanwhile_is_reported_with_both_values(start_sim, bounded):
    sim = start_sim("--lamp", "5=open")
    with orvex.Controller(sim.path) as c, bounded(c.watch(interval=0.01)) as watch:
        assert next(watch).channel == 5  # the watch's first read
        orvex._native.lib.orvex_set_current(c._handle, 2, 120)
        event = next(watch)
    assert (event.kind, event.channel, event.field, event.old_value, event.new_value) == (
        EventKind.CHANGED, 2, Field.CURRENT, 0, 120)
    assert str(event) == "channel 2: current 0 -> 120"


def test_each_watch_and_the_polls_see_every_change(start_sim, bounded):
    # Each compares with its own last read: one that reads first takes nothing from the others.
    sim = start_sim("--lamp", "5=open")
    with orvex.Controller(sim.path) as c:
        first, second = bounded(c.watch(interval=0.01)), bounded(c.watch(interval=0.01))
        assert [e.channel for e in c.poll_changes()] == [5]
        assert (next(first).channel, next(second).channel) == (5, 5)
        c.channels[2].current = 120
        seen = [next(first), next(second), *c.poll_changes()]
        first.stop()
        second.stop()
    assert [(e.kind, e.channel, e.field, e.new_value) for e in seen] == [(EventKind.CHANGED, 2, Field.CURRENT, 120)] * 3


def test_a_stop_wins_over_the_events_of_a_read_not_given_yet(start_sim, bounded):
    sim = start_sim("--lamp", "3=open", "--lamp", "9=short")
    with orvex.Controller(sim.path) as c:
        watch = bounded(c.watch(interval=0.01))
        assert next(watch).channel == 3  # channel 9's fault came with the same read
        watch.stop()
        assert list(watch) == []
        # Stopped before it began: it ends without a read.
        later = c.watch(interval=0.01)
        later.stop()
        sent = len(sim.frames())
        assert list(later) == []
        assert len(sim.frames()) == sent


def run_watch(watch, seen, failures):
    try:
        seen.extend(watch)
    except orvex.Error as error:
        failures.append(error)


def test_stop_from_another_thread_ends_a_quiet_watch(controller):
    watch = controller.watch(interval=0.02)
    seen, failures = [], []
    watcher = threading.Thread(target=run_watch, args=(watch, seen, failures))
    watcher.start()
    watch.stop()
    watcher.join(timeout=10)
    assert not watcher.is_alive()
    assert (seen, failures) == ([], [])


def test_closing_the_controller_ends_its_watch(controller):
    watch = controller.watch(interval=0.02)
    seen, failures = [], []
    watcher = threading.Thread(target=run_watch, args=(watch, seen, failures))
    watcher.start()
    controller.close()
    watcher.join(timeout=10)
    assert not watcher.is_alive()
    # Either the watch saw the stop before its next read, or that read met the closed line.
    assert seen == [] and all(isinstance(f, orvex.ClosedError) for f in failures)


def test_a_failed_read_raises_in_the_watching_thread(start_sim):
    sim = start_sim("--silent")
    with orvex.Controller(sim.path, timeout=0.5) as c:
        with pytest.raises(orvex.TimeoutError):
            next(c.watch(interval=0.01))


def test_a_watch_whose_first_read_failed_still_tells_of_the_lamps_already_faulty(start_sim, bounded):
    sim = start_sim("--lamp", "3=open", control=True)
    with orvex.Controller(sim.path, timeout=0.5) as c:
        c.settle_time = 0.05
        assert [e.channel for e in c.poll_changes()] == [3]  # seen before the watch
        sim.control("silent on")
        watch = bounded(c.watch(interval=0.01))
        with pytest.raises(orvex.AnswerTimeoutError):
            next(watch)
        sim.control("silent off")
        event = next(watch)
        watch.stop()
    assert (event.kind, event.channel, Lamp(event.new_value)) == (EventKind.LAMP_FAULT, 3, Lamp.OPEN)


def test_closing_a_watching_controller_on_a_busy_line_ends_the_watch_within_one_exchange(start_sim):
    """Two other controllers on the line keep reads queued; close() ends the watch without waiting
    for them. Counted in frames the simulator received after the close."""
    sim = start_sim("--pace")
    watched = orvex.Controller(sim.path, timeout=1.0)
    others = [watched.for_device(1), watched.for_device(1)]
    busy = threading.Event()
    busy.set()

    def keep_reading(c):
        while busy.is_set():
            c.read_config()

    watch = watched.watch(interval=0)
    seen, failures = [], []
    watcher = threading.Thread(target=run_watch, args=(watch, seen, failures))
    watcher.start()
    readers = [threading.Thread(target=keep_reading, args=(c,)) for c in others]
    for reader in readers:
        reader.start()
    deadline = time.monotonic() + 20
    while len(sim.frames()) < 4 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(sim.frames()) >= 4, "the readers never queued"
    at_close = len(sim.frames())
    watched.close()
    watcher.join(timeout=20)
    at_end = len(sim.frames())
    busy.clear()
    for reader in readers:
        reader.join(timeout=20)
    for c in others:
        c.close()
    assert not watcher.is_alive()
    # The exchange in progress at the close may have been on its way into the log; no more.
    assert at_end - at_close <= 1, "the watch waited for the reads queued on the line"
