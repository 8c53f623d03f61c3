"""Problems first at plant scale: 5000 healthy controllers' summaries, published by a script in
the bridge's format on a real mosquitto, with one offline, one silent (its last read ten
minutes old) and one with a lamp fault, whatever their ids; each is on the first screen."""

import shutil
import subprocess
from pathlib import Path

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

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

        # The table of what is shown, sorted by site in natural order, exported as it is.
        browser.find_element(By.CSS_SELECTOR, '#site-filter option[value="all"]').click()
        browser.find_element(By.ID, "view-mode").click()
        wait(browser, "ten rows", lambda d: len(d.find_elements(By.CSS_SELECTOR, 'a.trow[data-id="ctl-0450"]')) == 10)
        browser.execute_script("""
            window.__csv = null;
            const make = URL.createObjectURL;
            URL.createObjectURL = (blob) => { window.__csv = blob.text(); return make(blob); };""")
        browser.find_element(By.ID, "export-csv").click()
        csv = browser.execute_async_script("window.__csv.then(arguments[arguments.length - 1])").split("\r\n")
        assert csv[0] == "site,id,state,last_read,bridge" and csv[-1] == ""
        assert [line.split(",")[0] for line in csv[1:-1]] == [f"site-{n}" for n in range(1, 11)]
        assert all(line.split(",")[1] == "ctl-0450" and line.split(",")[4] == f"bench-{n}"
                   for n, line in enumerate(csv[1:-1], 1))
        browser.find_element(By.CSS_SELECTOR, '.row.thead [data-sort="site"]').click()  # again: descending
        wait(browser, "site-10 first", lambda d: d.find_element(By.CSS_SELECTOR, "a.trow").get_attribute("data-site")
             == "site-10")
        browser.find_element(By.ID, "view-mode").click()
        browser.find_element(By.ID, "search").send_keys(Keys.CONTROL, "a", Keys.BACKSPACE)

        # Tab goes on over every tile, not only those drawn: 400 presses from the first problem
        # reach the 398th tile of site-1 (after the three problems).
        wait(browser, "the whole plant again", lambda d: d.find_elements(By.CSS_SELECTOR, 'a.tile[data-area="problems"]'))
        first = browser.find_element(By.CSS_SELECTOR, 'a.tile[data-area="problems"]')
        browser.execute_script("arguments[0].focus()", first)
        ActionChains(browser).send_keys(Keys.TAB * 400).perform()
        focused = browser.switch_to.active_element
        assert (focused.get_attribute("data-site"), focused.get_attribute("data-id")) == ("site-1", "ctl-0398")

        # Time texts tick: the silent one's age grows without any message.
        browser.execute_script("window.scrollTo(0, 0)")
        wait(browser, "the problems drawn", lambda d: d.find_elements(
            By.CSS_SELECTOR, 'a.tile[data-area="problems"][data-id="ctl-0499"]'))
        why = lambda d: d.find_element(By.CSS_SELECTOR, 'a.tile[data-area="problems"][data-id="ctl-0499"] .why').text
        before = why(browser)
        wait(browser, "the age grown", lambda d: why(d) != before and why(d).startswith("no read for "), timeout=5)
    finally:
        publisher.kill()
        publisher.wait()
        broker.stop()
        shutil.rmtree(work, ignore_errors=True)
