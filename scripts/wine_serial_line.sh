#!/usr/bin/env bash
# A serial line for the Windows tests under Wine: socat joins two pseudo-terminals, which become
# two COM ports of the prefix.
#   wine_serial_line.sh start STATE_DIR COM_NEAR COM_FAR [COM_LOST [COM_STALLED]]
#   wine_serial_line.sh stop STATE_DIR COM_NEAR COM_FAR [COM_LOST [COM_STALLED]]
# start leaves socat (and a holder keeping both terminals open, so that socat does not end when a
# test closes its port) running in the background; stop ends exactly those and the wineserver.
# COM_LOST is a port whose device goes away, as a USB adapter pulled out: the program at the far
# end of its terminal ends when it receives a byte, which hangs the terminal up; a fresh terminal
# takes the same name a moment later, so the port comes back.
# COM_STALLED is a port whose output never drains: its terminal's output is stopped (as by an
# XOFF from the far end) and nobody reads it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
action=${1:?start or stop}
state=${2:?state directory}
near=${3:?near COM name}
far=${4:?far COM name}
lost=${5:-}
stalled=${6:-}
# Absolute, since the lost port is registered by the name of the link in it.
mkdir -p "$state"
state=$(cd "$state" && pwd)
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

# Whether any process of the list is still running: one that has ended but waits for its parent
# to collect it has done all it will do.
running() {  # ps selection: -p PID or -g PGID
  ps -o stat= "$@" 2>/dev/null | grep -qv '^Z'
}

stop_processes_of() {  # ps selection, kill target
  kill -- "$2" 2>/dev/null || true
  for _ in $(seq 100); do running "$1" || break; sleep 0.05; done
  kill -9 -- "$2" 2>/dev/null || true
}

stop_pid() {  # pid file
  [ -f "$1" ] || return 0
  local pid
  pid=$(cat "$1")
  stop_processes_of "-p$pid" "$pid"
  rm -f "$1"
}

stop_group() {  # pid file of a process group leader
  [ -f "$1" ] || return 0
  local pid
  pid=$(cat "$1")
  stop_processes_of "-g$pid" "-$pid"
  rm -f "$1"
}

stop_processes() {
  stop_pid "$state/holder.pid"
  stop_pid "$state/socat.pid"
  stop_group "$state/lost.pid"
  stop_pid "$state/stalled.pid"
}

case "$action" in
  start)
    "$here/wine_prefix.sh"
    mkdir -p "$state"
    # What a run before left behind; its ports are registered again below.
    stop_processes
    rm -f "$state/near" "$state/far"
    setsid socat pty,raw,echo=0,link="$state/near" pty,raw,echo=0,link="$state/far" \
      </dev/null >"$state/socat.log" 2>&1 &
    echo $! >"$state/socat.pid"
    for _ in $(seq 200); do
      [ -e "$state/near" ] && [ -e "$state/far" ] && break
      sleep 0.05
    done
    near_pty=$(readlink -f "$state/near")
    far_pty=$(readlink -f "$state/far")
    [ -c "$near_pty" ] && [ -c "$far_pty" ] || { echo "socat made no terminals" >&2; cat "$state/socat.log" >&2; exit 1; }
    setsid sh -c 'exec sleep 86400' <>"$near_pty" 3<>"$far_pty" >/dev/null 2>&1 &
    echo $! >"$state/holder.pid"
    ports=("$near" "$near_pty" "$far" "$far_pty")
    if [ -n "$lost" ]; then
      rm -f "$state/lost"
      # Registered by the link's name, so that the port follows each fresh terminal.
      setsid sh -c 'while :; do socat -t 0.1 pty,raw,echo=0,link="$1" SYSTEM:"head -c 1 >/dev/null"; sleep 0.1; done' \
        sh "$state/lost" </dev/null >"$state/lost.log" 2>&1 &
      echo $! >"$state/lost.pid"
      for _ in $(seq 200); do [ -e "$state/lost" ] && break; sleep 0.05; done
      [ -c "$(readlink -f "$state/lost")" ] || { echo "socat made no terminal for $lost" >&2; cat "$state/lost.log" >&2; exit 1; }
      ports+=("$lost" "$state/lost")
    fi
    if [ -n "$stalled" ]; then
      rm -f "$state/stalled"
      setsid /usr/bin/python3 -c '
import os, sys, termios, time
master, slave = os.openpty()
termios.tcflow(slave, termios.TCOOFF)
os.symlink(os.ttyname(slave), sys.argv[1])
while True:
    time.sleep(86400)
' "$state/stalled" </dev/null >"$state/stalled.log" 2>&1 &
      echo $! >"$state/stalled.pid"
      for _ in $(seq 200); do [ -e "$state/stalled" ] && break; sleep 0.05; done
      [ -c "$(readlink -f "$state/stalled")" ] || { echo "no terminal for $stalled" >&2; cat "$state/stalled.log" >&2; exit 1; }
      ports+=("$stalled" "$(readlink -f "$state/stalled")")
    fi
    "$here/wine_com_port.sh" add "${ports[@]}"
    ;;
  stop)
    stop_processes
    "$here/wine_com_port.sh" remove "$near" "$far" ${lost:+"$lost"} ${stalled:+"$stalled"}
    ;;
  *) echo "usage: $0 start|stop STATE_DIR COM_NEAR COM_FAR [COM_LOST [COM_STALLED]]" >&2; exit 2 ;;
esac
