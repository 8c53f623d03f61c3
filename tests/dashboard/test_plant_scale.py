"""Problems first at plant scale: 5000 healthy controllers' summaries, published by a script in
the bridge's format on a real mosquitto, with one offline, one silent (its last read ten
minutes old) and one with a lamp fault, whatever their ids; each is on the first screen."""

import shutil
import subprocess
from pathlib import Path

from selenium.webdriver.common.by import By

from conftest import count, log_in, wait
from plant import USERS, Broker, node_script, readable_dir

PUBLISHER = Path(__file__).resolve().parents[2] / "bench" / "dashboard" / "publish_plant.cjs"
TROUBLE = {"ctl-0077": ("site-9", "offline", "offline"), "ctl-0499": ("site-10", "silent", "unknown"),
           "ctl-0321": ("site-7", "lamp", "lamp_fault")}


def on_first_screen(driver, cid):
    return driver.execute_script("""
        const tile = document.querySelector(`a.tile[data-id="${arguments[0]}"]`);
        if (!tile) return null;
        const box = tile.getBoundingClientRect();
        return box.top >= 0 && box.bottom <= window.innerHeight && box.left >= 0 && box.right <= window.innerWidth
          ? tile.dataset.state : null;""", cid)


def test_one_troubled_controller_among_5000_is_on_the_first_screen(www, browser):
    work = readable_dir("orvex-dash-scale-")
    broker = Broker(work, www)
    broker.start()
    specials = [f"{kind}:{site}/{cid}" + (":4" if kind == "lamp" else "") for cid, (site, kind, _) in TROUBLE.items()]
    publisher = node_script(PUBLISHER, broker.ws_url, "bridge", USERS["bridge"], 10, 500, *specials,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert publisher.stdout.readline().startswith("ready 5020 "), "the publisher did not put the plant up"
        log_in(browser, broker, user="dashboard", read_only=True)
        wait(browser, "5000 controllers counted", lambda d: count(d, "controllers") == 5000, timeout=60)
        for cid, (_, _, state) in TROUBLE.items():
            wait(browser, f"{cid} {state} on the first screen", lambda d, c=cid: on_first_screen(d, c) == state,
                 timeout=30)
        assert count(browser, "online") == 4998 and count(browser, "offline") == 1
        # The page holds the screen, not the plant.
        assert browser.execute_script("return document.querySelectorAll('a.tile').length") < 400
        # Search and filter reach a healthy one far down the list.
        browser.find_element(By.ID, "search").send_keys("ctl-0450")
        wait(browser, "ten matches, one per site", lambda d: len(d.find_elements(
            By.CSS_SELECTOR, 'a.tile[data-id="ctl-0450"][data-state="normal"]')) == 10)
        browser.find_element(By.CSS_SELECTOR, '#site-filter option[value="site-3"]').click()
        wait(browser, "one match", lambda d: len(d.find_elements(By.CSS_SELECTOR, 'a.tile[data-id="ctl-0450"]')) == 1)
    finally:
        publisher.kill()
        publisher.wait()
        broker.stop()
        shutil.rmtree(work, ignore_errors=True)
