#!/usr/bin/env bash
# The long proofs: every fuzz target for a longer time, then the soak against the simulator.
#   scripts/soak.sh [FUZZ_SECONDS_PER_TARGET] [SOAK_COMMANDS] [IDLE_SECONDS] [EXCHANGE_ROUNDS]
# Defaults: 600 s per fuzz target, 10000 commands, 10 s of connected idle time, 30 rounds of the
# exchange's timing table (about 5 minutes).
# FUZZ_BUILD, SOAK_BUILD and EXCHANGE_BUILD choose the build directories (build/fuzz-long,
# build/soak, build/soak-exchange).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
fuzz_seconds=${1:-600}
soak_commands=${2:-10000}
idle_seconds=${3:-10}
exchange_rounds=${4:-30}
JOBS=${JOBS:-$(nproc)}
FUZZ_BUILD=${FUZZ_BUILD:-build/fuzz-long}
SOAK_BUILD=${SOAK_BUILD:-build/soak}
EXCHANGE_BUILD=${EXCHANGE_BUILD:-build/soak-exchange}

"$top/scripts/packages.sh"

stage() { printf '\n==== %s\n' "$*"; }

stage "fuzz targets, ${fuzz_seconds}s each"
"$top/scripts/fuzz.sh" "$FUZZ_BUILD" "$fuzz_seconds"

stage "soak: ${soak_commands} commands with line noise, ${idle_seconds}s idle"
cmake -S "$top" -B "$SOAK_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_BUILD_TESTS=OFF \
  -DORVEX_BUILD_BENCH=ON >/dev/null
cmake --build "$SOAK_BUILD" -j "$JOBS" --target orvex-soak
"$SOAK_BUILD/bench/soak/orvex-soak" --commands "$soak_commands" --idle-seconds "$idle_seconds"

stage "exchange timing table, ${exchange_rounds} rounds"
cmake -S "$top" -B "$EXCHANGE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$EXCHANGE_BUILD" -j "$JOBS" --target orvex_exchange_property_tests
ORVEX_EXCHANGE_ROUNDS="$exchange_rounds" "$EXCHANGE_BUILD/tests/client/orvex_exchange_property_tests"
