#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the panel's demo need; skips what is there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcli11-dev
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix mingw-w64-tools
  wine wine64 xvfb x11-utils xdotool socat imagemagick fonts-wqy-microhei procps
  python3 python3-pytest
  nsis lintian dpkg-dev fakeroot file
  mosquitto mosquitto-clients libmosquitto-dev openssl iproute2
  nodejs chromium chromium-driver python3-selenium nginx
  ser2net
  prometheus
  libmodbus-dev python3-pymodbus python3-serial-asyncio mbpoll
  mono-mcs nunit-console libnunit-cil-dev nuget unzip groff-base
  aravis-tools-cli aravis-tools gir1.2-aravis-0.8 python3-gi tshark libxml2-utils libglib2.0-bin
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The dashboard's build runs npm; some nodejs packages carry it, Debian's has it apart.
if ! command -v npm >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
fi
