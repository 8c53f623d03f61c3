#!/usr/bin/env bash
# The long proofs: every fuzz target for a longer time, then the soak against the simulator.
#   scripts/soak.sh [FUZZ_SECONDS_PER_TARGET] [SOAK_COMMANDS] [IDLE_SECONDS]
# Defaults: 600 s per fuzz target, 10000 commands, 10 s of connected idle time.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
fuzz_seconds=${1:-600}
soak_commands=${2:-10000}
idle_seconds=${3:-10}
JOBS=${JOBS:-$(nproc)}

"$top/scripts/packages.sh"

stage() { printf '\n==== %s\n' "$*"; }

stage "fuzz targets, ${fuzz_seconds}s each"
CC=clang CXX=clang++ cmake -S "$top" -B build/fuzz-long -G Ninja -DORVEX_BUILD_FUZZ=ON -DORVEX_BUILD_TESTS=OFF \
  -DORVEX_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" >/dev/null
cmake --build build/fuzz-long -j "$JOBS"
"$top/fuzz/run.sh" build/fuzz-long "$fuzz_seconds"

stage "soak: ${soak_commands} commands with line noise, ${idle_seconds}s idle"
cmake -S "$top" -B build/soak -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_BUILD_TESTS=OFF \
  -DORVEX_BUILD_BENCH=ON >/dev/null
cmake --build build/soak -j "$JOBS" --target orvex-soak
build/soak/bench/soak/orvex-soak --commands "$soak_commands" --idle-seconds "$idle_seconds"
