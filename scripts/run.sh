#!/usr/bin/env bash
# Opens the panel under Wine against the simulated controller, from a fresh Debian 12 machine:
# installs what is missing, builds Orvex.exe (build/win) and the simulator (build/native), readies
# the demo's own Wine prefix (build/demo), puts the simulator on a pseudo-terminal registered as
# COM1 and starts the panel. Without $DISPLAY it runs on Xvfb, saves a picture of the panel as it
# opens, connects with a click on √, saves a second picture showing the controller's values (both
# under build/screenshots/) and ends; with a display it runs until the panel is closed. Every
# process it starts ends with it.
#   ORVEX_WIN_BUILD, ORVEX_NATIVE_BUILD, ORVEX_DEMO_DIR, ORVEX_SHOT_DIR: other places for the two
#   build trees, the demo's prefix and the pictures.
set -euo pipefail
. "$(dirname "$0")/demo_paths.sh"
win=${ORVEX_WIN_BUILD:-$top/build/win}
demo=${ORVEX_DEMO_DIR:-$top/build/demo}
# Wine numbers the machine's own serial devices after the ports registered by name, so the
# simulated controller as COM1 heads the panel's sorted port list, where the panel starts.
COM_PORT=COM1

"$top/scripts/packages.sh"

echo "== building Orvex.exe and the simulator"
cmake -S "$top" -B "$win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" -DORVEX_BUILD_BENCH=OFF >/dev/null
cmake --build "$win" -j "$JOBS" --target Orvex
cmake -S "$top" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
sim="$native/tools/orvex-sim"
cmake --build "$native" -j "$JOBS" --target orvex-sim 2>/dev/null || true

# A prefix of the demo's own: registering its port restarts the prefix's server, which must not
# happen under the tests' feet.
export WINEPREFIX="$demo/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$top/scripts/wine_prefix.sh"

run=$(mktemp -d)
pids=()
port_added=0
cleanup() {
  set +e
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  [ "$port_added" = 1 ] && "$top/scripts/wine_com_port.sh" remove "$COM_PORT"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$run"
}
trap cleanup EXIT

# Polls a command until it succeeds; false after about 60 seconds.
await() {
  local i
  for i in $(seq 1 600); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

headless=0
if [ -z "${DISPLAY:-}" ]; then
  headless=1
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$run/display" >/dev/null 2>&1 &
  pids+=($!)
  await test -s "$run/display" || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(cat "$run/display")"
  echo "== no display: running on Xvfb $DISPLAY"
fi

# What the demo's controller holds: a channel of each lamp state, outputs on and off, triggers,
# timings in both units and a boost, so that the connected panel has something to show.
cat >"$run/controller.json" <<'EOF'
{
  "address": 1,
  "channels": [
    {"channel": 1, "output": true, "lamp": "normal", "current": 250, "max_current": 400, "max_current_auto": false,
     "trigger": true, "source": "internal", "frequency": 60, "mode": "edge", "polarity": "high",
     "delay": 20, "delay_unit": "us", "duration": 500, "duration_unit": "us", "boost": true, "boost_percent": 150},
    {"channel": 2, "output": false, "lamp": "open", "current": 120, "max_current": 300, "max_current_auto": false,
     "trigger": false, "source": "external", "frequency": 30, "mode": "level", "polarity": "low",
     "delay": 5, "delay_unit": "ms", "duration": 40, "duration_unit": "ms", "boost": false, "boost_percent": 100},
    {"channel": 3, "output": true, "lamp": "short", "current": 77, "max_current": 300, "max_current_auto": false,
     "trigger": false, "source": "internal", "frequency": 10, "mode": "level", "polarity": "high",
     "delay": 0, "delay_unit": "us", "duration": 100, "duration_unit": "us", "boost": false, "boost_percent": 100}
  ]
}
EOF
log="$top/build/run-sim.log"
if [ -x "$sim" ]; then
  : >"$log"
  "$sim" --link "$run/controller" --state "$run/controller.json" --log "$log" >"$run/sim.out" 2>&1 &
  pids+=($!)
  await test -e "$run/controller" || { echo "the simulator did not start" >&2; cat "$run/sim.out" >&2; exit 1; }
  pty=$(readlink -f "$run/controller")
  "$top/scripts/wine_com_port.sh" add "$COM_PORT" "$pty"
  port_added=1
  echo "== simulated controller on $pty, registered as $COM_PORT (frames it receives: build/run-sim.log)"
else
  echo "== orvex-sim is not built: the panel starts without a port"
fi

echo "== starting the panel"
wine "$win/app/Orvex.exe" &
panel=$!

if [ "$headless" = 0 ]; then
  wait "$panel" || true
  exit 0
fi

# Saves a picture of the panel's client area once it shows more than an empty ground, two
# pictures in a row agree (so the saved one is fully painted) and the optional test holds for it.
painted() { [ "$(convert "$1" -format '%[fx:standard_deviation>0.05]' info:)" = 1 ]; }
shoot() {  # file: the panel's X window, cut from the screen (asked for by itself, it is not always readable)
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$window")"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$1"
}
save_panel() {  # file [test command, given the picture]
  local file=$1; shift
  shoot "$run/a.png"
  for _ in $(seq 1 200); do
    shoot "$run/b.png"
    if painted "$run/b.png" && cmp -s <(convert "$run/a.png" rgb:-) <(convert "$run/b.png" rgb:-) &&
       { [ $# = 0 ] || "$@" "$run/b.png"; }; then
      cp "$run/b.png" "$file"
      return 0
    fi
    mv "$run/b.png" "$run/a.png"
  done
  return 1
}
# The channel button CH1 at (15, 190) has black text once the controller has reported channel 1
# (grey while it is disabled).
channel_reported() { [ "$(convert "$1" -crop 50x30+20+195 -format '%[fx:minima.intensity<0.25]' info:)" = 1 ]; }

# The dialog's caption is three blanks; without a window manager its X window is the client area.
await xdotool search --name '^   $' || { echo "the panel's window did not appear" >&2; exit 1; }
window=$(xdotool search --name '^   $' | head -n 1)
mkdir -p "$shots"
save_panel "$shots/run_panel.png" || { echo "the panel was not painted" >&2; exit 1; }
echo "== the panel is up; picture saved to $shots/run_panel.png"

if [ "$port_added" = 1 ]; then
  # √ (control 1190) stands at (506, 52), 25 x 25 pixels; the panel then reads the configuration.
  xdotool mousemove --window "$window" 518 64 click 1
  await grep -qx '64 06 10 01 03 FF 00 00 72 24 84' "$log" ||
    { echo "the panel did not read the controller's configuration" >&2; exit 1; }
  save_panel "$shots/run_panel_connected.png" channel_reported ||
    { echo "the panel did not show the controller's values" >&2; exit 1; }
  echo "== connected to the simulated controller; picture saved to $shots/run_panel_connected.png"
fi
