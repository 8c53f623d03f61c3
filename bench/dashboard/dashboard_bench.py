#!/usr/bin/python3
"""The dashboard at plant scale: a script (no bridges) publishes N controllers' summaries in the
bridge's format on a real mosquitto; headless Chromium logs in to the page that mosquitto serves.
Prints, per plant size, the time from the click on Connect to every controller listed (counted,
the first screen drawn) and to the plant settled (loading over), the time from the publishing of
a lamp fault to its tile in the problems list, the page's JS heap and its DOM node count; then
a verdict line per goal (5000 listed within 2 s, 10 000 within 4 s, a fault on screen within
200 ms). On a machine of many cores, run it on two: taskset -c 0,1 bench/dashboard/dashboard_bench.py

    bench/dashboard/dashboard_bench.py [--controllers 5000,10000] [--sites 10] [--faults 10] [--build build/native]
"""

import argparse
import os
import shutil
import subprocess
import sys
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TOP / "tests" / "dashboard"))

from selenium.webdriver.common.by import By  # noqa: E402

import conftest  # noqa: E402
from plant import USERS, Broker, readable_dir, serve_copy  # noqa: E402

# Clicks Connect; resolves with [ms to every controller listed, ms to the plant settled].
LISTED_SCRIPT = """
const [count, done] = [arguments[0], arguments[arguments.length - 1]];
const start = performance.now();
let listed = null;
document.getElementById("connect").click();
function check() {
  const counted = document.querySelector('.count[data-count="controllers"]');
  const drawn = document.querySelector("a.tile");
  if (listed === null && counted && Number(counted.dataset.n) === count && drawn)
    listed = performance.now() - start;
  if (listed !== null && document.getElementById("plant").dataset.loading === "false")
    done([listed, performance.now() - start]);
  else
    requestAnimationFrame(check);
}
requestAnimationFrame(check);
"""

# Watches for the controller's tile in the problems list; the promise resolves with the wall-clock
# time (ms since the epoch) at which it appears.
FAULT_WATCH_SCRIPT = """
const [id] = arguments;
const seen = () => document.querySelector(`a.tile[data-area="problems"][data-id="${id}"][data-state="lamp_fault"]`);
window.__orvexSeen = new Promise((resolve) => {
  const observer = new MutationObserver(() => {
    if (seen()) { observer.disconnect(); resolve(performance.timeOrigin + performance.now()); }
  });
  observer.observe(document.getElementById("plant"), { subtree: true, childList: true, attributes: true });
});
"""


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def run(count, sites, faults, dist, modules, verdicts):
    per_site = count // sites
    www = serve_copy(dist)
    work = readable_dir("orvex-dash-bench-")
    broker = Broker(work, www)
    broker.start()
    publisher = None
    driver = None
    try:
        publisher = subprocess.Popen(
            [shutil.which("node") or "node", str(Path(__file__).with_name("publish_plant.cjs")), broker.ws_url,
             "bridge", USERS["bridge"], str(sites), str(per_site)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=dict(os.environ, NODE_PATH=str(modules)))
        ready = publisher.stdout.readline().split()
        if not ready or ready[0] != "ready":
            sys.exit("the publisher did not put the plant on the broker")
        messages, size = int(ready[1]), int(ready[2])
        print(f"plant: {sites * per_site} controllers in {sites} sites, {messages} retained messages "
              f"(summaries, bridge statuses and line diagnostics), {size / 1e6:.2f} MB on the broker")

        driver = conftest.start_browser(["--enable-precise-memory-info"])
        driver.set_script_timeout(120)
        driver.get(broker.page_url)
        conftest.wait(driver, "the login form", lambda d: d.find_element(By.ID, "login-view").is_displayed())
        for field, value in (("url", broker.ws_url), ("user", "dashboard"), ("password", USERS["dashboard"])):
            driver.find_element(By.ID, field).clear()
            driver.find_element(By.ID, field).send_keys(value)
        listed_ms, settled_ms = driver.execute_async_script(LISTED_SCRIPT, sites * per_site)
        goal = 2000 if count <= 5000 else 4000
        print(f"connect -> {sites * per_site} controllers listed: {listed_ms:.0f} ms   (goal {goal} ms); "
              f"settled (loading over): {settled_ms:.0f} ms")
        verdicts.append(f"{sites * per_site} controllers listed in {listed_ms:.0f} ms, goal {goal} ms: "
                        f"{'met' if listed_ms <= goal else 'MISSED'}")

        latencies = []
        for i in range(faults):
            site = f"site-{1 + i % sites}"
            cid = f"ctl-{1 + (i * 37) % per_site:04d}"
            driver.execute_script(FAULT_WATCH_SCRIPT, cid)
            publisher.stdin.write(f"fault {site} {cid} {1 + i % 16}\n")
            publisher.stdin.flush()
            published = publisher.stdout.readline().split()
            seen_ms = driver.execute_async_script("window.__orvexSeen.then(arguments[arguments.length - 1]);")
            latencies.append(seen_ms - int(published[1]))
        print(f"lamp fault published -> its tile in the problems list, {len(latencies)} faults: "
              f"p50 {percentile(latencies, 50):.0f} ms, max {max(latencies):.0f} ms   (goal 200 ms)")
        verdicts.append(f"lamp fault on screen among {sites * per_site} in at most {max(latencies):.0f} ms, goal 200 ms: "
                        f"{'met' if max(latencies) <= 200 else 'MISSED'}")
        heap, nodes, tiles = driver.execute_script(
            "return [performance.memory.usedJSHeapSize, document.getElementsByTagName('*').length,"
            " document.querySelectorAll('a.tile').length]")
        print(f"page: JS heap {heap / 1e6:.1f} MB, {nodes} DOM elements ({tiles} tiles on screen)")
    finally:
        if driver:
            conftest.quit_browser(driver)
        if publisher:
            publisher.kill()
            publisher.wait()
        broker.stop()
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(www, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--controllers", default="5000,10000")
    parser.add_argument("--sites", type=int, default=10)
    parser.add_argument("--faults", type=int, default=10)
    parser.add_argument("--build", default=str(TOP / "build" / "native"))
    args = parser.parse_args()
    build = Path(args.build)
    dist = build / "dashboard" / "dist"
    modules = build / "dashboard" / "node_modules"
    if not (dist / "app.js").is_file() or not (modules / "mqtt").is_dir():
        sys.exit(f"{dist} is not built: cmake --build {build} --target orvex_dashboard")
    verdicts = []
    for count in (int(x) for x in args.controllers.split(",")):
        run(count, args.sites, args.faults, dist, modules, verdicts)
    cores = len(os.sched_getaffinity(0))
    print(f"load average: {os.getloadavg()[0]:.1f}, {cores} cores for the run (taskset -c 0,1 gives two; "
          "a shared machine makes these upper bounds)")
    for line in verdicts:
        print(f"verdict: {line}")


if __name__ == "__main__":
    main()
