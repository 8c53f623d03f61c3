"""HTTPS as the package ships it for Debian 12: Debian's nginx serves the page over TLS and carries
wss:// to mosquitto's WebSockets listener, with the example configuration
(packaging/dashboard/orvex-dashboard-nginx.conf) run as it is, but for its paths and ports. nginx
runs on 127.0.0.1 on a free port, with its own configuration, pid file and logs, under a
certificate that the test makes."""

import json
import shutil
import subprocess
from pathlib import Path

import pytest
from selenium.webdriver.common.by import By

from conftest import TOP, log_in, open_controller, switch_output, tile_state, wait
from plant import await_true, free_port, listening, readable_dir

EXAMPLE = TOP / "packaging" / "dashboard" / "orvex-dashboard-nginx.conf"


@pytest.fixture
def nginx(plant):
    binary = shutil.which("nginx") or "/usr/sbin/nginx"
    assert Path(binary).is_file(), "nginx is missing: apt-get install nginx"
    work = readable_dir("orvex-nginx-")
    cert, key = work / "dashboard.crt", work / "dashboard.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    port = free_port()
    (work / "config.json").write_text(json.dumps({"url": f"wss://127.0.0.1:{port}/mqtt", "site": plant.SITE}))
    site = EXAMPLE.read_text()
    for old, new in (("listen 443 ssl http2;", f"listen 127.0.0.1:{port} ssl http2;"),
                     ("listen [::]:443 ssl http2;", ""),
                     ("/etc/ssl/orvex/dashboard.crt", str(cert)), ("/etc/ssl/orvex/dashboard.key", str(key)),
                     ("/usr/share/orvex/dashboard", str(plant.www)),
                     ("/etc/orvex/dashboard-config.json", str(work / "config.json")),
                     ("http://127.0.0.1:8080", f"http://127.0.0.1:{plant.broker.ws_port}")):
        assert old in site, f"the example no longer names {old}"
        site = site.replace(old, new)
    (work / "site.conf").write_text(site)
    temp = "\n".join(f"    {kind}_temp_path {work / kind};" for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    (work / "nginx.conf").write_text(f"""daemon off;
pid {work / 'nginx.pid'};
error_log {work / 'error.log'} info;
worker_processes 1;
events {{ worker_connections 64; }}
http {{
    include /etc/nginx/mime.types;
    access_log {work / 'access.log'};
{temp}
    include {work / 'site.conf'};
}}
""")
    process = subprocess.Popen([binary, "-p", str(work), "-c", str(work / "nginx.conf")],
                               stdout=subprocess.DEVNULL, stderr=open(work / "nginx.err", "wb"))
    try:
        await_true("nginx listening (see " + str(work / "error.log") + ")",
                   lambda: process.poll() is None and listening(port))
        yield {"port": port, "work": work}
    finally:
        process.terminate()
        process.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


def test_nginx_serves_the_page_over_https_and_carries_wss(plant, nginx, browser):
    # The shared Chromium takes the test's own certificate; HTTP/2 stays on (nginx speaks it).
    driver = browser
    page = f"https://127.0.0.1:{nginx['port']}/"
    driver.get(page)
    # The form starts from the config.json that nginx serves from outside the page's folder.
    wait(driver, "the preset URL", lambda d: d.find_element(By.ID, "url").get_attribute("value")
         == f"wss://127.0.0.1:{nginx['port']}/mqtt")
    log_in(driver, None, page_url=page, ws_url=f"wss://127.0.0.1:{nginx['port']}/mqtt")
    wait(driver, "both controllers through nginx",
         lambda d: tile_state(d, "st1-top") == "lamp_fault" and tile_state(d, "st1-side") == "normal")
    assert driver.execute_script("return performance.getEntriesByType('navigation')[0].nextHopProtocol") == "h2"
    # A command goes out and its answer comes back through the proxy.
    open_controller(driver, plant.SITE, "st1-side")
    row = driver.find_element(By.CSS_SELECTOR, 'section.controller-page tr.ch[data-channel="8"]')
    switch_output(row)
    wait(driver, "ok beside the button", lambda d: row.find_elements(By.CSS_SELECTOR, ".answer.ok"))
