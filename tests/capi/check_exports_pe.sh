#!/usr/bin/env bash
# Checks a built orvex.dll: it imports only system DLLs (no MinGW runtime: libstdc++, libgcc,
# libwinpthread), and every function it exports is an orvex_ one.
#   check_exports_pe.sh ORVEX_DLL ORVEX_H
# Exactly the functions orvex.h declares leave it: none missing, none besides.
set -euo pipefail
dll=${1:?dll}
header=${2:?orvex.h}
dump=$(x86_64-w64-mingw32-objdump -p "$dll")
imports=$(printf '%s\n' "$dump" | sed -n 's/^\s*DLL Name: //p' | sort -u)
echo "imports: $(echo $imports)"
if printf '%s\n' "$imports" | grep -Eiq 'libstdc|libgcc|libwinpthread|mingw'; then
  echo "orvex.dll needs a MinGW runtime DLL"; exit 1
fi
# The export name table: "[ordinal] name" lines after "[Ordinal/Name Pointer] Table".
exports=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[\s*[0-9]*\] //p' | sort)
count=$(printf '%s\n' "$exports" | grep -c '^orvex_' || true)
strays=$(printf '%s\n' "$exports" | grep -v '^orvex_' || true)
if [ -n "$strays" ]; then echo "exported besides orvex_*:"; printf '%s\n' "$strays" | head -20; exit 1; fi
declared=$(grep -o 'ORVEX_CALL \*\?orvex_[a-z_0-9]*(' "$header" | sed 's/ORVEX_CALL \*\?//; s/($//' | sort -u)
missing=$(comm -23 <(printf '%s\n' "$declared") <(printf '%s\n' "$exports" | grep '^orvex_'))
extra=$(comm -13 <(printf '%s\n' "$declared") <(printf '%s\n' "$exports" | grep '^orvex_'))
[ -z "$missing" ] || { echo "declared in orvex.h but not exported:"; printf '%s\n' "$missing"; exit 1; }
[ -z "$extra" ] || { echo "exported but not declared in orvex.h:"; printf '%s\n' "$extra"; exit 1; }
echo "exports: $count orvex_ functions, as orvex.h declares, nothing else"
