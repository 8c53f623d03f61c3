"""The dashboard in headless Chromium against a real broker, bridge and simulated lines."""

import json
import os
import signal
import time
from pathlib import Path

import pytest
from selenium.webdriver.common.by import By

from conftest import POLL_SECONDS, TOP, count, log_in, open_controller, switch_output, tile, tile_state, wait
from plant import MESSAGE_SIZE_LIMIT, USERS

SITE = "plant-a"
# A lamp change is read at the bridge's next poll (the read itself is short on a pty).
FAULT_DEADLINE = POLL_SECONDS + 10  # a deadline, generous for a loaded machine
OK_GREEN = "rgba(27, 127, 59, 1)"


def row(driver, channel):
    return driver.find_element(By.CSS_SELECTOR, f'section.controller-page tr.ch[data-channel="{channel}"]')


def output_frame(channel, on):
    """The output command to device 1 as orvex-sim's --log writes it, without its CRC and tail."""
    return f"64 06 10 01 01 {channel:02X} 00 {1 if on else 0:02X}"


def frames_like(line, prefix):
    return [f for f in line.frames() if f.upper().startswith(prefix)]


def both_shown(driver, state_of=None):
    state_of = state_of or {"st1-top": "lamp_fault", "st1-side": "normal"}
    wait(driver, f"tiles {state_of}", lambda d: all(tile_state(d, c) == s for c, s in state_of.items()))


def test_plant_view_language_and_controller_page(plant, browser):
    log_in(browser, plant.broker)
    both_shown(browser)
    # The fault first, with its reason; the counts above.
    assert tile(browser, "st1-top", "problems").get_attribute("data-state") == "lamp_fault"
    assert tile(browser, "st1-top").find_element(By.CLASS_NAME, "why").text == "lamp ch 2"
    assert tile(browser, "st1-side", "problems") is None
    assert [count(browser, n) for n in ("controllers", "online", "lamp_faults", "offline")] == [2, 2, 1, 0]
    wait(browser, "the bridge's status in the group's head", lambda d: d.find_element(
        By.CSS_SELECTOR, '.row.head.group .bridge-status').text == "Bridge station-1: online")
    banner = browser.find_element(By.ID, "banner")
    assert banner.is_displayed() and "plant-a · st1-top channel 2" in banner.text
    # The site on every tile; the lines' health from their diagnostics in the bridge's head.
    assert tile(browser, "st1-side").find_element(By.CLASS_NAME, "tsite").text == "plant-a"
    wait(browser, "the lines' health", lambda d: d.find_element(By.CSS_SELECTOR, ".row.head.group .line-health").text
         == "· 2 lines, queue 0, unreachable 0")
    assert browser.find_element(By.CSS_SELECTOR, '.count[data-count="known"]').text == "2 of 2 known"

    # The password is nowhere but in the connection: not in the URL, not in the browser's storage.
    password = USERS["operator"]
    stored = browser.execute_script(
        "return JSON.stringify(Object.assign({}, localStorage)) + JSON.stringify(Object.assign({}, sessionStorage))"
        " + document.cookie")
    assert password not in browser.current_url and password not in stored

    wait(browser, "the plant loaded", lambda d: d.find_element(By.ID, "plant").get_attribute("data-loading") == "false")
    assert not browser.find_element(By.CSS_SELECTOR, ".loading-note").text
    shots = Path(os.environ.get("ORVEX_SCREENSHOT_DIR", TOP / "build" / "screenshots"))
    shots.mkdir(parents=True, exist_ok=True)
    browser.save_screenshot(str(shots / "dashboard.png"))

    # The language switch relabels everything and keeps the connection's state.
    status = browser.find_element(By.ID, "connection")
    colour = status.value_of_css_property("color")
    browser.find_element(By.ID, "lang").click()
    wait(browser, "Chinese texts", lambda d: tile(d, "st1-top").find_element(By.CLASS_NAME, "why").text == "灯 通道 2")
    assert status.get_attribute("data-state") == "connected" and status.text == "已连接"
    assert status.value_of_css_property("color") == colour
    browser.find_element(By.ID, "lang").click()
    wait(browser, "English again", lambda d: d.find_element(By.ID, "connection").text == "Connected")
    assert browser.find_element(By.ID, "connection").get_attribute("data-state") == "connected"

    # A click on the tile opens the controller's page with every channel in full.
    tile(browser, "st1-top").click()
    wait(browser, "the page of st1-top", lambda d: d.find_elements(
        By.CSS_SELECTOR, 'section.controller-page[data-id="st1-top"] tr.ch[data-lamp]'))
    cells = [c.text for c in row(browser, 1).find_elements(By.TAG_NAME, "td")[:7]]
    assert cells == ["1", "normal", "on", "250 / 400", "on · internal, 50 Hz, edge, high/rising",
                     "delay 10 us, duration 100 us", "on 150 %"]
    assert row(browser, 2).get_attribute("data-lamp") == "open"


def test_lamp_fault_turns_tile_red_and_adds_event(plant, browser):
    log_in(browser, plant.broker)
    both_shown(browser)
    assert plant.line2.control("lamp 3 open") == "ok"
    wait(browser, "st1-side in lamp fault", lambda d: tile_state(d, "st1-side", "problems") == "lamp_fault",
         timeout=FAULT_DEADLINE)
    colour = tile(browser, "st1-side").value_of_css_property("background-color")
    assert colour.startswith("rgba(198, 40, 40"), colour
    event = wait(browser, "the fault in the events feed", lambda d: d.find_elements(
        By.CSS_SELECTOR, 'li.event[data-id="st1-side"][data-channel="3"][data-event="lamp_fault"]'),
        timeout=FAULT_DEADLINE)[0]
    assert "lamp open" in event.text
    # Newest first: a recovery goes above the fault.
    assert plant.line2.control("lamp 3 normal") == "ok"
    wait(browser, "the recovery on top of the feed", lambda d: d.find_element(By.CSS_SELECTOR, "ol.events li")
         .get_attribute("data-event") in ("lamp_normal", "state"), timeout=FAULT_DEADLINE)
    wait(browser, "st1-side normal again", lambda d: tile_state(d, "st1-side") == "normal", timeout=FAULT_DEADLINE)


def test_output_click_sends_the_frame_and_records_history(plant, browser):
    log_in(browser, plant.broker)
    both_shown(browser)
    open_controller(browser, SITE, "st1-side")
    assert row(browser, 3).get_attribute("data-output") == "off"
    assert not frames_like(plant.line2, output_frame(3, True))
    switch_output(row(browser, 3))
    wait(browser, "ok beside the button", lambda d: row(d, 3).find_element(By.CSS_SELECTOR, ".answer.ok"))
    assert len(frames_like(plant.line2, output_frame(3, True))) == 1
    wait(browser, "channel 3 on", lambda d: row(d, 3).get_attribute("data-output") == "on")
    # The history: one change of channel 3, newest first, and a sparkline with two values.
    wait(browser, "the change in the history", lambda d: d.find_elements(
        By.CSS_SELECTOR, 'ol.history li[data-channel="3"][data-what="h_output_on"]'))
    assert len(row(browser, 3).find_elements(By.CSS_SELECTOR, "svg.spark rect.band")) == 2


def test_answers_beside_the_controls(plant, browser):
    """Checks before sending, a late answer that must not hide a newer result, a refusal."""
    log_in(browser, plant.broker)
    both_shown(browser)
    open_controller(browser, SITE, "st1-side")
    before = len(plant.line2.frames())
    box = row(browser, 4).find_element(By.CLASS_NAME, "in-current")
    for value, problem in (("401", "current must be at most the channel's maximum, 400 mA"),
                           ("12a", "current (mA) must be a whole number"),
                           ("70000", "current (mA) must be 0 to 65535")):
        box.clear()
        box.send_keys(value)
        row(browser, 4).find_element(By.CLASS_NAME, "cmd-current").click()
        assert row(browser, 4).find_element(By.CSS_SELECTOR, ".cmd .answer.error").text == problem
    assert not [f for f in plant.line2.frames()[before:] if f.upper().startswith("64 06 10 01 02 04")]
    # A command whose answer comes late (the bridge held), then a local error: the late "ok" must
    # not replace the newer error.
    plant.bridge.process.send_signal(signal.SIGSTOP)
    try:
        box.clear()
        box.send_keys("100")
        row(browser, 4).find_element(By.CLASS_NAME, "cmd-current").click()
        box.clear()
        box.send_keys("12a")
        row(browser, 4).find_element(By.CLASS_NAME, "cmd-current").click()
    finally:
        plant.bridge.process.send_signal(signal.SIGCONT)
    wait(browser, "the current applied", lambda d: row(d, 4).find_element(By.CLASS_NAME, "current").text
         .startswith("100 /"), timeout=FAULT_DEADLINE)
    # A later command's answer comes on the same topic after the late one: once it is shown, the
    # late one has been taken too.
    switch_output(row(browser, 7))
    wait(browser, "the later answer", lambda d: row(d, 7).find_elements(By.CSS_SELECTOR, ".answer.ok"))
    answer = row(browser, 4).find_element(By.CSS_SELECTOR, ".cmd:nth-child(2) .answer")
    assert answer.text == "current (mA) must be a whole number" and "error" in answer.get_attribute("class")

    # A refusal names the channel.
    switch_output(row(browser, 5))
    answer = wait(browser, "an error beside the button",
                  lambda d: row(d, 5).find_elements(By.CSS_SELECTOR, ".answer.error"))[0]
    assert answer.text.startswith("refused: ") and "channel 5" in answer.text, answer.text


def test_spoofed_response_on_another_controllers_topic_is_not_shown(plant, browser):
    log_in(browser, plant.broker)
    both_shown(browser)
    open_controller(browser, SITE, "st1-side")
    plant.bridge.process.send_signal(signal.SIGSTOP)  # the real answer waits
    try:
        switch_output(row(browser, 6))
        pending = row(browser, 6).find_element(By.CSS_SELECTOR, ".answer.pending")
        transaction = pending.get_attribute("data-transaction")
        spoof = json.dumps({"transaction": transaction, "status": "error",
                            "error": {"code": "refused", "message": "spoofed"}})
        # The same transaction on st1-top's response topic, and a same-shaped one that is not ours.
        plant.broker.publish(f"orvex/{SITE}/st1-top/response", spoof, user="bridge")
        plant.broker.publish(f"orvex/{SITE}/st1-side/response", json.dumps(
            {"transaction": transaction + "x", "status": "error", "error": {"code": "refused", "message": "other"}}),
            user="bridge")
    finally:
        plant.bridge.process.send_signal(signal.SIGCONT)
    wait(browser, "the real answer", lambda d: row(d, 6).find_elements(By.CSS_SELECTOR, ".answer.ok"))
    assert row(browser, 6).find_element(By.CSS_SELECTOR, ".answer").text == "ok"


def test_broker_restart_shows_reconnection_then_live_data(plant, browser):
    log_in(browser, plant.broker)
    both_shown(browser)
    open_controller(browser, SITE, "st1-side")
    plant.broker.stop()
    wait(browser, "the reconnection shown", lambda d: d.find_element(By.ID, "connection")
         .get_attribute("data-state") == "reconnecting")
    assert "reconnecting" in browser.find_element(By.ID, "connection").text
    # The bridge comes back after the page: between the two the plant is not known.
    plant.bridge.process.send_signal(signal.SIGSTOP)
    try:
        plant.broker.start()
        wait(browser, "connected again", lambda d: d.find_element(By.ID, "connection")
             .get_attribute("data-state") == "connected", timeout=30)
        wait(browser, "st1-side unknown without its bridge", lambda d: d.find_element(
            By.CSS_SELECTOR, "section.controller-page").get_attribute("data-state") == "unknown")
    finally:
        plant.bridge.process.send_signal(signal.SIGCONT)
    # Live again: a lamp fault after the restart reaches the page.
    assert plant.line2.control("lamp 6 short") == "ok"
    wait(browser, "channel 6 short after the restart", lambda d: row(d, 6).get_attribute("data-lamp") == "short",
         timeout=40)
    # The history holds that change once; the retained channels heard again are no change.
    # Read in one script: the page may redraw the list between two WebDriver calls.
    changes = browser.execute_script(
        "return Array.from(document.querySelectorAll(\"ol.history li[data-channel]:not([data-channel=''])\"))"
        ".map(e => [e.dataset.channel, e.dataset.what]);")
    assert changes == [["6", "h_lamp"]], changes
    browser.execute_script("location.hash = '#/'")
    wait(browser, "st1-side's fault on its tile", lambda d: tile_state(d, "st1-side") == "lamp_fault")
    # The events tell that change alone: nothing of what the restart hid and showed again, and
    # st1-top's standing fault not again.
    wait(browser, "st1-side's change in the events", lambda d: d.find_elements(
        By.CSS_SELECTOR, 'li.event[data-id="st1-side"][data-event="state"]'))
    told = browser.execute_script("return Array.from(document.querySelectorAll('ol.events:not(.history) li'))"
                                  ".map(e => [e.dataset.id, e.dataset.event, e.dataset.channel]);")
    assert [e for e in told if e[1] == "state"] == [["st1-side", "state", ""]], told
    assert not [e for e in told if e[0] == "st1-top"], told


def test_broker_restart_without_the_bridge_shows_unknown_never_the_old_state(plant, browser):
    log_in(browser, plant.broker)
    both_shown(browser)
    plant.broker.stop()
    plant.bridge.process.send_signal(signal.SIGKILL)
    plant.bridge.process.wait()
    plant.broker.start()  # no persistence: nothing retained is left
    wait(browser, "connected again", lambda d: d.find_element(By.ID, "connection")
         .get_attribute("data-state") == "connected", timeout=30)
    states = {}

    def all_unknown(d):
        states.update({c: tile_state(d, c) for c in ("st1-top", "st1-side")})
        return set(states.values()) == {"unknown"}
    wait(browser, "both unknown", all_unknown)
    assert count(browser, "online") == 0 and count(browser, "unknown") == 2
    # The fault known before stays, marked stale, with the time since which it is not known.
    assert count(browser, "lamp_faults") == 1
    alarm = browser.find_element(By.CSS_SELECTOR, '#banner li.alarm.stale[data-key="plant-a/st1-top/2"]')
    assert "plant-a · st1-top channel 2: lamp fault since" in alarm.text and "stale: not known since" in alarm.text
    assert tile(browser, "st1-top").get_attribute("data-stale") == "true"


@pytest.mark.parametrize("stop", ["clean stop", "killed"])
def test_stopped_bridge_makes_its_controllers_unknown_without_commands(plant, browser, stop):
    log_in(browser, plant.broker)
    both_shown(browser)
    open_controller(browser, SITE, "st1-side")
    assert row(browser, 1).find_elements(By.CLASS_NAME, "cmd-output")
    assert row(browser, 1).find_element(By.CLASS_NAME, "lamp").value_of_css_property("color") == OK_GREEN
    if stop == "clean stop":
        plant.bridge.stop()
    else:
        # No goodbye: the summaries stay retained "online", only the bridge's will says offline.
        plant.bridge.process.send_signal(signal.SIGKILL)
        plant.bridge.process.wait()
    wait(browser, "st1-side unknown", lambda d: d.find_element(By.CSS_SELECTOR, "section.controller-page")
         .get_attribute("data-state") == "unknown", timeout=20)
    assert not browser.find_elements(By.CSS_SELECTOR, "section.controller-page button[class^=cmd]")
    lamps = [c.value_of_css_property("color") for c in browser.find_elements(By.CSS_SELECTOR, "tr.ch td.lamp")]
    assert lamps and OK_GREEN not in lamps
    assert "bridge station-1 offline" in browser.find_element(By.CSS_SELECTOR, "section.controller-page .meta").text
    browser.execute_script("location.hash = '#/'")
    wait(browser, "both tiles unknown", lambda d: tile_state(d, "st1-top") == tile_state(d, "st1-side") == "unknown")
    # One alarm for the bridge, one event; st1-top's lamp fault kept, marked stale, in the banner.
    alarms = browser.find_elements(By.CSS_SELECTOR, "#banner li.alarm.bridge")
    assert len(alarms) == 1 and alarms[0].text.startswith("Bridge station-1 (site plant-a) offline since ")
    stale = browser.find_element(By.CSS_SELECTOR, '#banner li.alarm.stale[data-key="plant-a/st1-top/2"]')
    assert "stale: not known since" in stale.text
    assert count(browser, "lamp_faults") == 1
    assert "last known: lamp ch 2" in tile(browser, "st1-top").find_element(By.CLASS_NAME, "why").text
    wait(browser, "the bridge's event", lambda d: d.find_elements(By.CSS_SELECTOR, 'li.event[data-event="bridge_offline"]'))
    told = browser.execute_script("return Array.from(document.querySelectorAll('ol.events:not(.history) li'))"
                                  ".map(e => e.dataset.event);")
    assert told == ["bridge_offline"], told


def test_oversized_and_malformed_messages_are_dropped_and_the_page_stays_live(plant, browser):
    log_in(browser, plant.broker)
    both_shown(browser)
    # 1 MiB retained on the site, as a bridge account may publish: the broker's message_size_limit
    # drops it.
    plant.broker.publish(f"orvex/{SITE}/st1-top/ch/1", b"x" * (1 << 20), user="bridge", retain=True)
    assert plant.broker.read_retained(f"orvex/{SITE}/st1-top/ch/1", user="bridge") != "x" * (1 << 20)
    # Below the broker's limit but above the page's, or of the wrong shape: counted, not shown.
    summary = json.loads(plant.broker.read_retained(f"orvex/{SITE}/st1-side/summary"))
    bad = [
        ("st1-side", dict(summary, pad="x" * 4000)),                     # too large for a summary
        ("st1-side", dict(summary, lamp_faults=[3, "7"])),               # wrong type
        ("st1-side", dict(summary, lamp_faults=list(range(1, 18)))),     # too long
        ("st1-side", dict(summary, last_read="yesterday")),              # not a timestamp
        ("x" * 3000, dict(summary, availability="online")),              # a long id, shown cut
    ]
    for cid, doc in bad:
        plant.broker.publish(f"orvex/{SITE}/{cid}/summary", json.dumps(doc), user="bridge")
    # An event with a time that is none is dropped; one of a kind the page does not know is shown
    # as unknown, in grey.
    plant.broker.publish(f"orvex/{SITE}/st1-side/events", json.dumps(
        {"event": "lamp_fault", "channel": 2, "lamp": "open", "timestamp": "2026-13-45T99:00:00Z"}), user="bridge")
    plant.broker.publish(f"orvex/{SITE}/st1-side/events", json.dumps(
        {"event": "flicker", "channel": 2, "timestamp": "2026-12-16T02:00:00.000Z"}), user="bridge")
    assert MESSAGE_SIZE_LIMIT < (1 << 20)
    wait(browser, "5 messages counted", lambda d: count(d, "ignored") == 5, timeout=5)
    event = wait(browser, "the unknown event", lambda d: d.find_elements(By.CSS_SELECTOR, 'li.event[data-event="flicker"]'))[0]
    assert "unknown event (flicker)" in event.text
    assert event.find_element(By.CLASS_NAME, "what").value_of_css_property("color") == "rgba(102, 102, 102, 1)"
    assert not browser.find_elements(By.CSS_SELECTOR, 'li.event[data-id="st1-side"][data-event="lamp_fault"]')
    assert tile_state(browser, "st1-side") == "normal"
    assert browser.find_element(By.ID, "connection").get_attribute("data-state") == "connected"
    # The long id: cut with an ellipsis, whole on hover, and the page no wider than the window.
    long_tile = wait(browser, "the long id's tile", lambda d: tile(d, "x" * 3000))
    assert long_tile.get_attribute("title").startswith(f"{SITE}/{'x' * 3000}")
    # Shortened in the middle, where the ids of one plant differ.
    assert long_tile.find_element(By.CLASS_NAME, "tid").text == "x" * 11 + "…" + "x" * 10
    assert browser.execute_script("return document.documentElement.scrollWidth <= window.innerWidth")
    # Still live: a lamp fault after all that reaches the page.
    assert plant.line2.control("lamp 7 open") == "ok"
    wait(browser, "st1-side's fault", lambda d: tile_state(d, "st1-side") == "lamp_fault", timeout=FAULT_DEADLINE)


def test_read_only_user_cannot_command(plant, browser):
    # The read-only mode offers no command at all.
    log_in(browser, plant.broker, user="dashboard", read_only=True)
    both_shown(browser)
    open_controller(browser, SITE, "st1-side")
    assert not browser.find_elements(By.CSS_SELECTOR, "section.controller-page button[class^=cmd]")
    # Without the mode the broker's ACL refuses the command: MQTT 5's acknowledgement says so at
    # once (well before the 5 s wait for an answer), and nothing reaches the line.
    browser.find_element(By.ID, "logout").click()
    log_in(browser, plant.broker, user="dashboard", read_only=False)
    both_shown(browser)
    open_controller(browser, SITE, "st1-side")
    switch_output(row(browser, 3))
    answer = wait(browser, "the refusal shown", lambda d: row(d, 3).find_elements(By.CSS_SELECTOR, ".answer.error"),
                  timeout=4)[0]
    assert answer.text == "refused by the broker: no right to command"
    assert not frames_like(plant.line2, output_frame(3, True))
    assert row(browser, 3).get_attribute("data-output") == "off"


def test_wrong_password_and_credentials_in_the_url_are_refused(broker, browser):
    browser.get(broker.page_url)
    # A URL with credentials left by an older page is neither shown nor kept.
    browser.execute_script("localStorage.setItem('orvex-dashboard', JSON.stringify({url: arguments[0], user: 'operator'}))",
                           broker.ws_url.replace("ws://", "ws://operator:old-secret@"))
    browser.refresh()
    wait(browser, "the login form", lambda d: d.find_element(By.ID, "login-view").is_displayed())
    assert "old-secret" not in browser.find_element(By.ID, "url").get_attribute("value")
    assert "old-secret" not in browser.execute_script("return JSON.stringify(Object.assign({}, localStorage))")

    url = broker.ws_url.replace("ws://", f"ws://operator:{USERS['operator']}@")
    for field, value in (("url", url), ("user", "operator"), ("password", USERS["operator"])):
        browser.find_element(By.ID, field).clear()
        browser.find_element(By.ID, field).send_keys(value)
    browser.find_element(By.ID, "connect").click()
    assert browser.find_element(By.ID, "login-error").text.startswith("A broker URL must not hold a user or password")
    assert browser.find_element(By.ID, "connection").get_attribute("data-state") == "idle"
    stored = browser.execute_script("return JSON.stringify(Object.assign({}, localStorage, sessionStorage)) + document.cookie")
    assert USERS["operator"] not in stored and USERS["operator"] not in browser.current_url

    for field, value in (("url", broker.ws_url), ("password", "wrong")):
        browser.find_element(By.ID, field).clear()
        browser.find_element(By.ID, field).send_keys(value)
    browser.find_element(By.ID, "connect").click()
    status = wait(browser, "the refusal shown", lambda d: d.find_element(By.CSS_SELECTOR, '#connection[data-state="refused"]'))
    assert status.text.startswith("The broker refused the login")
    assert "wrong" not in browser.current_url


def test_focus_stays_on_a_tile_while_another_controller_changes(plant, browser):
    log_in(browser, plant.broker)
    both_shown(browser)
    browser.execute_script("arguments[0].focus()", tile(browser, "st1-side"))
    assert plant.line1.control("lamp 3 open") == "ok"
    wait(browser, "st1-top's new fault drawn", lambda d: tile(d, "st1-top").find_element(By.CLASS_NAME, "why").text
         == "lamp ch 2, 3", timeout=FAULT_DEADLINE)
    focused = browser.switch_to.active_element
    assert (focused.get_attribute("data-id"), focused.get_attribute("data-area")) == ("st1-side", "group")
    # The filters carry their labels.
    labels = [e.text for e in browser.find_elements(By.CSS_SELECTOR, ".filters label > span")]
    assert labels[:3] == ["Search", "State", "Site"], labels


def test_a_phone_keeps_the_commands_on_screen(plant, browser):
    size = browser.get_window_size()
    browser.set_window_size(390, 844)
    try:
        log_in(browser, plant.broker)
        both_shown(browser)
        # The events come before the plant, in a box of their own.
        assert browser.execute_script("return document.querySelector('aside').getBoundingClientRect().top"
                                      " < document.getElementById('plant').getBoundingClientRect().top")
        open_controller(browser, SITE, "st1-side")
        button = row(browser, 9).find_element(By.CLASS_NAME, "cmd-output")
        browser.execute_script("arguments[0].scrollIntoView()", button)
        assert browser.execute_script("const r = arguments[0].getBoundingClientRect();"
                                      " return r.left >= 0 && r.right <= window.innerWidth", button)
        assert browser.execute_script("return document.documentElement.scrollWidth <= window.innerWidth")
        switch_output(row(browser, 9))
        wait(browser, "ok on the phone", lambda d: row(d, 9).find_elements(By.CSS_SELECTOR, ".answer.ok"))
    finally:
        browser.set_window_size(size["width"], size["height"])


def test_an_acknowledged_lamp_fault_stays_dimmed_across_a_reload_and_a_new_one_breaks_through(plant, browser):
    log_in(browser, plant.broker)
    both_shown(browser)
    key = "plant-a/st1-top/2"
    alarm = wait(browser, "st1-top's alarm", lambda d: d.find_elements(By.CSS_SELECTOR, f'#banner li.alarm[data-key="{key}"]'))[0]
    assert "plant-a · st1-top channel 2: lamp fault since " in alarm.text
    alarm.find_element(By.CSS_SELECTOR, "button.ack").click()
    wait(browser, "acknowledged", lambda d: d.find_elements(By.CSS_SELECTOR, f'#banner li.alarm.acked[data-key="{key}"]'))
    browser.refresh()
    log_in(browser, plant.broker)
    both_shown(browser)
    wait(browser, "still acknowledged after the reload", lambda d: d.find_elements(
        By.CSS_SELECTOR, f'#banner li.alarm.acked[data-key="{key}"]'))
    # A new fault comes first, not acknowledged.
    assert plant.line2.control("lamp 4 open") == "ok"
    wait(browser, "the new alarm first", lambda d: d.find_element(By.CSS_SELECTOR, "#banner li.alarm")
         .get_attribute("data-key") == "plant-a/st1-side/4", timeout=FAULT_DEADLINE)
    assert "acked" not in browser.find_element(By.CSS_SELECTOR, "#banner li.alarm").get_attribute("class")
    # Once the fault clears, its acknowledgement goes with it.
    assert plant.line1.control("lamp 2 normal") == "ok"
    wait(browser, "the cleared alarm gone", lambda d: not d.find_elements(By.CSS_SELECTOR, f'#banner li[data-key="{key}"]'),
         timeout=FAULT_DEADLINE)
    assert key not in browser.execute_script("return localStorage.getItem('orvex-dashboard-acks')")


@pytest.mark.parametrize("link, shown", [
    ("#/c/plant-a/st1-topp", "No controller st1-topp on site plant-a (yet)."),
    ("#/c/plant-a/%E0%A4%A", "This link does not name a controller."),
])
def test_a_link_that_names_no_controller_says_so_and_adds_none(plant, browser, link, shown):
    log_in(browser, plant.broker)
    both_shown(browser)
    browser.execute_script("location.hash = arguments[0]", link)
    wait(browser, "the link's message", lambda d: d.find_element(By.CSS_SELECTOR, "section.not-found .error").text == shown)
    # An event of an id with no summary is listed, and makes no controller either.
    plant.broker.publish(f"orvex/{SITE}/ghost/events", json.dumps(
        {"event": "lamp_fault", "channel": 2, "lamp": "open", "timestamp": "2026-12-16T02:00:00.000Z"}), user="bridge")
    wait(browser, "the ghost's event", lambda d: d.find_elements(By.CSS_SELECTOR, 'li.event[data-id="ghost"]'))
    browser.execute_script("location.hash = '#/'")
    wait(browser, "the plant", lambda d: tile(d, "st1-top"))
    assert count(browser, "controllers") == 2


def test_a_last_read_ahead_of_the_clock_is_never_healthy(plant, browser):
    log_in(browser, plant.broker)
    both_shown(browser)
    summary = json.loads(plant.broker.read_retained(f"orvex/{SITE}/st1-side/summary"))
    ahead = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(time.time() + 120))
    plant.broker.publish(f"orvex/{SITE}/st1-side/summary", json.dumps(dict(summary, last_read=ahead)), user="bridge")
    wait(browser, "st1-side unknown", lambda d: tile_state(d, "st1-side") == "unknown", timeout=5)
    assert tile(browser, "st1-side").find_element(By.CLASS_NAME, "why").text.startswith("clock ahead: last read ")


@pytest.mark.parametrize("typed, error", [("plant-a/#", True), ("+", True), ("Plant-A", False)])
def test_the_site_is_one_of_those_found(plant, browser, typed, error):
    if error:
        browser.get(plant.broker.page_url)
        wait(browser, "the login form", lambda d: d.find_element(By.ID, "login-view").is_displayed())
        for field, value in (("url", plant.broker.ws_url), ("user", "operator"), ("password", USERS["operator"]),
                             ("site", typed)):
            box = browser.find_element(By.ID, field)
            box.clear()
            box.send_keys(value)
        browser.find_element(By.ID, "connect").click()
        assert browser.find_element(By.ID, "login-error").text == "A site is one name, without + # or /"
        assert browser.find_element(By.ID, "login-view").is_displayed()
        return
    # A mistyped site is told, with the sites that are there to choose from.
    log_in(browser, plant.broker, site=typed)
    note = wait(browser, "the note", lambda d: d.find_element(By.CSS_SELECTOR, ".site-note").is_displayed()
                and d.find_element(By.CSS_SELECTOR, ".site-note"))
    assert note.text.startswith("Site Plant-A is not on the broker. Sites found:")
    note.find_element(By.CSS_SELECTOR, 'button.choose-site[data-site="plant-a"]').click()
    both_shown(browser)
    assert not browser.find_element(By.CSS_SELECTOR, ".site-note").is_displayed()


def test_dark_mode_follows_the_system(plant, browser):
    log_in(browser, plant.broker)
    both_shown(browser)
    light = browser.find_element(By.TAG_NAME, "body").value_of_css_property("background-color")
    browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
    try:
        dark = browser.find_element(By.TAG_NAME, "body").value_of_css_property("background-color")
        assert light == "rgba(245, 246, 248, 1)" and dark == "rgba(18, 20, 22, 1)", (light, dark)
    finally:
        browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
