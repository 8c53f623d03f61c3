#!/usr/bin/python3
"""The dashboard at plant scale: a publisher (no bridges) puts N controllers' retained state on a
real mosquitto; headless Chromium logs in to the page that mosquitto serves. Prints the time from
the click on Connect to a usable plant view (every controller shown available with its sixteen
channels), and from the publishing of a lamp fault among them to its channel turning red on the
page. Figures only, no verdict.

    bench/dashboard/dashboard_bench.py [--sites 10] [--per-site 100] [--faults 5] [--build build/native]
"""

import argparse
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TOP / "tests" / "dashboard"))

from selenium.webdriver.common.by import By  # noqa: E402

import conftest  # noqa: E402
from plant import USERS, Broker, readable_dir, serve_copy  # noqa: E402

# Clicks Connect and resolves with the milliseconds until every card is available and filled.
USABLE_SCRIPT = """
const [count, done] = [arguments[0], arguments[arguments.length - 1]];
const start = performance.now();
document.getElementById("connect").click();
function check() {
  const ready = document.querySelectorAll('article.controller[data-available="true"]').length;
  const filled = document.querySelectorAll('article.controller li.ch[data-lamp]').length;
  if (ready === count && filled === count * 16)
    done(performance.now() - start);
  else
    requestAnimationFrame(check);
}
requestAnimationFrame(check);
"""

# Resolves with the wall-clock time (ms since the epoch) at which the channel turns open.
FAULT_WATCH_SCRIPT = """
const [site, id, channel, done] = arguments;
const cell = document.querySelector(`article.controller[data-site="${site}"][data-id="${id}"] li.ch[data-channel="${channel}"]`);
const seen = () => cell.dataset.lamp === "open";
const observer = new MutationObserver(() => {
  if (seen()) { observer.disconnect(); done(performance.timeOrigin + performance.now()); }
});
observer.observe(cell, { attributes: true, attributeFilter: ["data-lamp"] });
window.__orvexWatchReady = true;
"""


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sites", type=int, default=10)
    parser.add_argument("--per-site", type=int, default=100)
    parser.add_argument("--faults", type=int, default=5)
    parser.add_argument("--build", default=str(TOP / "build" / "native"))
    args = parser.parse_args()
    build = Path(args.build)
    dist = build / "dashboard" / "dist"
    modules = build / "dashboard" / "node_modules"
    if not (dist / "app.js").is_file() or not (modules / "mqtt").is_dir():
        sys.exit(f"{dist} is not built: cmake --build {build} --target orvex_dashboard")
    count = args.sites * args.per_site

    www = serve_copy(dist)
    work = readable_dir("orvex-dash-bench-")
    broker = Broker(work, www)
    broker.start()
    publisher = None
    driver = None
    try:
        publisher = subprocess.Popen(
            [shutil.which("node") or "node", str(Path(__file__).with_name("publish_plant.cjs")), broker.ws_url,
             "bridge", USERS["bridge"], str(args.sites), str(args.per_site)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=dict(os.environ, NODE_PATH=str(modules)))
        ready = publisher.stdout.readline().split()
        if not ready or ready[0] != "ready":
            sys.exit("the publisher did not put the plant on the broker")
        messages, size = int(ready[1]), int(ready[2])
        print(f"plant: {count} controllers in {args.sites} sites, {messages} retained messages, "
              f"{size / 1e6:.1f} MB on the broker (mosquitto 2.0, WebSockets on 127.0.0.1)")

        driver = conftest.start_browser()
        driver.set_script_timeout(60)
        driver.get(broker.page_url)
        conftest.wait(driver, "the login form", lambda d: d.find_element(By.ID, "login-view").is_displayed())
        for field, value in (("url", broker.ws_url), ("user", "dashboard"), ("password", USERS["dashboard"])):
            driver.find_element(By.ID, field).clear()
            driver.find_element(By.ID, field).send_keys(value)
        try:
            usable_ms = driver.execute_async_script(USABLE_SCRIPT, count)
        except Exception:
            print("page:", driver.execute_script(
                "return [document.body.dataset.connection, document.querySelectorAll('article.controller').length,"
                " document.querySelectorAll('article.controller[data-available=\\'true\\']').length,"
                " document.querySelectorAll('li.ch[data-lamp]').length]"))
            for entry in driver.get_log("browser"):
                print(entry)
            print(broker.log.read_text()[-3000:])
            raise
        print(f"connect -> usable plant view ({count} controllers available, {count * 16} channels): "
              f"{usable_ms:.0f} ms   (goal 2000 ms)")

        latencies = []
        for i in range(args.faults):
            site = f"site-{1 + i % args.sites}"
            cid = f"ctl-{1 + (i * 37) % args.per_site:04d}"
            channel = 1 + (i * 5) % 16
            driver.execute_script("window.__orvexWatchReady = false;")
            # The watcher is installed before the fault goes out; its promise resolves later.
            driver.execute_script(
                "window.__orvexSeen = new Promise((resolve) => {" + FAULT_WATCH_SCRIPT.replace(
                    "const [site, id, channel, done] = arguments;",
                    "const [site, id, channel] = arguments; const done = resolve;") + "});",
                site, cid, channel)
            publisher.stdin.write(f"fault {site} {cid} {channel}\n")
            publisher.stdin.flush()
            published = publisher.stdout.readline().split()
            seen_ms = driver.execute_async_script(
                "window.__orvexSeen.then(arguments[arguments.length - 1]);")
            latencies.append(seen_ms - int(published[1]))
        print(f"lamp fault published -> channel red on the page, {len(latencies)} faults: "
              f"p50 {percentile(latencies, 50):.0f} ms, max {max(latencies):.0f} ms   (goal 200 ms)")
        print(f"load average: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores (a shared machine makes these upper bounds)")
    finally:
        if driver:
            conftest.quit_browser(driver)
        if publisher:
            publisher.kill()
            publisher.wait()
        broker.stop()
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(www, ignore_errors=True)


if __name__ == "__main__":
    main()
