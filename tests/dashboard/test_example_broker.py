"""The example broker configuration that the package ships for the dashboard, run for real: TLS on
both listeners, the page and MQTT over secure WebSockets on one port, and its ACL."""

import json
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest
from selenium.webdriver.common.by import By

from conftest import TOP, log_in, quit_browser, start_browser, tile_state, wait
from plant import await_true, free_port, listening, readable_dir

EXAMPLE = TOP / "packaging" / "dashboard"
PASSWORDS = {"operator": "op-pw", "dashboard": "dash-pw", "bridge-st1": "bridge-pw"}


def ws_listening_addresses(port):
    """The local addresses that listen on the port, as ss shows them."""
    result = subprocess.run(["ss", "-ltnH", f"sport = :{port}"], capture_output=True, text=True, check=True)
    return sorted(line.split()[3] for line in result.stdout.splitlines())


def answers(host, port):
    try:
        with socket.create_connection((host, port), timeout=2):
            return True
    except OSError:
        return False


def test_the_websockets_listener_behind_nginx_listens_on_the_loopback_only():
    """The shipped file, run as it is but for its paths and ports: the plain WebSockets listener
    (passwords in the clear) answers on 127.0.0.1 and on no other address, 127.0.0.2 included."""
    work = readable_dir("orvex-example-loopback-")
    cert, key = work / "broker.crt", work / "broker.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "1", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    (work / "passwd").write_text("")
    shutil.copy(EXAMPLE / "orvex-dashboard.acl", work / "acl")
    tls_port, ws_port = free_port(), free_port()
    conf = (EXAMPLE / "orvex-dashboard-behind-nginx.conf").read_text()
    for old, new in (("/etc/mosquitto/orvex.passwd", work / "passwd"), ("/etc/mosquitto/orvex.acl", work / "acl"),
                     ("/etc/mosquitto/certs/ca.crt", cert), ("/etc/mosquitto/certs/broker.crt", cert),
                     ("/etc/mosquitto/certs/broker.key", key),
                     ("listener 8883\n", f"listener {tls_port} 127.0.0.1\n"),
                     ("listener 8080 127.0.0.1\n", f"listener {ws_port} 127.0.0.1\n")):
        assert old in conf, f"the example no longer names {old!r}"
        conf = conf.replace(old, str(new))
    (work / "mosquitto.conf").write_text(conf)
    for path in work.iterdir():
        path.chmod(0o644)
    log = open(work / "mosquitto.log", "wb")
    broker = subprocess.Popen(["mosquitto", "-c", str(work / "mosquitto.conf")], stdout=log, stderr=log)
    try:
        await_true("the broker listening", lambda: broker.poll() is None and listening(ws_port))
        assert ws_listening_addresses(ws_port) == [f"127.0.0.1:{ws_port}"]
        assert answers("127.0.0.1", ws_port) and not answers("127.0.0.2", ws_port)
    finally:
        broker.terminate()
        broker.wait(timeout=10)
        log.close()
        shutil.rmtree(work, ignore_errors=True)


@pytest.fixture
def example_broker(www):
    work = readable_dir("orvex-example-broker-")
    cert, key = work / "broker.crt", work / "broker.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    passwd = work / "passwd"
    passwd.write_text("")
    for user, password in PASSWORDS.items():
        subprocess.run(["mosquitto_passwd", "-b", str(passwd), user, password], check=True)
    shutil.copy(EXAMPLE / "orvex-dashboard.acl", work / "acl")
    tls_port, wss_port = free_port(), free_port()
    conf = (EXAMPLE / "orvex-dashboard.conf").read_text()
    for old, new in (("/etc/mosquitto/orvex.passwd", passwd), ("/etc/mosquitto/orvex.acl", work / "acl"),
                     ("/etc/mosquitto/certs/ca.crt", cert), ("/etc/mosquitto/certs/broker.crt", cert),
                     ("/etc/mosquitto/certs/broker.key", key), ("/usr/share/orvex/dashboard", www),
                     ("listener 8883", f"listener {tls_port} 127.0.0.1"),
                     ("listener 8443", f"listener {wss_port} 127.0.0.1")):
        assert old in conf, f"the example no longer names {old}"
        conf = conf.replace(old, str(new))
    (work / "mosquitto.conf").write_text(conf)
    for path in work.iterdir():
        path.chmod(0o644)  # mosquitto reads them after dropping root
    log = open(work / "mosquitto.log", "wb")
    broker = subprocess.Popen(["mosquitto", "-c", str(work / "mosquitto.conf")], stdout=log, stderr=log)
    try:
        await_true("the example broker listening", lambda: broker.poll() is None and listening(tls_port)
                   and listening(wss_port))
        yield {"tls_port": tls_port, "wss_port": wss_port, "cert": cert}
    finally:
        broker.terminate()
        broker.wait(timeout=10)
        log.close()
        shutil.rmtree(work, ignore_errors=True)


def publish(broker, user, topic, payload):
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker["tls_port"]), "--cafile", str(broker["cert"]),
                    "-u", user, "-P", PASSWORDS[user], "-t", topic, "-s", "-r", "-q", "1"],
                   input=payload.encode(), check=True, timeout=10)


def retained(broker, user, topic):
    result = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker["tls_port"]), "--cafile",
                             str(broker["cert"]), "-u", user, "-P", PASSWORDS[user], "-t", topic, "-C", "1", "-W", "1",
                             "--retained-only"], capture_output=True, text=True, timeout=10)
    return result.stdout.strip() or None


def summary(lamp_faults):
    return json.dumps({"availability": "online", "bridge": "station-1", "lamp_faults": lamp_faults,
                       "channel_faults": [], "outputs_on": [4], "last_read": time.strftime("%Y-%m-%dT%H:%M:%S.000Z",
                       time.gmtime()), "poll_interval_s": 1, "state_seq": 1})


def test_example_configuration_serves_the_page_and_applies_its_acl(example_broker):
    publish(example_broker, "bridge-st1", "orvex/plant-a/bridge/station-1/status", "online")
    publish(example_broker, "bridge-st1", "orvex/plant-a/st1-top/summary", summary([4]))
    # The ACL: a bridge user cannot publish for another station's controllers.
    publish(example_broker, "bridge-st1", "orvex/plant-a/st9-top/summary", summary([]))
    # message_size_limit: a message above it is dropped, retained or not.
    publish(example_broker, "bridge-st1", "orvex/plant-a/st1-top/ch/1", "x" * 300000)
    assert retained(example_broker, "dashboard", "orvex/plant-a/st1-top/ch/1") is None
    # The test's own self-signed certificate; and HTTP/1.1, because Debian 12's mosquitto offers
    # HTTP/2 on a TLS WebSockets listener and then answers no page request over it.
    driver = start_browser(["--ignore-certificate-errors", "--disable-http2"])
    try:
        url = f"127.0.0.1:{example_broker['wss_port']}/"
        log_in(driver, None, user="dashboard", password=PASSWORDS["dashboard"], read_only=True,
               page_url="https://" + url, ws_url="wss://" + url)
        wait(driver, "st1-top with its lamp fault", lambda d: tile_state(d, "st1-top") == "lamp_fault")
        assert not driver.find_elements(By.CSS_SELECTOR, 'a.tile[data-id="st9-top"]')
    finally:
        quit_browser(driver)
