"""Lifetime: a dropped Controller closes its port at once, and nothing is freed under a call."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import orvex


def _use_without_with(port):
    # No `with`, no close(): the port must be free again when the function returns.
    c = orvex.Controller(port)
    c.channels[1].output = True
    return c.channels[1].output


def test_a_controller_dropped_without_closing_releases_its_port(sim):
    for _ in range(3):
        assert _use_without_with(sim.path) is True


def test_a_freed_handle_is_refused_not_used(sim):
    c = orvex.Controller(sim.path)
    handle = c._handle
    c._finalizer()  # what dropping it does
    with pytest.raises(orvex.InvalidArgumentError, match="not a handle"):
        c._call(orvex._native.lib.orvex_set_output, 1, 1)
    assert orvex._native.lib.orvex_set_output(handle, 1, 1) == orvex._native.E_ARG
    assert sim.frames() == []


_EXIT_DURING_POLL = textwrap.dedent("""
    import atexit, os, sys, threading, time
    import orvex

    returns = [0]

    def after_the_finalizers():
        # Registered before the first weakref.finalize, so it runs after them: the call that
        # was in progress when the handle was freed comes back before the process ends.
        seen, deadline = returns[0], time.monotonic() + 10
        while returns[0] == seen and time.monotonic() < deadline:
            time.sleep(0.001)
        print("returned" if returns[0] > seen else "still inside", flush=True)

    atexit.register(after_the_finalizers)
    c = orvex.Controller(sys.argv[1], timeout=2)

    def poll():
        while True:
            try:
                c.poll_changes()
            except orvex.Error:
                pass
            returns[0] += 1

    threading.Thread(target=poll, daemon=True).start()
    # Once the simulator has the read, the poll waits for its answer, 0.3 s late.
    deadline = time.monotonic() + 60
    while os.path.getsize(sys.argv[2]) == 0 and time.monotonic() < deadline:
        time.sleep(0.001)
    print("exiting", flush=True)
    # The interpreter exits: weakref.finalize frees the handle while the daemon thread is inside
    # orvex_watch_poll.
""")


def test_exit_while_a_daemon_thread_polls_frees_nothing_in_use(start_sim, tmp_path):
    valgrind = shutil.which("valgrind")
    assert valgrind, "valgrind is needed (Debian package valgrind)"
    sim = start_sim("--reply-delay", "300", "--lamp", "3=open")  # the first poll has events to queue
    script = tmp_path / "exit_during_poll.py"
    script.write_text(_EXIT_DURING_POLL)
    env = dict(os.environ, PYTHONMALLOC="malloc")
    run = subprocess.run([valgrind, "--error-exitcode=99", "--errors-for-leak-kinds=none", "-q",
                          sys.executable, str(script), sim.path, str(sim.log)],
                         env=env, capture_output=True, text=True, timeout=240)
    assert run.stdout.split() == ["exiting", "returned"], run.stderr
    assert run.returncode == 0, run.stderr[-4000:]
    assert "Invalid read" not in run.stderr and "Invalid write" not in run.stderr, run.stderr[-4000:]
