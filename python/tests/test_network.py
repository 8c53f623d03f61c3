"""A controller behind a serial device server: ser2net serves the simulator's pseudo-terminal as
raw TCP and RFC 2217, and Controller takes the URL as it takes a device path.

ser2net is the one from the system (ORVEX_SER2NET may name another); a missing one fails the
tests, it never skips them.
"""

import os
import shutil
import socket
import subprocess
import time

import pytest

import orvex


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _listens(port):
    """Whether the kernel lists a listener on the port; asks without connecting, which ser2net
    would answer by opening the device."""
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "0A":
                return True
    return False


class DeviceServer:
    def __init__(self, program, folder, device):
        self.raw_port, self.rfc2217_port = _free_port(), _free_port()
        self.config = folder / "ser2net.yaml"
        connector = f"  connector: serialdev,{device},19200n81,local\n"
        self.config.write_text(
            f"connection: &raw\n  accepter: tcp,127.0.0.1,{self.raw_port}\n{connector}"
            f"connection: &rfc2217\n  accepter: telnet(rfc2217),tcp,127.0.0.1,{self.rfc2217_port}\n{connector}")
        self.program = program
        self.process = None
        self.start()

    def start(self):
        self.process = subprocess.Popen([self.program, "-n", "-d", "-c", str(self.config)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not (_listens(self.raw_port) and _listens(self.rfc2217_port)):
            assert self.process.poll() is None, "ser2net ended at once"
            assert time.monotonic() < deadline, "ser2net did not listen within 10 s"
            time.sleep(0.005)

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=10)

    def url(self, mode):
        return f"{mode}://127.0.0.1:{self.raw_port if mode == 'tcp' else self.rfc2217_port}"


@pytest.fixture
def device_server(start_sim, tmp_path):
    program = os.environ.get("ORVEX_SER2NET") or shutil.which("ser2net", path=os.environ.get("PATH", "") + ":/usr/sbin")
    if not program:
        pytest.fail("ser2net is missing (Debian package ser2net; scripts/packages.sh installs it)")
    sim = start_sim()
    server = DeviceServer(program, tmp_path, sim.path)
    yield sim, server
    server.kill()


@pytest.mark.parametrize("mode", ["tcp", "rfc2217"])
def test_a_url_opens_the_controller_behind_the_device_server(device_server, mode):
    sim, server = device_server
    with orvex.Controller(server.url(mode)) as c:
        c.channels[2].max_current = 0x01FF  # 0xFF on the wire, both ways
        assert c.read_config().channel(2).max_current == 0x01FF
        c.channels[3].output = True
    assert sim.frames()[-1].startswith("64 06 10 01 01 03 00 01")


def test_the_server_going_away_is_a_lost_port_and_open_works_once_it_is_back(device_server):
    sim, server = device_server
    c = orvex.Controller(server.url("rfc2217"), timeout=1)
    c.read_config()
    server.kill()
    with pytest.raises(orvex.PortLostError):
        c.read_config()
    with pytest.raises(orvex.PortOpenError, match="Connection refused"):
        c.open(server.url("rfc2217"))
    server.start()
    c.open(server.url("rfc2217"))
    assert c.read_config().device_number == 1
    c.close()
