#!/usr/bin/env bash
# Runs a program and checks its exit status and that its output holds a text.
#   expect_run.sh STATUS TEXT PROGRAM [ARGS...]
set -uo pipefail
want=${1:?status}
text=${2:?text}
shift 2
out=$("$@" 2>&1)
got=$?
printf '%s\n' "$out"
[ "$got" -eq "$want" ] || { echo "exit status $got, expected $want"; exit 1; }
printf '%s\n' "$out" | grep -qF -- "$text" || { echo "output lacks: $text"; exit 1; }
