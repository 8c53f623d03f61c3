"""A plant on this machine for the dashboard: a real mosquitto (TCP for the bridges, WebSockets
serving the page), orvex-sim lines with their control sockets and orvex-bridge processes.

Used by the browser tests, scripts/dashboard.sh and the dashboard benchmark. Every process it
starts is its child and ends with stop(); orvex-sim also ends when its parent does.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

# Users of the broker: the bridges, an operator who may command, a dashboard that only reads.
USERS = {
    "bridge": "bridge-secret",
    "operator": "operator-secret",
    "dashboard": "dashboard-secret",
}

ACL = """\
user bridge
topic readwrite orvex/#

user operator
topic read orvex/#
topic write orvex/+/+/set
topic write orvex/+/+/get

user dashboard
topic read orvex/#
"""


# The broker's largest message, as in packaging/dashboard/orvex-dashboard.conf.
MESSAGE_SIZE_LIMIT = 262144

# A channel as orvex-sim starts it (the dump's format).
DEFAULT_CHANNEL = {
    "output": False, "lamp": "normal", "current": 0, "max_current": 400, "max_current_auto": False,
    "trigger": False, "source": "internal", "frequency": 50, "mode": "level", "polarity": "high",
    "delay": 10, "delay_unit": "us", "duration": 100, "duration_unit": "us", "boost": False,
    "boost_percent": 100,
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def await_true(what, predicate, timeout=20.0, interval=0.05):
    """Polls predicate until it returns something true; raises naming what never happened."""
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} within {timeout} s")
        time.sleep(interval)


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def readable_dir(prefix):
    """A scratch folder that the broker's own user (mosquitto drops root) can read."""
    path = Path(tempfile.mkdtemp(prefix=prefix))
    path.chmod(0o755)
    return path


def node_modules():
    """The dashboard's node_modules in the build tree (MQTT.js for the helper scripts)."""
    dist = os.environ.get("ORVEX_DASHBOARD_DIST")
    path = Path(dist).parent / "node_modules" if dist else \
        Path(__file__).resolve().parents[2] / "build" / "native" / "dashboard" / "node_modules"
    if not (path / "mqtt").is_dir():
        raise FileNotFoundError(f"{path} holds no MQTT.js: build the target orvex_dashboard")
    return path


def node_script(path, *args, **popen):
    """A Node script of the repository with the dashboard's node_modules on its path."""
    return subprocess.Popen([shutil.which("node") or "/usr/bin/node", str(path), *map(str, args)],
                            env=dict(os.environ, NODE_PATH=str(node_modules())), **popen)


def program(env_name, build_relative):
    """A program of the native build: from the environment (ctest sets it) or the build tree."""
    value = os.environ.get(env_name)
    path = Path(value) if value else Path(__file__).resolve().parents[2] / "build" / "native" / build_relative
    if not (path.is_file() and os.access(path, os.X_OK)):
        raise FileNotFoundError(f"{path} is missing: build it (cmake --build build/native --target "
                                f"{path.name}) or set {env_name}")
    return str(path)


class Broker:
    """mosquitto with a TCP listener and a WebSockets listener whose http_dir is `www`."""

    def __init__(self, work, www, users=USERS, acl=ACL, extra="", queue=100000):
        self.work = Path(work)
        self.www = Path(www)
        self.tcp_port = free_port()
        self.ws_port = free_port()
        self.process = None
        passwd = self.work / "passwd"
        passwd.write_text("")
        for user, password in users.items():
            subprocess.run(["mosquitto_passwd", "-b", str(passwd), user, password], check=True)
        passwd.chmod(0o644)
        (self.work / "acl").write_text(acl)
        (self.work / "acl").chmod(0o644)
        self.conf = self.work / "mosquitto.conf"
        self.conf.write_text(
            "per_listener_settings false\n"
            "allow_anonymous false\n"
            f"password_file {passwd}\n"
            f"acl_file {self.work / 'acl'}\n"
            "persistence false\n"
            "set_tcp_nodelay true\n"
            # A page's subscription queues every retained message of the plant at once (None:
            # mosquitto's default, 1000).
            + (f"max_queued_messages {queue}\n" if queue else "") +
            # As the example configurations: a message above this is dropped by the broker.
            f"message_size_limit {MESSAGE_SIZE_LIMIT}\n"
            f"listener {self.tcp_port} 127.0.0.1\n"
            f"listener {self.ws_port} 127.0.0.1\n"
            "protocol websockets\n"
            "socket_domain ipv4\n"  # else mosquitto 2.0.11 listens on every address
            f"http_dir {self.www}\n" + extra)
        self.conf.chmod(0o644)
        self.log = self.work / "mosquitto.log"

    @property
    def page_url(self):
        return f"http://127.0.0.1:{self.ws_port}/"

    @property
    def ws_url(self):
        return f"ws://127.0.0.1:{self.ws_port}/"

    def start(self):
        binary = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen([binary, "-c", str(self.conf)], stdout=log, stderr=log)
        await_true("mosquitto listening (see " + str(self.log) + ")",
                   lambda: self._check_alive() and listening(self.tcp_port) and listening(self.ws_port))

    def _check_alive(self):
        if self.process.poll() is not None:
            raise RuntimeError("mosquitto ended: " + self.log.read_text(errors="replace"))
        return True

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        self.process = None

    def publish(self, topic, payload, user="operator", retain=False):
        """Publishes at QoS 1; the payload goes through stdin (a command line holds no 1 MiB)."""
        cmd = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.tcp_port), "-u", user,
               "-P", USERS[user], "-t", topic, "-s", "-q", "1"]
        data = payload if isinstance(payload, bytes) else payload.encode()
        subprocess.run(cmd + (["-r"] if retain else []), input=data, check=True, timeout=10)

    def read_retained(self, topic, user="operator"):
        """The retained payload of one topic, or None."""
        cmd = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.tcp_port), "-u", user, "-P", USERS[user],
               "-t", topic, "-C", "1", "-W", "1", "--retained-only"]
        result = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
        return result.stdout.strip() or None


class SimLine:
    """orvex-sim on a pseudo-terminal with several device numbers and a control socket."""

    def __init__(self, work, name, addresses, extra=()):
        self.work = Path(work)
        self.link = self.work / name
        self.control_path = self.work / (name + ".ctl")
        self.log = self.work / (name + ".frames")
        self.addresses = list(addresses)
        self.extra = list(extra)
        self.process = None

    def start(self):
        cmd = [program("ORVEX_SIM", "tools/orvex-sim"), "--link", str(self.link),
               "--address", ",".join(str(a) for a in self.addresses), "--control", str(self.control_path),
               "--log", str(self.log), *self.extra]
        self.process = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=open(self.work / "sim.err", "ab"))
        await_true("orvex-sim's control socket answering", lambda: self._ping())

    def _ping(self):
        if self.process.poll() is not None:
            raise RuntimeError("orvex-sim ended with status %d" % self.process.returncode)
        try:
            return self.control("ping") == "ok"
        except OSError:
            return False

    def control(self, line):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(str(self.control_path))
            s.sendall((line + "\n").encode())
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = s.recv(256)
                if not chunk:
                    break
                answer += chunk
        return answer.decode().strip()

    def frames(self):
        return self.log.read_text().splitlines() if self.log.exists() else []

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)


class Bridge:
    """orvex-bridge for one site and host, over the broker's TCP listener as the user `bridge`."""

    def __init__(self, work, broker, site, host, lines, poll_interval=0.5):
        self.work = Path(work)
        self.config = self.work / f"bridge-{host}.json"
        self.config.write_text(json.dumps({
            "site": site, "host": host, "poll_interval": poll_interval,
            "broker": {"host": "127.0.0.1", "port": broker.tcp_port, "keepalive": 5,
                       "username": "bridge", "password_env": "ORVEX_TEST_BRIDGE_PASSWORD"},
            "lines": [{"port": str(line.link),
                       "controllers": [{"device_number": a, "id": cid} for a, cid in ids]}
                      for line, ids in lines],
        }, indent=2))
        self.log = self.work / f"bridge-{host}.log"
        self.process = None

    def start(self):
        env = dict(os.environ, ORVEX_TEST_BRIDGE_PASSWORD=USERS["bridge"])
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen([program("ORVEX_BRIDGE", "bridge/orvex-bridge"), "--config",
                                             str(self.config)], stdout=log, stderr=log, env=env)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=15)
        self.process = None


class DemoPlant:
    """Site plant-a: one bridge (host station-1) with two lines, one controller each.

    Line 1: controller `st1-top`, channel 1 on at 250 mA, channel 2's lamp open.
    Line 2: controller `st1-side`, every lamp normal; channel 5 refuses commands.
    """

    SITE = "plant-a"
    HOST = "station-1"

    def __init__(self, www, poll_interval=0.5):
        self.work = readable_dir("orvex-dash-")
        self.www = Path(www)
        self.broker = Broker(self.work, self.www)
        state = self.work / "top.json"
        channel1 = dict(DEFAULT_CHANNEL, channel=1, output=True, current=250, trigger=True, mode="edge",
                        boost=True, boost_percent=150)
        state.write_text(json.dumps({"address": 1, "channels": [channel1]}))
        self.line1 = SimLine(self.work, "line1", [1], ["--state", str(state), "--lamp", "2=open"])
        self.line2 = SimLine(self.work, "line2", [1], ["--refuse", "5"])
        self.bridge = Bridge(self.work, self.broker, self.SITE, self.HOST,
                             [(self.line1, [(1, "st1-top")]), (self.line2, [(1, "st1-side")])],
                             poll_interval=poll_interval)

    def start(self):
        self.broker.start()
        self.line1.start()
        self.line2.start()
        self.bridge.start()
        for cid in ("st1-top", "st1-side"):
            await_true(f"{cid} online in its summary", lambda: summary_online(self.broker, self.SITE, cid))

    def stop(self):
        for part in (self.bridge, self.line1, self.line2, self.broker):
            try:
                part.stop()
            except Exception:  # noqa: BLE001 - the rest must still stop
                pass

    def remove(self):
        shutil.rmtree(self.work, ignore_errors=True)


def summary_online(broker, site, cid):
    """Whether the controller's retained summary says online."""
    text = broker.read_retained(f"orvex/{site}/{cid}/summary")
    try:
        return json.loads(text)["availability"] == "online" if text else False
    except (ValueError, KeyError, TypeError):
        return False


def serve_copy(dist):
    """A world-readable copy of the built page for the broker's http_dir."""
    www = readable_dir("orvex-www-")
    shutil.copytree(dist, www, dirs_exist_ok=True)
    for root, dirs, files in os.walk(www):
        for d in dirs:
            os.chmod(os.path.join(root, d), 0o755)
        for f in files:
            os.chmod(os.path.join(root, f), 0o644)
    return www
