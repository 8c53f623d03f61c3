"""orvex-sim on a fresh pseudo-terminal per test, with a log of every frame it receives.

ORVEX_SIM names the simulator and ORVEX_LIBRARY the library (the build's test sets both); a
missing one fails the tests, it never skips them.
"""

import os
import shutil
import socket
import subprocess
import tempfile

import pytest


def _program(variable):
    path = os.environ.get(variable)
    if not path or not os.access(path, os.X_OK):
        pytest.fail(f"{variable} must name the program built by the project, got {path!r}")
    return path


class Sim:
    def __init__(self, program, args, log, control_path=None):
        self.log = log
        self.control_path = control_path
        if control_path:
            args = [*args, "--control", control_path]
        self.process = subprocess.Popen([program, "--log", str(log), *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        # The simulator prints the path once the line and the log are ready.
        self.path = self.process.stdout.readline().strip()
        if not self.path:
            self.process.wait(timeout=10)
            pytest.fail(f"orvex-sim {' '.join(args)} did not start: {self.process.stderr.read()}")

    def control(self, line):
        """Changes the running simulator (--control); returns its answer line."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(self.control_path)
            s.sendall(line.encode() + b"\n")
            answer = s.makefile().readline().strip()
        assert answer == "ok", f"{line}: {answer}"

    def frames(self):
        """Every frame received so far, one hex text each."""
        with open(self.log) as log:
            return [line.strip() for line in log if line.strip()]

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()
        self.process.stderr.close()


@pytest.fixture(scope="session")
def sim_program():
    return _program("ORVEX_SIM")


@pytest.fixture
def start_sim(sim_program, tmp_path):
    """start_sim(*args, control=False) -> a running simulator with those options."""
    started = []
    # A socket's path must stay short, which a test's own folder may not be.
    sockets = tempfile.mkdtemp(prefix="orvex-py")

    def start(*args, control=False):
        n = len(started)
        sim = Sim(sim_program, [str(a) for a in args], tmp_path / f"frames{n}.log",
                  os.path.join(sockets, f"control{n}") if control else None)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()
    shutil.rmtree(sockets)


@pytest.fixture
def sim(start_sim):
    return start_sim()


@pytest.fixture
def controller(sim):
    import orvex
    with orvex.Controller(sim.path, timeout=1.0) as c:
        yield c


@pytest.fixture(scope="session", autouse=True)
def library_is_there():
    if not os.environ.get("ORVEX_LIBRARY"):
        pytest.fail("ORVEX_LIBRARY must name the liborvex built by the project")
