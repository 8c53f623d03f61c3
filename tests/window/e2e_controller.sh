#!/bin/sh
# The simulated controller behind the panel's end-to-end test, run natively around it:
#   e2e_controller.sh start RUN_DIR COMn SIMULATOR STATE_FILE   starts orvex-sim on a pty and
#       registers the pty as COMn in $WINEPREFIX; its pid, frame log and output go to RUN_DIR
#   e2e_controller.sh stop RUN_DIR COMn                         ends exactly that simulator and
#       unregisters the port
# Without a simulator, start fails and leaves RUN_DIR/missing with the reason, so the test fails
# with it instead of passing unseen.
set -u
scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)
action=${1:-} run=${2:-} port=${3:-}
[ -n "$run" ] && [ -n "$port" ] || { echo "usage: $0 start|stop RUN_DIR COMn [SIMULATOR STATE_FILE]" >&2; exit 2; }

# True while the pid names a live process (a zombie is over, whoever reaps it).
alive() {
  [ -r "/proc/$1/stat" ] || return 1
  case $(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) in Z | X | "") return 1 ;; esac
  return 0
}

# Polls a command for up to 10 seconds.
await() {
  i=0
  while ! "$@"; do
    i=$((i + 1))
    [ $i -ge 200 ] && return 1
    sleep 0.05
  done
}

case $action in
start)
  sim=${4:-} state=${5:-}
  rm -rf "$run"
  mkdir -p "$run"
  if [ -z "$sim" ] || [ ! -x "$sim" ]; then
    echo "no native orvex-sim at '${sim}': build build/native first and configure with -DORVEX_NATIVE_TOOLS_DIR" >"$run/missing"
    cat "$run/missing" >&2
    exit 1
  fi
  # Channel 4 refuses every command, for the refusal case; the others accept. The simulator ends
  # with its parent, so a keeper shell in a session of its own (out of the process group that
  # ctest ends with this script) waits for it; the pid recorded is the simulator's.
  setsid sh -c '"$@" & echo $! >"$0"; wait' "$run/sim.pid" \
    "$sim" --link "$run/controller" --log "$run/frames.log" --state "$state" --refuse 4 \
    </dev/null >"$run/sim.out" 2>&1 &
  if ! await test -e "$run/controller" || ! await test -s "$run/sim.pid"; then
    echo "the simulator made no pty link:" >&2
    cat "$run/sim.out" >&2
    exit 1
  fi
  pty=$(readlink -f "$run/controller")
  "$scripts/wine_com_port.sh" add "$port" "$pty" || { echo "cannot register $port" >&2; exit 1; }
  echo "orvex-sim pid $(cat "$run/sim.pid") on $pty as $port"
  ;;
stop)
  rc=0
  if [ -s "$run/sim.pid" ]; then
    pid=$(cat "$run/sim.pid")
    # Only the simulator this fixture started, even if its pid has been reused since.
    if alive "$pid" && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q "orvex-sim .*$run/controller"; then
      kill "$pid"
      if ! await eval '! alive '"$pid"; then
        echo "orvex-sim $pid did not end on SIGTERM" >&2
        kill -9 "$pid"
        rc=1
      fi
    fi
    rm -f "$run/sim.pid"
  fi
  "$scripts/wine_com_port.sh" remove "$port"
  exit $rc
  ;;
*)
  echo "usage: $0 start|stop RUN_DIR COMn [SIMULATOR STATE_FILE]" >&2
  exit 2
  ;;
esac
