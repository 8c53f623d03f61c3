#!/usr/bin/env bash
# Runs a program against a fresh orvex-sim whose channel 3 lamp is open, with the simulator's
# port as the last argument; passes when the program ends with status 0 and prints TEXT.
#   run_with_sim.sh ORVEX_SIM TEXT PROGRAM [ARGS...]
set -uo pipefail
sim_bin=${1:?orvex-sim}
text=${2:?text}
shift 2
dir=$(mktemp -d)
"$sim_bin" --lamp 3=open >"$dir/port" &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 1 200); do
  [ -s "$dir/port" ] && break
  sleep 0.05
done
port=$(head -n1 "$dir/port")
[ -n "$port" ] || { echo "orvex-sim printed no port"; exit 1; }
out=$("$@" "$port" 2>&1)
got=$?
printf '%s\n' "$out"
[ "$got" -eq 0 ] || { echo "exit status $got"; exit 1; }
printf '%s\n' "$out" | grep -qF -- "$text" || { echo "output lacks: $text"; exit 1; }
