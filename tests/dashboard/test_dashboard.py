"""The dashboard in headless Chromium against a real broker, bridge and simulated lines."""

import os
import signal
from pathlib import Path

import pytest
from selenium.webdriver.common.by import By

from conftest import POLL_SECONDS, TOP, log_in, wait
from plant import USERS

# A lamp change is read at the bridge's next poll (the read itself is short on a pty).
FAULT_DEADLINE = POLL_SECONDS + 10  # a deadline, generous for a loaded machine


def card(driver, cid):
    return driver.find_element(By.CSS_SELECTOR, f'article.controller[data-id="{cid}"]')


def glance(driver, cid, channel):
    return card(driver, cid).find_element(By.CSS_SELECTOR, f'li.ch[data-channel="{channel}"]')


def has_card(cid):
    return lambda d: d.find_elements(By.CSS_SELECTOR, f'article.controller[data-id="{cid}"] li.ch[data-lamp]')


def open_controller(driver, cid):
    card(driver, cid).find_element(By.CSS_SELECTOR, "a.controller-id").click()
    return wait(driver, f"the page of {cid}",
                lambda d: d.find_elements(By.CSS_SELECTOR, f'section.controller-page[data-id="{cid}"] tr.ch[data-lamp]'))


def row(driver, channel):
    return driver.find_element(By.CSS_SELECTOR, f'section.controller-page tr.ch[data-channel="{channel}"]')


def output_frame(channel, on):
    """The output command to device 1 as orvex-sim's --log writes it, without its CRC and tail."""
    return f"64 06 10 01 01 {channel:02X} 00 {1 if on else 0:02X}"


def frames_like(line, prefix):
    return [f for f in line.frames() if f.upper().startswith(prefix)]


def test_page_lists_both_controllers_with_their_values(plant, browser):
    log_in(browser, plant.broker)
    for cid in ("st1-top", "st1-side"):
        wait(browser, f"{cid} on the page", has_card(cid))
    wait(browser, "both available", lambda d: all(
        card(d, c).get_attribute("data-available") == "true" for c in ("st1-top", "st1-side")))

    ch1 = glance(browser, "st1-top", 1)
    assert ch1.get_attribute("data-lamp") == "normal"
    assert ch1.find_element(By.CLASS_NAME, "output").text == "on"
    assert ch1.find_element(By.CLASS_NAME, "current").text == "250/400"
    ch2 = glance(browser, "st1-top", 2)
    assert ch2.get_attribute("data-lamp") == "open" and ch2.find_element(By.CLASS_NAME, "lamp-word").text == "open"
    assert card(browser, "st1-top").find_element(By.CLASS_NAME, "faults").text == "Lamp faults: 1"
    assert card(browser, "st1-side").find_element(By.CLASS_NAME, "faults").text == "Lamp faults: 0"
    assert card(browser, "st1-side").find_element(By.CLASS_NAME, "bridge").text == "Bridge station-1: online"
    banner = browser.find_element(By.ID, "banner")
    assert banner.is_displayed() and "st1-top channel 2 open" in banner.text

    # The password is nowhere but in the connection: not in the URL, not in the browser's storage.
    password = USERS["operator"]
    stored = browser.execute_script(
        "return JSON.stringify(Object.assign({}, localStorage)) + JSON.stringify(Object.assign({}, sessionStorage))")
    assert password not in browser.current_url and password not in stored

    shots = Path(os.environ.get("ORVEX_SCREENSHOT_DIR", TOP / "build" / "screenshots"))
    shots.mkdir(parents=True, exist_ok=True)
    browser.save_screenshot(str(shots / "dashboard.png"))

    # The controller's page shows every channel in full.
    open_controller(browser, "st1-top")
    cells = [c.text for c in row(browser, 1).find_elements(By.TAG_NAME, "td")[:7]]
    assert cells == ["1", "normal", "on", "250 / 400", "on · internal, 50 Hz, edge, high/rising",
                     "delay 10 us, duration 100 us", "on 150 %"]


def test_chinese_texts_by_switch(plant, browser):
    log_in(browser, plant.broker)
    wait(browser, "st1-top on the page", has_card("st1-top"))
    browser.find_element(By.ID, "lang").click()
    wait(browser, "Chinese texts", lambda d: glance(d, "st1-top", 2).find_element(By.CLASS_NAME, "lamp-word").text == "开路")
    assert card(browser, "st1-top").find_element(By.CLASS_NAME, "faults").text == "灯故障：1"


def test_lamp_fault_turns_channel_red_and_adds_event(plant, browser):
    log_in(browser, plant.broker)
    wait(browser, "st1-side on the page", has_card("st1-side"))
    assert glance(browser, "st1-side", 3).get_attribute("data-lamp") == "normal"
    assert plant.line2.control("lamp 3 open") == "ok"
    wait(browser, "channel 3 of st1-side open", lambda d: glance(d, "st1-side", 3).get_attribute("data-lamp") == "open",
         timeout=FAULT_DEADLINE)
    colour = glance(browser, "st1-side", 3).value_of_css_property("background-color")
    assert colour.startswith("rgba(198, 40, 40"), colour
    event = wait(browser, "the fault in the events feed", lambda d: d.find_elements(
        By.CSS_SELECTOR, 'li.event[data-id="st1-side"][data-channel="3"][data-event="lamp_fault"]'),
        timeout=FAULT_DEADLINE)[0]
    assert "lamp open" in event.text
    # Newest first: a recovery goes above the fault.
    assert plant.line2.control("lamp 3 normal") == "ok"
    wait(browser, "the recovery on top of the feed", lambda d: d.find_element(By.CSS_SELECTOR, "ol.events li")
         .get_attribute("data-event") == "lamp_normal", timeout=FAULT_DEADLINE)


def test_output_click_sends_the_frame_and_shows_the_new_state(plant, browser):
    log_in(browser, plant.broker)
    wait(browser, "st1-side on the page", has_card("st1-side"))
    open_controller(browser, "st1-side")
    assert row(browser, 3).get_attribute("data-output") == "off"
    assert not frames_like(plant.line2, output_frame(3, True))
    row(browser, 3).find_element(By.CLASS_NAME, "cmd-output").click()
    wait(browser, "ok beside the button", lambda d: row(d, 3).find_element(By.CSS_SELECTOR, ".answer.ok"))
    assert len(frames_like(plant.line2, output_frame(3, True))) == 1
    wait(browser, "channel 3 on", lambda d: row(d, 3).get_attribute("data-output") == "on")
    assert row(browser, 3).find_element(By.CLASS_NAME, "output").text == "on"


@pytest.mark.parametrize("value, problem", [
    ("401", "current must be at most the channel's maximum, 400 mA"),
    ("12a", "current (mA) must be a whole number"),
    ("70000", "current (mA) must be 0 to 65535"),
])
def test_current_is_checked_before_sending(plant, browser, value, problem):
    log_in(browser, plant.broker)
    wait(browser, "st1-side on the page", has_card("st1-side"))
    open_controller(browser, "st1-side")
    before = len(plant.line2.frames())
    box = row(browser, 4).find_element(By.CLASS_NAME, "in-current")
    box.send_keys(value)
    row(browser, 4).find_element(By.CLASS_NAME, "cmd-current").click()
    answer = row(browser, 4).find_element(By.CSS_SELECTOR, ".cmd .answer.error")
    assert answer.text == problem
    assert not [f for f in plant.line2.frames()[before:] if f.upper().startswith("64 06 10 01 02 04")]


def test_refusal_shows_the_channels_message(plant, browser):
    log_in(browser, plant.broker)
    wait(browser, "st1-side on the page", has_card("st1-side"))
    open_controller(browser, "st1-side")
    row(browser, 5).find_element(By.CLASS_NAME, "cmd-output").click()
    answer = wait(browser, "an error beside the button",
                  lambda d: row(d, 5).find_elements(By.CSS_SELECTOR, ".answer.error"))[0]
    assert answer.text.startswith("refused: ") and "channel 5" in answer.text, answer.text


def test_broker_restart_shows_reconnection_then_live_data(plant, browser):
    log_in(browser, plant.broker)
    wait(browser, "st1-side on the page", has_card("st1-side"))
    plant.broker.stop()
    wait(browser, "the reconnection shown", lambda d: d.find_element(By.ID, "connection")
         .get_attribute("data-state") == "reconnecting")
    assert "reconnecting" in browser.find_element(By.ID, "connection").text
    plant.broker.start()
    wait(browser, "connected again", lambda d: d.find_element(By.ID, "connection")
         .get_attribute("data-state") == "connected", timeout=30)
    # Live again: a lamp fault after the restart reaches the page.
    assert plant.line2.control("lamp 6 short") == "ok"
    wait(browser, "channel 6 short after the restart",
         lambda d: glance(d, "st1-side", 6).get_attribute("data-lamp") == "short", timeout=40)


@pytest.mark.parametrize("stop", ["clean stop", "killed"])
def test_stopped_bridge_shows_its_controllers_unavailable(plant, browser, stop):
    log_in(browser, plant.broker)
    for cid in ("st1-top", "st1-side"):
        wait(browser, f"{cid} available", lambda d, c=cid: d.find_elements(By.CSS_SELECTOR,
             f'article.controller[data-id="{c}"][data-available="true"]'))
    if stop == "clean stop":
        plant.bridge.stop()
    else:
        # No goodbye: the availability stays retained "online", only the bridge's will says offline.
        plant.bridge.process.send_signal(signal.SIGKILL)
        plant.bridge.process.wait()
    for cid in ("st1-top", "st1-side"):
        wait(browser, f"{cid} unavailable", lambda d, c=cid: card(d, c).get_attribute("data-available") == "false")
        assert card(browser, cid).find_element(By.CLASS_NAME, "avail").text == "unavailable"
    assert card(browser, "st1-top").find_element(By.CLASS_NAME, "bridge").text == "Bridge station-1: offline"


def test_read_only_user_cannot_command(plant, browser):
    # The read-only mode offers no command at all.
    log_in(browser, plant.broker, user="dashboard", read_only=True)
    wait(browser, "st1-side on the page", has_card("st1-side"))
    open_controller(browser, "st1-side")
    assert not browser.find_elements(By.CSS_SELECTOR, "section.controller-page button[class^=cmd]")
    # Without the mode the broker's ACL drops the command: nothing reaches the line, and the page
    # says that no response came.
    browser.find_element(By.ID, "logout").click()
    log_in(browser, plant.broker, user="dashboard", read_only=False)
    wait(browser, "st1-side on the page", has_card("st1-side"))
    open_controller(browser, "st1-side")
    row(browser, 3).find_element(By.CLASS_NAME, "cmd-output").click()
    answer = wait(browser, "no response shown", lambda d: row(d, 3).find_elements(By.CSS_SELECTOR, ".answer.error"),
                  timeout=15)[0]
    assert answer.text.startswith("no response within 5 s")
    assert not frames_like(plant.line2, output_frame(3, True))
    assert row(browser, 3).get_attribute("data-output") == "off"


def test_wrong_password_is_refused(plant, browser):
    browser.get(plant.broker.page_url)
    wait(browser, "the login form", lambda d: d.find_element(By.ID, "login-view").is_displayed())
    for field, value in (("url", plant.broker.ws_url), ("user", "operator"), ("password", "wrong")):
        browser.find_element(By.ID, field).send_keys(value)
    browser.find_element(By.ID, "connect").click()
    status = wait(browser, "the refusal shown", lambda d: d.find_element(By.CSS_SELECTOR, '#connection[data-state="refused"]'))
    assert status.text.startswith("The broker refused the login")
    assert "wrong" not in browser.current_url
