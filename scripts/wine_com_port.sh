#!/usr/bin/env bash
# Registers a device (normally a pseudo-terminal) as a COM port of the Wine prefix, or removes it:
#   wine_com_port.sh add COM21 /dev/pts/5
#   wine_com_port.sh remove COM21
# Wine picks the change up when its server starts again, so the server is stopped here.
set -euo pipefail
: "${WINEPREFIX:?set WINEPREFIX to the prefix directory}"
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

ports='HKLM\Software\Wine\Ports'
case "${1:-}" in
  add) wine reg add "$ports" /v "$2" /t REG_SZ /d "$3" /f >/dev/null 2>&1 ;;
  remove) wine reg delete "$ports" /v "$2" /f >/dev/null 2>&1 || true ;;
  *) echo "usage: $0 add COMn DEVICE | remove COMn" >&2; exit 2 ;;
esac
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
