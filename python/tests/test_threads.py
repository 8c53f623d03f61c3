"""Other Python threads run while a call waits on the line, and calls from several threads on
one controller each get their own answer."""

import threading
import time

import orvex

REPLY_DELAY_MS = 300


def test_the_gil_is_released_while_a_call_waits(start_sim):
    sim = start_sim("--reply-delay", REPLY_DELAY_MS)
    stamps = []
    running = threading.Event()
    done = threading.Event()

    def count():
        last = 0.0
        running.set()
        while not done.is_set():
            now = time.monotonic()
            if now - last >= 0.001:
                stamps.append(now)
                last = now

    with orvex.Controller(sim.path) as c:
        counter = threading.Thread(target=count)
        counter.start()
        running.wait()
        begun = time.monotonic()
        c.channels[1].output = True
        ended = time.monotonic()
        done.set()
        counter.join()
    # Holding the GIL through the call would leave no stamp inside it, whatever the switch interval.
    margin = (ended - begun) * 0.2
    inside = [s for s in stamps if begun + margin < s < ended - margin]
    assert ended - begun >= REPLY_DELAY_MS / 1000
    assert len(inside) >= 3


def test_calls_from_several_threads_run_one_exchange_at_a_time(controller):
    failures = []

    def drive(channel):
        try:
            for milliamps in range(1, 31):
                controller.channels[channel].current = milliamps
        except orvex.Error as error:
            failures.append(error)

    threads = [threading.Thread(target=drive, args=(n,)) for n in (1, 2, 3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert [controller.read_config().channel(n).current for n in (1, 2, 3)] == [30, 30, 30]


def test_a_logging_handler_may_use_its_own_controller(controller, sim):
    """The trace is logged once the call has returned, so a handler that calls the Controller
    neither deadlocks nor fails."""
    import logging

    logger = logging.getLogger("orvex")
    seen, failures = [], []

    class Reader(logging.Handler):
        def emit(self, record):
            seen.append(record.getMessage())
            if len(seen) == 2:  # the RX of the first command: one more command from inside
                try:
                    controller.channels[2].output = True
                except orvex.Error as error:
                    failures.append(error)

    handler = Reader(logging.DEBUG)
    logger.addHandler(handler)
    old_level = logger.level
    logger.setLevel(logging.DEBUG)
    try:
        controller.open(sim.path, timeout=1.0)  # the trace is chosen at open
        done = threading.Event()
        worker = threading.Thread(target=lambda: (setattr(controller.channels[1], "output", True), done.set()))
        worker.daemon = True
        worker.start()
        assert done.wait(10), "a logging handler that calls its controller deadlocked"
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)
    assert failures == []
    assert seen[:2] == ["TX 64 06 10 01 01 01 00 01 D3 AC 84", "RX 64"]
    assert len(seen) == 4 and seen[2].startswith("TX 64 06 10 01 01 02")
    assert sim.frames()[-2:] == ["64 06 10 01 01 01 00 01 D3 AC 84", "64 06 10 01 01 02 00 01 23 AC 84"]
