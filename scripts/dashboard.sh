#!/usr/bin/env bash
# Starts the demo plant for the web dashboard, from a fresh Debian 12 machine: installs what is
# missing, builds orvex-sim, orvex-bridge and the dashboard (build/native), then runs mosquitto
# (MQTT for the bridge, the page and MQTT over WebSockets for browsers, on one port), one bridge
# and two simulated lines, and prints the URL and the logins. With a display it runs until Ctrl-C;
# without one (or with --headless) it opens the page in headless Chromium, saves
# build/screenshots/dashboard.png and ends. Every process it starts ends with it.
#   ORVEX_NATIVE_BUILD, ORVEX_SHOT_DIR: other places for the build tree and the picture.
set -euo pipefail
. "$(dirname "$0")/demo_paths.sh"
headless=0
[ -z "${DISPLAY:-}" ] && headless=1
[ "${1:-}" = "--headless" ] && headless=1

"$top/scripts/packages.sh"

echo "== building the simulator, the bridge and the dashboard"
cmake -S "$top" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$native" -j "$JOBS" --target orvex-sim orvex-bridge orvex_dashboard

export ORVEX_SIM="$native/tools/orvex-sim" ORVEX_BRIDGE="$native/bridge/orvex-bridge"
export ORVEX_DASHBOARD_DIST="$native/dashboard/dist" ORVEX_SHOT_DIR="$shots" ORVEX_HEADLESS="$headless"
exec /usr/bin/python3 - <<'PY'
import os, signal, sys
sys.path.insert(0, "tests/dashboard")
from plant import DemoPlant, USERS, serve_copy
import conftest

www = serve_copy(os.environ["ORVEX_DASHBOARD_DIST"])
plant = DemoPlant(www, poll_interval=1)
try:
    plant.start()
    print(f"\nThe plant's dashboard: {plant.broker.page_url}")
    print(f"  broker URL {plant.broker.ws_url}, site {plant.SITE}")
    print(f"  operator: user operator, password {USERS['operator']}")
    print(f"  read only: user dashboard, password {USERS['dashboard']}")
    print(f"  lamp faults by hand: echo 'lamp 3 open' | socat - UNIX-CONNECT:{plant.line2.control_path}")
    if os.environ["ORVEX_HEADLESS"] == "1":
        from selenium.webdriver.common.by import By
        driver = conftest.start_browser()
        try:
            conftest.log_in(driver, plant.broker)
            conftest.wait(driver, "both controllers", lambda d: conftest.tile_state(d, "st1-top") == "lamp_fault"
                          and conftest.tile_state(d, "st1-side") == "normal"
                          and d.find_element(By.ID, "plant").get_attribute("data-loading") == "false")
            os.makedirs(os.environ["ORVEX_SHOT_DIR"], exist_ok=True)
            shot = os.path.join(os.environ["ORVEX_SHOT_DIR"], "dashboard.png")
            driver.save_screenshot(shot)
            print(f"\nNo display: saved {shot}")
        finally:
            conftest.quit_browser(driver)
    else:
        print("\nOpen the URL in a browser; Ctrl-C ends the plant.")
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        signal.sigwait({signal.SIGINT, signal.SIGTERM})
finally:
    plant.stop()
    plant.remove()
    import shutil
    shutil.rmtree(www, ignore_errors=True)
PY
