"""The wall display: a kiosk listener on the loopback whose anonymous clients may only read (the
configuration of docs/dashboard.md), and the page opened with ?wall: it connects by itself, read
only and large, again after a reload, with no password anywhere."""

import json
import shutil
import subprocess
import time

import pytest
from selenium.webdriver.common.by import By

from conftest import count, tile_state, wait
from plant import USERS, await_true, free_port, listening, readable_dir

WALL_ACL = "# Anonymous clients (the wall): read the plant, nothing else.\ntopic read orvex/#\n"


@pytest.fixture
def kiosk(www):
    work = readable_dir("orvex-wall-")
    passwd, acl, wall_acl = work / "passwd", work / "acl", work / "wall.acl"
    passwd.write_text("")
    subprocess.run(["mosquitto_passwd", "-b", str(passwd), "bridge", USERS["bridge"]], check=True)
    acl.write_text("user bridge\ntopic readwrite orvex/#\n")
    wall_acl.write_text(WALL_ACL)
    tcp, wall = free_port(), free_port()
    conf = work / "mosquitto.conf"
    conf.write_text(
        "per_listener_settings true\n"
        f"listener {tcp} 127.0.0.1\n"
        f"password_file {passwd}\nacl_file {acl}\n"
        f"listener {wall} 127.0.0.1\nprotocol websockets\nsocket_domain ipv4\nhttp_dir {www}\n"
        f"allow_anonymous true\nacl_file {wall_acl}\n")
    for path in work.iterdir():
        path.chmod(0o644)
    log = open(work / "mosquitto.log", "wb")
    broker = subprocess.Popen(["mosquitto", "-c", str(conf)], stdout=log, stderr=log)
    try:
        await_true("the kiosk broker listening", lambda: broker.poll() is None and listening(tcp) and listening(wall))
        yield {"tcp": tcp, "wall": wall}
    finally:
        broker.terminate()
        broker.wait(timeout=10)
        log.close()
        shutil.rmtree(work, ignore_errors=True)


def put(kiosk, topic, payload):
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(kiosk["tcp"]), "-u", "bridge", "-P", USERS["bridge"],
                    "-t", topic, "-s", "-r", "-q", "1"], input=payload.encode(), check=True, timeout=10)


def test_the_wall_connects_by_itself_read_only_and_again_after_a_reload(kiosk, browser):
    put(kiosk, "orvex/plant-a/bridge/station-1/status", "online")
    put(kiosk, "orvex/plant-a/st1-top/summary", json.dumps({
        "availability": "online", "bridge": "station-1", "lamp_faults": [2], "channel_faults": [], "outputs_on": [],
        "last_read": time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime()), "poll_interval_s": 1, "state_seq": 1}))
    browser.get(f"http://127.0.0.1:{kiosk['wall']}/?wall")
    for attempt in ("first", "after a reload"):
        wait(browser, f"connected {attempt}", lambda d: d.find_element(By.ID, "connection").get_attribute("data-state")
             == "connected")
        assert not browser.find_element(By.ID, "login-view").is_displayed()
        assert "wall" in browser.find_element(By.TAG_NAME, "body").get_attribute("class")
        assert browser.find_element(By.ID, "readonly-badge").is_displayed()
        wait(browser, "st1-top's fault", lambda d: tile_state(d, "st1-top") == "lamp_fault")
        assert count(browser, "lamp_faults") == 1
        browser.refresh()
    wait(browser, "connected", lambda d: d.find_element(By.ID, "connection").get_attribute("data-state") == "connected")
    browser.execute_script("location.hash = '#/c/plant-a/st1-top'")
    wait(browser, "the controller's page", lambda d: d.find_elements(By.CSS_SELECTOR, "section.controller-page"))
    assert not browser.find_elements(By.CSS_SELECTOR, "section.controller-page button[class^=cmd]")
