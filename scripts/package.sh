#!/usr/bin/env bash
# Makes the packages a user installs, in build/packages/: the Debian package from a native tree,
# the Windows installer and zip from a mingw-w64 tree. Without arguments it configures and builds
# its own trees (build/pkg-native, build/pkg-win; programs only, no tests). Trees that are already
# built can be given instead, as scripts/test.sh does with its own:
#   scripts/package.sh [NATIVE_TREE WIN_TREE]
# Only the Debian package (no mingw-w64 tree, which is costly to build), from its own tree or one given:
#   scripts/package.sh --deb [NATIVE_TREE]
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
out=$top/build/packages
JOBS=${JOBS:-$(nproc)}

configure_build() {  # dir, cmake args...
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_WERROR=ON \
    -DORVEX_BUILD_TESTS=OFF -DORVEX_BUILD_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

trees=()
if [ "${1:-}" = "--deb" ] && [ $# -le 2 ]; then
  if [ $# -eq 2 ]; then
    native=$(realpath "$2")
  else
    native=$top/build/pkg-native
    configure_build "$native"
  fi
  trees=("$native")
elif [ $# -eq 2 ]; then
  native=$(realpath "$1") win=$(realpath "$2")
elif [ $# -eq 0 ]; then
  "$top/scripts/packages.sh"
  native=$top/build/pkg-native win=$top/build/pkg-win
  configure_build "$native"
  configure_build "$win" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake"
else
  echo "usage: scripts/package.sh [NATIVE_TREE WIN_TREE] | --deb [NATIVE_TREE]" >&2
  exit 1
fi
[ ${#trees[@]} -gt 0 ] || trees=("$native" "$win")

rm -rf "$out"
mkdir -p "$out"
# CPack's staging area goes to a scratch folder so that build/packages holds only the packages.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
for tree in "${trees[@]}"; do
  (cd "$tree" && cpack -B "$stage" >/dev/null)
done
find "$stage" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.exe' -o -name '*.zip' \) -exec mv {} "$out" \;
# The NuGet package: the assembly (the same IL from either tree) with the native libraries as the
# zip and the Debian package carry them, stripped.
if [ -n "${win:-}" ]; then
  nupkg=$stage/nuget
  mkdir -p "$nupkg/win-x64" "$nupkg/linux-x64"
  cp "$win"/dotnet/Orvex.Net.dll "$win"/dotnet/Orvex.Net.xml "$win"/dotnet/Orvex.Net.dll.config \
    "$win"/dotnet/Orvex.Net.nuspec "$top"/dotnet/Orvex.Net.targets "$nupkg"
  unzip -p "$out"/Orvex-*-win64.zip '*/bin/orvex.dll' >"$nupkg/win-x64/orvex.dll"
  dpkg-deb -x "$out"/orvex_*.deb "$stage/deb"
  cp -L "$stage/deb/usr/lib/liborvex.so.1" "$nupkg/linux-x64/"
  HOME=$stage nuget pack "$nupkg/Orvex.Net.nuspec" -BasePath "$nupkg" -OutputDirectory "$out" \
    -NoPackageAnalysis -NonInteractive >/dev/null
fi
ls -l "$out"
