#!/usr/bin/env bash
# Runs every fuzz target for a bounded time from the committed seed corpus.
#   fuzz/run.sh BUILD_DIR SECONDS
# A crash leaves its input under BUILD_DIR/fuzz-artifacts/ and fails the run.
set -euo pipefail
build=${1:?build directory}
seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
for target in reply_parser report_decoder dialog_integer port_completion apply_parser bridge_command bridge_config; do
  work="$build/fuzz-corpus/$target"
  mkdir -p "$work"
  seeds="$here/corpus/$target"
  echo "-- fuzz_$target for ${seconds}s"
  log="$build/fuzz-$target.log"
  if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$artifacts/$target-" "$work" "$seeds" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz_$target failed; inputs kept: $(ls "$artifacts/$target-"* 2>/dev/null)" >&2
    exit 1
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" || true
done
