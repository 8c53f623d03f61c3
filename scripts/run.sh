#!/usr/bin/env bash
# Opens the panel under Wine against the simulated controller, from a fresh Debian 12 machine:
# installs what is missing, builds Orvex.exe (build/win) and the simulator (build/native), readies
# the private Wine prefix, puts the simulator on a pseudo-terminal registered as COM3 and starts
# the panel. Without $DISPLAY it runs on Xvfb, saves a screenshot under build/screenshots/ and
# ends; with a display it runs until the panel is closed. Every process it starts ends with it.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
JOBS=${JOBS:-2}
COM_PORT=COM3

"$top/scripts/packages.sh"

echo "== building Orvex.exe and the simulator"
cmake -S "$top" -B build/win -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" -DORVEX_BUILD_BENCH=OFF >/dev/null
cmake --build build/win -j "$JOBS" --target Orvex
cmake -S "$top" -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
sim="$top/build/native/tools/orvex-sim"
cmake --build build/native -j "$JOBS" --target orvex-sim 2>/dev/null || true

export WINEPREFIX="$top/build/win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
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

if [ -x "$sim" ]; then
  "$sim" --link "$run/controller" --log "$top/build/run-sim.log" >"$run/sim.out" 2>&1 &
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
wine "$top/build/win/app/Orvex.exe" &
panel=$!

if [ "$headless" = 0 ]; then
  wait "$panel" || true
  exit 0
fi

# The dialog's caption is three blanks; wait for its window, then until the screen shows more
# than the empty root and two pictures in a row agree, so the saved one is fully painted.
await sh -c "xwininfo -root -tree | grep -q '\"   \"'" || { echo "the panel's window did not appear" >&2; exit 1; }
mkdir -p "$top/build/screenshots"
shot="$top/build/screenshots/run_panel.png"
painted() { [ "$(convert "$1" -format '%[fx:standard_deviation>0.05]' info:)" = 1 ]; }
import -window root "$run/a.png"
for i in $(seq 1 100); do
  import -window root "$run/b.png"
  if painted "$run/b.png" && cmp -s <(convert "$run/a.png" rgb:-) <(convert "$run/b.png" rgb:-); then break; fi
  mv "$run/b.png" "$run/a.png"
done
convert "$run/a.png" -crop 960x600+0+0 +repage "$shot"
echo "== the panel is up; screenshot saved to $shot"
