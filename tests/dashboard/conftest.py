"""The browser tests' fixtures: the built page, a demo plant (mosquitto serving the page over
WebSockets, orvex-bridge, two orvex-sim lines) and headless Debian Chromium under selenium.

Every program is required: a missing one fails the tests, none is skipped.
"""

import os
import shutil
import tempfile
from pathlib import Path

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from plant import USERS, Broker, DemoPlant, readable_dir, serve_copy

TOP = Path(__file__).resolve().parents[2]
# The poll interval of the test bridge: a lamp fault must show within it (plus a read).
POLL_SECONDS = 0.5


def dashboard_dist():
    path = Path(os.environ.get("ORVEX_DASHBOARD_DIST", TOP / "build" / "native" / "dashboard" / "dist"))
    assert (path / "index.html").is_file() and (path / "app.js").is_file(), \
        f"{path} holds no built dashboard: build the native tree (target orvex_dashboard)"
    return path


def chrome_options(profile, extra=()):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--window-size=1400,1000", f"--user-data-dir={profile}", *extra):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return options


def start_browser(extra=()):
    profile = tempfile.mkdtemp(prefix="orvex-chromium-")
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    assert Path(driver_path).is_file(), "chromedriver is missing: apt-get install chromium-driver"
    driver = webdriver.Chrome(service=Service(driver_path), options=chrome_options(profile, extra))
    driver.orvex_profile = profile
    return driver


def quit_browser(driver):
    driver.quit()
    shutil.rmtree(driver.orvex_profile, ignore_errors=True)


@pytest.fixture(scope="module")
def www():
    path = serve_copy(dashboard_dist())
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def plant(www):
    demo = DemoPlant(www, poll_interval=POLL_SECONDS)
    try:
        demo.start()
        yield demo
    finally:
        demo.stop()
        demo.remove()


@pytest.fixture
def broker(www):
    """A broker serving the page, with no plant on it."""
    work = readable_dir("orvex-dash-broker-")
    server = Broker(work, www)
    try:
        server.start()
        yield server
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


@pytest.fixture(scope="session")
def chromium():
    """One Chromium for every test: starting one costs seconds of the CI run. It takes the
    certificates that the TLS tests make for 127.0.0.1 (no test reaches another host)."""
    driver = start_browser(["--ignore-certificate-errors"])
    yield driver
    quit_browser(driver)


@pytest.fixture
def browser(chromium):
    """The shared Chromium on a blank page; each broker is a new origin, with storage of its own."""
    chromium.get("about:blank")
    yield chromium
    chromium.get("about:blank")


def wait(driver, what, predicate, timeout=15):
    """Waits for predicate(driver) to give something true; the message names what never came."""
    # The plant view draws only what is on screen and redraws its rows: a node may go stale.
    return WebDriverWait(driver, timeout, poll_frequency=0.05,
                         ignored_exceptions=(StaleElementReferenceException,)).until(predicate, message=what)


def log_in(driver, broker, user="operator", read_only=False, site="", page_url=None, ws_url=None,
           password=None):
    driver.get(page_url or broker.page_url)
    wait(driver, "the login form", lambda d: d.find_element(By.ID, "login-view").is_displayed())
    password = password or USERS[user]
    for field, value in (("url", ws_url or broker.ws_url), ("user", user), ("password", password), ("site", site)):
        box = driver.find_element(By.ID, field)
        box.clear()
        box.send_keys(value)
    if driver.find_element(By.ID, "readonly").is_selected() != read_only:
        driver.find_element(By.ID, "readonly").click()
    driver.find_element(By.ID, "connect").click()
    wait(driver, "connected", lambda d: d.find_element(By.ID, "connection").get_attribute("data-state") == "connected")


def tile(driver, cid, area="group"):
    """The tile of a controller on screen, in the problems list or in its group."""
    found = driver.find_elements(By.CSS_SELECTOR, f'a.tile[data-id="{cid}"][data-area="{area}"]')
    return found[0] if found else None


def tile_state(driver, cid, area="group"):
    found = tile(driver, cid, area)
    return found.get_attribute("data-state") if found else None


def count(driver, name):
    return int(driver.find_element(By.CSS_SELECTOR, f'.count[data-count="{name}"]').get_attribute("data-n"))


def open_controller(driver, site, cid):
    """The controller's page, by its address (as a click on its tile goes there)."""
    driver.execute_script("location.hash = arguments[0]", f"#/c/{site}/{cid}")
    return wait(driver, f"the page of {cid}", lambda d: d.find_elements(
        By.CSS_SELECTOR, f'section.controller-page[data-id="{cid}"] tr.ch[data-lamp]'))


def switch_output(channel_row):
    """Switches a channel's output from its row on a controller's page: the button, then the
    confirmation it asks for."""
    # The commands come with the controller's first classification on its page.
    wait(channel_row.parent, "the output command", lambda d: channel_row.find_elements(By.CLASS_NAME, "cmd-output"))
    channel_row.find_element(By.CLASS_NAME, "cmd-output").click()
    confirm = channel_row.find_element(By.CLASS_NAME, "cmd-confirm")
    assert confirm.is_displayed() and confirm == channel_row.parent.switch_to.active_element
    confirm.click()
