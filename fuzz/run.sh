#!/usr/bin/env bash
# Runs every fuzz target for a bounded time from the committed seed corpus, as many at once as
# there are processors (each target has one process; its time is its own).
#   fuzz/run.sh BUILD_DIR SECONDS
# A crash leaves its input under BUILD_DIR/fuzz-artifacts/ and fails the run.
set -euo pipefail
build=${1:?build directory}
seconds=${2:-30}
jobs=${JOBS:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

run_target() {  # target: runs it, then prints its figures, or its log's end and the inputs kept
  local target=$1 work="$build/fuzz-corpus/$1" seeds="$here/corpus/$1" log="$build/fuzz-$1.log"
  mkdir -p "$work"
  if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$artifacts/$target-" "$work" "$seeds" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz_$target failed; inputs kept: $(ls "$artifacts/$target-"* 2>/dev/null)" >&2
    return 1
  fi
  echo "-- fuzz_$target for ${seconds}s"
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" || true
}

failed=0
running=()
for target in reply_parser report_decoder dialog_integer port_completion apply_parser bridge_command bridge_config modbus_request gige_request; do
  if [ ${#running[@]} -ge "$jobs" ]; then
    wait "${running[0]}" || failed=1
    running=("${running[@]:1}")
  fi
  run_target "$target" &
  running+=($!)
done
for pid in "${running[@]}"; do
  wait "$pid" || failed=1
done
exit $failed
