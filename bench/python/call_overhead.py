#!/usr/bin/env python3
"""Prints what the Python package adds to a call of liborvex, next to the wire time.

    bench/python/call_overhead.py [--build build/native]

Runs against orvex-sim from the build (with --pace, where bytes take their 19200-baud time, and
without it, where the line costs next to nothing) and uses the build's liborvex unless
ORVEX_LIBRARY names another. The trivially cheap calls (orvex_version, a closed handle) cost no
line time, so they show the crossing from Python into C on its own.
"""

import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BYTE_MS = 10 * 1000 / 19200
OUTPUT_BYTES = 11 + 1   # the command frame and its 0x64
READ_BYTES = 11 + 843   # the read frame and the report


def per_call_us(function, count):
    """Median over five rounds of the time per call, in microseconds."""
    rounds = []
    for _ in range(5):
        start = time.perf_counter_ns()
        for _ in range(count):
            function()
        rounds.append((time.perf_counter_ns() - start) / count / 1000)
    return statistics.median(rounds)


def time_us(function):
    start = time.perf_counter_ns()
    function()
    return (time.perf_counter_ns() - start) / 1000


def each_ms(function, count):
    times = []
    for i in range(count):
        start = time.perf_counter_ns()
        function(i)
        times.append((time.perf_counter_ns() - start) / 1e6)
    return statistics.median(times)


class Sim:
    def __init__(self, program, *args):
        self.process = subprocess.Popen([program, *args], stdout=subprocess.PIPE, text=True)
        self.path = self.process.stdout.readline().strip()
        if not self.path:
            sys.exit(f"{program} did not start")

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.process.terminate()
        self.process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(TOP, "build", "native"))
    parser.add_argument("--runs", type=int, default=15, help="commands per line measure")
    args = parser.parse_args()
    os.environ.setdefault("ORVEX_LIBRARY", os.path.join(args.build, "capi", "liborvex.so.1"))
    sys.path.insert(0, os.path.join(TOP, "python"))
    import orvex
    from orvex import _native
    lib = _native.lib
    sim_program = os.path.join(args.build, "tools", "orvex-sim")

    print(f"Python call overhead over the C call (liborvex {orvex.library_version()}, "
          f"{sys.implementation.name} {sys.version.split()[0]}), medians")
    print(f"{'measure':44} {'per call':>12} {'wire':>10}")

    def row(what, value, unit, wire_ms=None):
        wire = f"{wire_ms:7.2f} ms" if wire_ms is not None else ""
        print(f"{what:44} {value:9.2f} {unit} {wire:>10}")

    crossing = per_call_us(lib.orvex_version, 200000)
    row("orvex_version, ctypes (the crossing)", crossing, "us")
    row("orvex.library_version()", per_call_us(orvex.library_version, 200000), "us")

    closed = orvex.Controller()
    row("closed handle, ctypes orvex_set_output",
        per_call_us(lambda: lib.orvex_set_output(closed._handle, 1, 1), 100000), "us")

    def package_closed():
        try:
            closed.channels[1].output = True
        except orvex.ClosedError:
            pass
    row("closed handle, package (raises ClosedError)", per_call_us(package_closed, 50000), "us")

    from orvex.model import Configuration
    empty = _native.sized(_native.Config)
    empty_channels = _native.sized_array(_native.Channel, _native.CHANNELS)
    row("configuration into Python objects (no line)",
        per_call_us(lambda: Configuration._from_c(empty, empty_channels), 2000), "us")

    with Sim(sim_program) as sim, orvex.Controller(sim.path) as c:
        channel = c.channels[1]

        def package_output(on):
            channel.output = on
        # Interleaved, so that both see the same line and the same scheduler.
        raw_times, package_times = [], []
        for i in range(2000):
            raw_times.append(time_us(lambda: lib.orvex_set_output(c._handle, 1, i % 2)))
            package_times.append(time_us(lambda: package_output(bool(i % 2))))
        raw, wrapped = statistics.median(raw_times), statistics.median(package_times)
        row("output, unpaced line, ctypes", raw, "us")
        row("output, unpaced line, channels[1].output", wrapped, "us")
        row("  package over ctypes", wrapped - raw, "us")
        row("  package over the C call (+ the crossing)", wrapped - raw + crossing, "us")

    with Sim(sim_program, "--pace") as sim, orvex.Controller(sim.path) as c:
        wire_output = OUTPUT_BYTES * BYTE_MS
        row("output, paced, ctypes",
            each_ms(lambda i: lib.orvex_set_output(c._handle, 1, i % 2), args.runs), "ms", wire_output)

        def paced_output(i):
            c.channels[1].output = bool(i % 2)
        row("output, paced, channels[1].output", each_ms(paced_output, args.runs), "ms", wire_output)
        wire_read = READ_BYTES * BYTE_MS
        config = _native.sized(_native.Config)
        channels = _native.sized_array(_native.Channel, _native.CHANNELS)
        reads = max(3, args.runs // 3)
        row("configuration read, paced, ctypes",
            each_ms(lambda i: lib.orvex_read_config(c._handle, ctypes.byref(config), channels, len(channels)), reads),
            "ms", wire_read)
        row("configuration read, paced, read_config()", each_ms(lambda i: c.read_config(), reads), "ms", wire_read)


if __name__ == "__main__":
    main()
