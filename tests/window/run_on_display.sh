#!/bin/sh
# Runs a Windows test program under Wine on a virtual X display of its own, so that the windows it
# opens can be created, driven and photographed. Listing the tests needs no display.
set -u
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
case " $* " in *" --gtest_list_tests "*) exec wine "$@" ;; esac

if ! command -v Xvfb >/dev/null 2>&1; then
  ORVEX_NO_DISPLAY="Xvfb is not installed: no display for the panel's window" exec wine "$@"
fi

dir=$(mktemp -d)
# Xvfb picks a free display and reports its number once it accepts connections. The screen has
# room for the panel at 200 % (a client area of 1872 x 1090).
Xvfb -displayfd 3 -screen 0 2048x1536x24 -nolisten tcp 3>"$dir/display" >/dev/null 2>&1 &
xvfb=$!
i=0
while [ ! -s "$dir/display" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
if [ ! -s "$dir/display" ]; then
  kill "$xvfb" 2>/dev/null; rm -rf "$dir"
  echo "Xvfb did not start" >&2; exit 1
fi
DISPLAY=:$(cat "$dir/display"); export DISPLAY

# The prefix's desktop process takes the display of the session that started it: begin a fresh
# one. A server kept alive by another session must not make this wait forever.
timeout 30 wineserver -w || { wineserver -k; wineserver -w; }
wine "$@"
rc=$?
# The panel processes the test started must all be gone before the display goes. The test has
# ended, so nothing of this session is left to wait for: the server and what it still runs are
# stopped (the registry is saved as they stop) rather than left to wind down by themselves.
wineserver -k 2>/dev/null
timeout 30 wineserver -w || true
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
rm -rf "$dir"
exit $rc
