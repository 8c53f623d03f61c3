#!/usr/bin/python3
"""A week of synthetic drift in Prometheus's own graph page, for docs/metrics.md.

Writes a week of orvex_current_amperes (one channel whose current climbs 8 mA a day, three that
stay put) as OpenMetrics, turns it into TSDB blocks with promtool, starts Debian's prometheus on
them (127.0.0.1 only), checks through the HTTP API that the drift is there, and saves the graph
page as seen in headless Chromium to build/screenshots/metrics.png (or the path given).

Usage: metrics_screenshot.py [OUTPUT.png]
"""

import json
import math
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

TOP = Path(__file__).resolve().parents[3]
STEP_S = 300
WEEK_S = 7 * 24 * 3600
DRIFT_A_PER_DAY = 0.008


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def openmetrics(end):
    """A week of samples up to `end`: channel 1 drifts, 2 to 4 only wobble."""
    lines = ["# HELP orvex_current_amperes The channel's set current.",
             "# TYPE orvex_current_amperes gauge"]
    start = end - WEEK_S
    bases = {1: 0.200, 2: 0.150, 3: 0.180, 4: 0.120}
    for channel, base in bases.items():
        for t in range(start, end + 1, STEP_S):
            days = (t - start) / 86400
            value = base + 0.001 * math.sin(t / 7200 + channel)
            if channel == 1:
                # Raised by hand in 2 mA steps as the lamp weakens.
                value = base + 0.002 * math.floor(days * DRIFT_A_PER_DAY / 0.002)
            lines.append(f'orvex_current_amperes{{controller="press-1",channel="{channel}"}} {value:.4f} {t}')
    lines.append("# EOF")
    return "\n".join(lines) + "\n"


def wait_until(what, predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            result = predicate()
            if result:
                return result
        except OSError:
            pass
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def query(port, expr):
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    with urllib.request.urlopen(url, timeout=5) as answer:
        return json.load(answer)["data"]["result"]


def main():
    output = Path(sys.argv[1]) if len(sys.argv) > 1 else TOP / "build" / "screenshots" / "metrics.png"
    prometheus = shutil.which("prometheus")
    promtool = shutil.which("promtool")
    assert prometheus and promtool, "prometheus and promtool are missing: apt-get install prometheus"
    work = Path(tempfile.mkdtemp(prefix="orvex-metrics-shot-"))
    server = None
    driver = None
    try:
        end = int(time.time()) - 60
        (work / "week.om").write_text(openmetrics(end))
        subprocess.run([promtool, "tsdb", "create-blocks-from", "openmetrics", str(work / "week.om"), str(work / "data")],
                       check=True, stdout=subprocess.DEVNULL)
        (work / "prometheus.yml").write_text(
            f"global:\n  evaluation_interval: 15s\nrule_files:\n  - {TOP / 'packaging/prometheus/orvex.rules.yml'}\n")
        port = free_port()
        server = subprocess.Popen([prometheus, f"--config.file={work / 'prometheus.yml'}",
                                   f"--storage.tsdb.path={work / 'data'}", f"--web.listen-address=127.0.0.1:{port}"],
                                  stdout=subprocess.DEVNULL, stderr=open(work / "prometheus.log", "w"))
        wait_until("prometheus to be ready",
                   lambda: urllib.request.urlopen(f"http://127.0.0.1:{port}/-/ready", timeout=2).status == 200)

        # The week is there, and the drift rule's expression sees channel 1 only.
        drifting = wait_until("the synthetic week in the TSDB", lambda: query(
            port, f"deriv(orvex_current_amperes[3d] @ {end}) * 86400 > 0.005"))
        assert [r["metric"]["channel"] for r in drifting] == ["1"], drifting
        per_day = float(drifting[0]["value"][1])
        assert abs(per_day - DRIFT_A_PER_DAY) < 0.002, per_day

        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-dev-shm-usage",
                    "--window-size=1400,1150", f"--user-data-dir={work / 'profile'}"):
            options.add_argument(arg)
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                                  options=options)
        page = f"http://127.0.0.1:{port}/graph?" + urllib.parse.urlencode({
            "g0.expr": "orvex_current_amperes", "g0.tab": "0", "g0.stacked": "0", "g0.range_input": "1w",
            "g0.show_exemplars": "0"})
        driver.get(page)
        # Debian's prometheus serves the classic page (Rickshaw): the graph is drawn once its
        # legend lists the four channels and the chart holds their four paths.
        WebDriverWait(driver, 30).until(
            lambda d: len(d.find_elements(By.CSS_SELECTOR, ".legend .line")) == 4
            and len(d.find_elements(By.CSS_SELECTOR, ".rickshaw_graph svg path.path")) == 4)
        output.parent.mkdir(parents=True, exist_ok=True)
        assert driver.save_screenshot(str(output)), "the screenshot was not saved"
        print(f"saved {output}")
    finally:
        if driver is not None:
            driver.quit()
        if server is not None:
            server.terminate()
            server.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
