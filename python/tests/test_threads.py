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
