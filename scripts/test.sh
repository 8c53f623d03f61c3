#!/usr/bin/env bash
# Every test of the project, from a fresh Debian 12 machine: installs what is missing, then builds
# and tests natively, under AddressSanitizer/UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, the Windows build under Wine, and short fuzz runs. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

"$top/scripts/packages.sh"

JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
export CTEST_OUTPUT_ON_FAILURE=1

stage() { printf '\n==== %s\n' "$*"; }

configure_build() {  # dir, cmake args...
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

stage "native build and tests"
configure_build build/native
ctest --test-dir build/native -j "$JOBS" --timeout 300

stage "AddressSanitizer + UndefinedBehaviorSanitizer"
configure_build build/asan -DORVEX_BUILD_BENCH=OFF -DORVEX_BUILD_DASHBOARD=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan -j "$JOBS" --timeout 600 -LE nosan

stage "ThreadSanitizer (threaded tests)"
configure_build build/tsan -DORVEX_BUILD_BENCH=OFF -DORVEX_BUILD_DASHBOARD=OFF -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -j "$JOBS" --timeout 600 -L threads

stage "Windows build (mingw-w64) and its tests under Wine"
configure_build build/win -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" -DORVEX_BUILD_BENCH=OFF \
  -DORVEX_NATIVE_TOOLS_DIR="$top/build/native/tools"
# One private prefix for the whole Windows stage, ready before ctest lists the tests (listing
# already runs the programs under Wine); no Wine process outlives the stage.
export WINEPREFIX="$top/build/win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$top/scripts/wine_prefix.sh"
trap 'wineserver -k 2>/dev/null || true' EXIT
# The programs without windows first, then the panel's windows on their virtual displays: the
# panel tests restart the prefix's server (a COM port registration needs that), so the two kinds
# must not interleave. A panel window that Wine fails to bring up gets one more start; a test that
# fails twice fails the stage.
ctest --test-dir build/win --timeout 600 -LE wine
ctest --test-dir build/win --timeout 600 -L wine --repeat until-pass:2
wineserver -k 2>/dev/null || true
trap - EXIT

if [ -d "$top/fuzz" ]; then
  stage "fuzz targets, ${FUZZ_SECONDS}s each"
  CC=clang CXX=clang++ cmake -S "$top" -B build/fuzz -G Ninja -DORVEX_BUILD_FUZZ=ON -DORVEX_BUILD_TESTS=OFF \
    -DORVEX_BUILD_BENCH=OFF -DORVEX_WERROR=OFF -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" >/dev/null
  cmake --build build/fuzz -j "$JOBS" --target fuzz_targets
  "$top/fuzz/run.sh" build/fuzz "$FUZZ_SECONDS"
fi

stage "packages: the Debian package, the Windows installer and zip, and their tests"
# Made from the native and Windows trees built above; the installer runs in a prefix of its own.
"$top/scripts/package.sh" build/native build/win
(unset WINEPREFIX; /usr/bin/python3 -m pytest -p no:cacheprovider -v "$top/tests/packaging")

stage "all tests passed"
