#!/usr/bin/env bash
# Makes the private Wine prefix at $WINEPREFIX ready for the panel and its tests, once: booted,
# no Mono or Gecko installer, Chinese dialog text drawn with a CJK font. Idempotent; never
# touches ~/.wine.
set -euo pipefail

: "${WINEPREFIX:?set WINEPREFIX to the prefix directory}"
case "$WINEPREFIX" in
  "$HOME/.wine" | "$HOME/.wine/") echo "wine_prefix.sh: refusing to use ~/.wine" >&2; exit 1 ;;
esac
export WINEPREFIX
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

stamp="$WINEPREFIX/.orvex-ready"
if [ -f "$stamp" ]; then
  exit 0
fi

mkdir -p "$WINEPREFIX"
wineboot -i >/dev/null 2>&1
substitutes='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes'
for face in "MS Shell Dlg" "MS Shell Dlg 2" "Tahoma"; do
  wine reg add "$substitutes" /v "$face" /t REG_SZ /d "WenQuanYi Micro Hei" /f >/dev/null 2>&1
done
wineserver -w
touch "$stamp"
