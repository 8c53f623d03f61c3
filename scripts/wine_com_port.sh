#!/usr/bin/env bash
# Registers devices (normally pseudo-terminals) as COM ports of the Wine prefix, or removes them:
#   wine_com_port.sh add COM21 /dev/pts/5 [COM22 /dev/pts/6 ...]
#   wine_com_port.sh remove COM21 [COM22 ...]
# All ports go in one registry import: each Wine start costs seconds. Wine picks the change up
# when its server starts again, so the server is stopped here.
set -euo pipefail
: "${WINEPREFIX:?set WINEPREFIX to the prefix directory}"
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

usage() { echo "usage: $0 add COMn DEVICE [COMn DEVICE ...] | remove COMn [COMn ...]" >&2; exit 2; }
# A registry file's string: backslashes and quotes escaped.
reg_string() { local s=${1//\\/\\\\}; printf '"%s"' "${s//\"/\\\"}"; }

action=${1:-}
shift || true
[ $# -gt 0 ] || usage
reg=$(mktemp --suffix=.reg)
trap 'rm -f "$reg"' EXIT
{
  printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n'
  case "$action" in
    add)
      [ $(($# % 2)) -eq 0 ] || usage
      while [ $# -gt 0 ]; do printf '%s=%s\n' "$(reg_string "$1")" "$(reg_string "$2")"; shift 2; done ;;
    remove)
      for name in "$@"; do printf '%s=-\n' "$(reg_string "$name")"; done ;;
    *) usage ;;
  esac
} >"$reg"

rc=0
# The prefix sees the host's root as drive Z:.
wine reg import "Z:${reg//\//\\}" >/dev/null 2>&1 || rc=$?
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
# Removing a port that is not there is no failure.
[ "$action" = remove ] || [ $rc -eq 0 ] || { echo "wine reg import failed ($rc)" >&2; exit 1; }
