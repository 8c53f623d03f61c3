"""A plant across sites: two site brokers, each with a gateway (orvex-bridge) and a simulated
line, carried into a central broker by the example bridge configuration
(packaging/dashboard/orvex-site-bridge.conf); the dashboard on the central broker shows both
sites, commands a site's controller, and shows a site whose link drops as unknown, then live."""

import shutil

import pytest
from selenium.webdriver.common.by import By

from conftest import POLL_SECONDS, TOP, log_in, open_controller, switch_output, tile, tile_state, wait
from plant import USERS, Bridge, Broker, SimLine, await_true, readable_dir, summary_online

EXAMPLE = TOP / "packaging" / "dashboard" / "orvex-site-bridge.conf"
SITES = {"plant-a": "a-top", "plant-b": "b-top"}


class Site:
    """One site's broker with a gateway and a line of one controller."""

    def __init__(self, work, www, name, cid):
        self.name, self.cid = name, cid
        self.broker = Broker(work, www)
        self.line = SimLine(work, f"line-{name}", [1])
        self.bridge = Bridge(work, self.broker, name, f"gw-{name}", [(self.line, [(1, cid)])], poll_interval=POLL_SECONDS)

    def start(self):
        self.broker.start()
        self.line.start()
        self.bridge.start()
        await_true(f"{self.cid} online in its summary", lambda: summary_online(self.broker, self.name, self.cid))

    def stop(self):
        for part in (self.bridge, self.line, self.broker):
            try:
                part.stop()
            except Exception:  # noqa: BLE001 - the rest must still stop
                pass


def central_conf(site):
    """The example for one site, pointed at the site's broker on this machine without TLS."""
    text = EXAMPLE.read_text()
    for old, new in (("plant-a-broker.example:8883", f"127.0.0.1:{site.broker.tcp_port}"),
                     ("bridge_cafile /etc/mosquitto/certs/ca.crt\n", ""),
                     ("remote_username central", "remote_username operator"),
                     ("remote_password CHANGE-ME", f"remote_password {USERS['operator']}"),
                     ("restart_timeout 2 30", "restart_timeout 1 1"),
                     ("plant-a", site.name)):
        assert old in text, f"the example no longer names {old}"
        text = text.replace(old, new)
    return text


@pytest.fixture
def sites(www):
    work = readable_dir("orvex-sites-")
    for name in (*SITES, "central"):
        (work / name).mkdir()
        (work / name).chmod(0o755)
    parts = {name: Site(work / name, www, name, cid) for name, cid in SITES.items()}
    central = None
    try:
        for site in parts.values():
            site.start()
        central = Broker(work / "central", www, extra="".join(central_conf(s) for s in parts.values()))
        central.start()
        yield central, parts
    finally:
        if central:
            central.stop()
        for site in parts.values():
            site.stop()
        shutil.rmtree(work, ignore_errors=True)


def test_central_dashboard_shows_and_commands_both_sites(sites, browser):
    central, parts = sites
    log_in(browser, central)
    wait(browser, "both sites' controllers", lambda d: all(tile_state(d, cid) == "normal" for cid in SITES.values()),
         timeout=30)
    wait(browser, "a group per site", lambda d: {h.get_attribute("data-site") for h in d.find_elements(
        By.CSS_SELECTOR, ".row.head.group")} == set(SITES))
    # Diagnostics stay at the site: the central broker holds none.
    assert central.read_retained("orvex/+/bridge/+/lines/+/diagnostics") is None

    # A command from the central page reaches site B's controller, and its answer comes back.
    site_b = parts["plant-b"]
    open_controller(browser, "plant-b", "b-top")
    row = browser.find_element(By.CSS_SELECTOR, 'section.controller-page tr.ch[data-channel="3"]')
    switch_output(row)
    wait(browser, "ok from site B", lambda d: row.find_elements(By.CSS_SELECTOR, ".answer.ok"), timeout=20)
    assert [f for f in site_b.line.frames() if f.upper().startswith("64 06 10 01 01 03 00 01")]
    browser.execute_script("location.hash = '#/'")

    # Site A's link drops: its controller is unknown, site B's stays live; then A is live again.
    # Killed, so that no will of the site's clients crosses first: only the link tells.
    site_a = parts["plant-a"]
    site_a.broker.process.kill()
    site_a.broker.process.wait()
    wait(browser, "a-top unknown", lambda d: tile_state(d, "a-top") == "unknown", timeout=20)
    assert tile(browser, "a-top").find_element(By.CLASS_NAME, "why").text == "site link central down"
    assert tile_state(browser, "b-top") == "normal"
    site_a.broker.start()
    wait(browser, "a-top normal again", lambda d: tile_state(d, "a-top") == "normal", timeout=40)
    assert site_a.line.control("lamp 2 open") == "ok"
    wait(browser, "a-top's new fault through the link", lambda d: tile_state(d, "a-top") == "lamp_fault", timeout=30)
