#!/usr/bin/env bash
# Every test of the project, from a fresh Debian 12 machine: installs what is missing, then builds
# the products natively and tests them under AddressSanitizer/UndefinedBehaviorSanitizer (and
# natively only what cannot run there), the threaded tests under ThreadSanitizer, the Windows build
# under Wine, short fuzz runs and the packages. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

"$top/scripts/packages.sh"

JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
export CTEST_OUTPUT_ON_FAILURE=1

# Each stage's heading says when it began (seconds since the start), so a log shows where the time
# went.
stage() { printf '\n==== %s (at %d s)\n' "$*" "$SECONDS"; }

# A compiler cache, where there is one: a second run, or a tree built again after a change,
# compiles only what changed.
LAUNCHER=()
if command -v ccache >/dev/null; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# Work that mostly waits (on a browser, a broker, Wine or the line) runs beside a build: in a
# session of its own with its output kept in a log, which its stage prints once it is awaited.
# A build beside it runs at the lowest priority, so the tests get the processors they ask for.
declare -A beside_pid=()
beside() {  # name, command...
  local name=$1; shift
  setsid "$@" </dev/null >"$top/build/$name.log" 2>&1 &
  beside_pid[$name]=$!
}
await_beside() {  # name: prints its log, fails with it
  local name=$1 rc=0
  wait "${beside_pid[$name]}" || rc=$?
  unset "beside_pid[$name]"
  cat "$top/build/$name.log"
  [ "$rc" -eq 0 ] || { echo "$name failed (status $rc)" >&2; exit 1; }
}
stop_beside() {
  local pid
  for pid in "${beside_pid[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
}
trap stop_beside EXIT
mkdir -p "$top/build"

configure() {  # dir, cmake args...
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_WERROR=ON \
    -DORVEX_BUILD_BENCH=OFF "${LAUNCHER[@]}" "$@" >/dev/null
}

# Each tree builds what its stage proves and no more. The native tree makes the products (the
# packages and the Windows tests' simulator come from it) and runs only the tests that cannot run
# under a sanitizer; the sanitizer tree runs all others; the ThreadSanitizer tree builds only the
# threaded test programs. The product trees carry no debug information: the packages are
# stripped, and it costs a quarter of the compile time. The native products build with the flags
# of a Release build (-O3), as integrators and distributions build the library, so that what
# only -O3 shows (a header constant copied per file and dropped while in use, a warning only its
# inlining finds) breaks this run rather than their build. The Windows tree stays at -O2 and,
# like the sanitizer trees below, compiles a target's files in batches (a unity build): a batch
# parses the headers its files share (windows.h, GoogleTest, the JSON library) once, not once a
# file.
PRODUCT_OPT=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O3 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O3 -DNDEBUG")
WIN_OPT=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
  -DCMAKE_UNITY_BUILD=ON)

stage "native products, and the tests that cannot run under a sanitizer"
configure build/native -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "${PRODUCT_OPT[@]}"
cmake --build build/native -j "$JOBS" --target orvex_products orvex_nosan_tests
beside native_tests ctest --test-dir build/native -j "$JOBS" --timeout 300 -L nosan --no-tests=error

# The sanitizer trees keep line tables only: every report still names its file and line. The
# ThreadSanitizer tree compiles at -O1, since its tests run several times slower unoptimised; the
# AddressSanitizer tree at -O0, which halves its compile time (its tests wait on the line, not on
# the processor) and hides no access from the sanitizer.
# Both compile in batches; the native tree compiles file by file, as an integrator does, so that a
# file that compiles only beside others breaks this run rather than their build.
SANITIZER_OPT=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
  -DCMAKE_UNITY_BUILD=ON)
ASAN_OPT=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG"
  -DCMAKE_UNITY_BUILD=ON)

stage "AddressSanitizer + UndefinedBehaviorSanitizer"
configure build/asan -DORVEX_BUILD_DASHBOARD=OFF "${ASAN_OPT[@]}" \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
nice -n 19 cmake --build build/asan -j "$JOBS"
stage "native tests that cannot run under a sanitizer (run beside the build above)"
await_beside native_tests
cat "$top/build/native/tests/dotnet/summary.txt"  # NUnit's closing line: "N passed, N failed"

# The sanitizer tests mostly wait on their lines and brokers, so the ThreadSanitizer and Windows
# trees build beside them, at the lowest priority.
stage "ThreadSanitizer and Windows (mingw-w64) builds, beside the AddressSanitizer + UndefinedBehaviorSanitizer tests"
beside asan_tests env ASAN_OPTIONS=detect_leaks=1 \
  ctest --test-dir build/asan -j "$JOBS" --timeout 600 -LE nosan --no-tests=error
configure build/tsan -DORVEX_BUILD_DASHBOARD=OFF "${SANITIZER_OPT[@]}" -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer"
nice -n 19 cmake --build build/tsan -j "$JOBS" --target orvex_thread_tests
configure build/win -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" \
  -DORVEX_NATIVE_TOOLS_DIR="$top/build/native/tools" "${WIN_OPT[@]}"
nice -n 19 cmake --build build/win -j "$JOBS"
stage "AddressSanitizer + UndefinedBehaviorSanitizer tests (run beside the builds above)"
await_beside asan_tests

stage "the Windows build's tests under Wine, beside the ThreadSanitizer tests"
# The Wine tests mostly wait on Wine, the display and the line, and so do the threaded tests:
# the two run side by side; the fuzz targets are built and run beside them at the lowest
# priority, and the Debian package, which needs no Wine, is made and tested beside them. Their
# reports follow the Wine tests'.
beside tsan_tests env TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir build/tsan -j "$JOBS" --timeout 600 -L threads --no-tests=error
if [ -d "$top/fuzz" ]; then
  beside fuzz nice -n 19 "$top/scripts/fuzz.sh" build/fuzz "$FUZZ_SECONDS"
fi
"$top/scripts/package.sh" --deb build/native
beside deb_tests /usr/bin/python3 -m pytest -p no:cacheprovider -v "$top/tests/packaging/test_debian_package.py"

# One private prefix for the whole Windows stage, ready before ctest lists the tests (listing
# already runs the programs under Wine); no Wine process outlives the stage.
export WINEPREFIX="$top/build/win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$top/scripts/wine_prefix.sh"
trap 'wineserver -k 2>/dev/null || true; stop_beside' EXIT
# The programs without windows first, then the panel's windows on their virtual displays: the
# panel tests restart the prefix's server (a COM port registration needs that), so the two kinds
# must not interleave. No test gets a second chance: a flaky one fails the stage.
ctest --test-dir build/win --timeout 600 -LE wine --no-tests=error
ctest --test-dir build/win --timeout 600 -L wine --no-tests=error
wineserver -k 2>/dev/null || true
trap stop_beside EXIT

stage "ThreadSanitizer tests (run beside the Wine tests)"
await_beside tsan_tests
stage "the Debian package's tests (run beside the Wine tests)"
await_beside deb_tests

stage "packages: the Windows installer and zip, and their tests"
# Made from the native and Windows trees built above (the Debian package again with them); the
# installer runs in a prefix of its own.
"$top/scripts/package.sh" build/native build/win
(unset WINEPREFIX; /usr/bin/python3 -m pytest -p no:cacheprovider -v "$top/tests/packaging/test_windows_packages.py")

if [ -d "$top/fuzz" ]; then
  stage "fuzz targets, ${FUZZ_SECONDS}s each (run beside the Wine tests)"
  await_beside fuzz
fi
trap - EXIT

stage "all tests passed"
