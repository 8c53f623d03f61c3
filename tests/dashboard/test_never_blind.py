"""What the page says when it cannot hear the broker, what becomes of a command sent then, and
what a station's large messages or a short broker queue do to the page."""

import json
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest
from selenium.webdriver.common.by import By

from conftest import count, log_in, open_controller, switch_output, tile, tile_state, wait
from plant import USERS, Broker, node_script, readable_dir
from test_dashboard import SITE, both_shown, frames_like, output_frame, row

HERE = Path(__file__).resolve().parent
PUBLISHER = HERE.parents[1] / "bench" / "dashboard" / "publish_plant.cjs"
# The page's keepalive is 3 s and MQTT.js gives up at 1.5 times it: blind within 4.5 s.
BLIND_BOUND_S = 8
COMMAND_DEADLINE_S = 5  # the page's wait for an answer, and its commands' deadline


@pytest.fixture
def proxy(plant):
    """A TCP proxy between the page and the broker's WebSockets listener; its process id
    freezes and thaws it."""
    process = subprocess.Popen(["/usr/bin/python3", str(HERE / "tcp_proxy.py"), str(plant.broker.ws_port)],
                               stdout=subprocess.PIPE, text=True)
    try:
        yield process, int(process.stdout.readline())
    finally:
        process.send_signal(signal.SIGCONT)
        process.kill()
        process.wait()


def audit_lines(bridge, channel):
    return [line for line in bridge.log.read_text(errors="replace").splitlines()
            if "audit:" in line and f'"channel":{channel},' in line]


def test_a_frozen_connection_blinds_the_page_and_its_command_never_runs(plant, proxy, browser):
    process, port = proxy
    log_in(browser, plant.broker, ws_url=f"ws://127.0.0.1:{port}/")
    both_shown(browser)
    wait(browser, "the plant loaded", lambda d: d.find_element(By.ID, "plant").get_attribute("data-loading") == "false")
    open_controller(browser, SITE, "st1-side")
    wait(browser, "the commands", lambda d: row(d, 9).find_elements(By.CLASS_NAME, "cmd-output"))[0].click()
    confirm = row(browser, 9).find_element(By.CLASS_NAME, "cmd-confirm")
    process.send_signal(signal.SIGSTOP)
    frozen = time.monotonic()
    confirm.click()

    # Within the bound: the header, the controller, its commands.
    wait(browser, "the page blind", lambda d: d.find_element(By.ID, "connection").get_attribute("data-state")
         != "connected" and d.find_element(By.CSS_SELECTOR, "section.controller-page").get_attribute("data-state")
         == "unknown", timeout=BLIND_BOUND_S)
    blind_after = time.monotonic() - frozen
    assert browser.find_element(By.ID, "connection").text.startswith("Not connected since ")
    assert not browser.find_elements(By.CSS_SELECTOR, "section.controller-page button[class^=cmd]")
    assert "not known since" in browser.find_element(By.CSS_SELECTOR, "section.controller-page .meta").text
    # The plant: every tile, count and bridge head.
    browser.execute_script("location.hash = '#/'")
    wait(browser, "every tile not known", lambda d: tile_state(d, "st1-top") == tile_state(d, "st1-side") == "unknown")
    for cid in ("st1-top", "st1-side"):
        assert tile(browser, cid).find_element(By.CLASS_NAME, "why").text.startswith("not known since")
    for name in ("online", "lamp_faults", "offline", "unknown"):
        text = browser.find_element(By.CSS_SELECTOR, f'.count[data-count="{name}"]').text
        assert "not known since" in text, text
    head = browser.find_element(By.CSS_SELECTOR, ".row.head.group .bridge-status").text
    assert head.startswith("Bridge station-1: not known since"), head
    print(f"blind {blind_after:.1f} s after the freeze")

    # Thawed after the command's deadline: the click's publish crosses late (the old connection's
    # bytes), and the page does not send it again; the bridge runs neither.
    time.sleep(max(0.0, frozen + COMMAND_DEADLINE_S + 1 - time.monotonic()))  # a window, not a wait for an event
    process.send_signal(signal.SIGCONT)
    wait(browser, "connected again", lambda d: d.find_element(By.ID, "connection").get_attribute("data-state")
         == "connected", timeout=30)
    open_controller(browser, SITE, "st1-side")
    wait(browser, "st1-side known again", lambda d: d.find_element(By.CSS_SELECTOR, "section.controller-page")
         .get_attribute("data-state") == "normal", timeout=20)
    # A command after the thaw runs: once it is answered, what crossed before it has been handled.
    switch_output(row(browser, 10))
    wait(browser, "the new command's ok", lambda d: row(d, 10).find_elements(By.CSS_SELECTOR, ".answer.ok"),
         timeout=15)
    assert not frames_like(plant.line2, output_frame(9, True))
    assert not [line for line in audit_lines(plant.bridge, 9) if "result=ok" in line], audit_lines(plant.bridge, 9)
    assert row(browser, 9).get_attribute("data-output") == "off"


def test_large_messages_from_a_station_never_hold_up_another_controllers_fault(plant, browser):
    """250 KB (under the broker's limit) on each plant topic a station's account may write: the
    broker never sends them to the page (its maximum packet size), so another controller's fault
    behind them is not held up; one under that size but over the page's own limit for its topic
    is dropped unread and counted."""
    log_in(browser, plant.broker)
    both_shown(browser)
    ignored = count(browser, "ignored")
    big = json.dumps({"pad": "x" * 250000})
    root = f"orvex/{SITE}/st1-top"
    topics = [f"{root}/events", f"{root}/summary", f"orvex/{SITE}/bridge/station-1/status",
              f"orvex/{SITE}/bridge/station-1/lines/0/diagnostics", f"{root}/events", f"{root}/events"]
    browser.execute_script("""
        window.__orvexSeen = new Promise((resolve) => {
          const seen = () => document.querySelector('a.tile[data-id="st1-side"][data-state="lamp_fault"]');
          new MutationObserver((list, observer) => {
            if (seen()) { observer.disconnect(); resolve(performance.timeOrigin + performance.now()); }
          }).observe(document.getElementById("plant"), { subtree: true, childList: true, attributes: true });
        });""")
    for topic in topics:
        plant.broker.publish(topic, big, user="bridge")
    plant.broker.publish(f"{root}/summary", json.dumps({"pad": "x" * 8000}), user="bridge")
    summary = json.loads(plant.broker.read_retained(f"orvex/{SITE}/st1-side/summary"))
    published = time.time() * 1000
    plant.broker.publish(f"orvex/{SITE}/st1-side/summary", json.dumps(dict(summary, lamp_faults=[3])), user="bridge")
    seen = browser.execute_async_script("window.__orvexSeen.then(arguments[arguments.length - 1])")
    print(f"the fault shown {seen - published:.0f} ms after its publish, behind {len(topics)} x 250 KB")
    assert seen - published < 1000
    wait(browser, "the 8 KB summary counted", lambda d: count(d, "ignored") == ignored + 1, timeout=5)
    assert browser.find_element(By.ID, "connection").get_attribute("data-state") == "connected"
    assert plant.broker.log.read_text().count("Dropping too large outgoing PUBLISH") >= len(topics)


def test_a_short_broker_queue_says_how_much_of_the_plant_is_known(www, browser):
    """mosquitto's default queue (1000 messages) drops most of a 5000-controller plant sent at
    once: the page says so, against the number the bridges' diagnostics tell."""
    work = readable_dir("orvex-dash-queue-")
    broker = Broker(work, www, queue=None)
    broker.start()
    publisher = node_script(PUBLISHER, broker.ws_url, "bridge", USERS["bridge"], 10, 500,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert publisher.stdout.readline().startswith("ready 5020 "), "the publisher did not put the plant up"
        log_in(browser, broker, user="dashboard", read_only=True)
        wait(browser, "the plant loaded", lambda d: d.find_element(By.ID, "plant").get_attribute("data-loading")
             == "false", timeout=60)
        known = browser.find_element(By.CSS_SELECTOR, '.count[data-count="known"]')
        n = int(known.get_attribute("data-n"))
        assert known.get_attribute("data-m") == "5000" and n < 5000
        assert known.text == f"{n} of 5000 known"
        print(f"{n} of 5000 known with the default queue")
    finally:
        publisher.kill()
        publisher.wait()
        broker.stop()
        shutil.rmtree(work, ignore_errors=True)

