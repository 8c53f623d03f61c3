#!/usr/bin/env bash
# Checks a built liborvex: its SONAME, and that every symbol it exports is an orvex_ function.
#   check_exports_elf.sh LIBRARY EXPECTED_SONAME
set -euo pipefail
lib=${1:?library}
soname=${2:?soname}
readelf -d "$lib" | grep -q "Library soname: \[$soname\]" || { echo "SONAME is not $soname:"; readelf -d "$lib" | grep -i soname; exit 1; }
exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | grep -v '^ORVEX_1$' | sort)
count=$(printf '%s\n' "$exports" | grep -c '^orvex_' || true)
strays=$(printf '%s\n' "$exports" | grep -v '^orvex_' || true)
if [ -n "$strays" ]; then echo "exported besides orvex_*:"; printf '%s\n' "$strays" | head -20; exit 1; fi
[ "$count" -ge 25 ] || { echo "only $count orvex_ exports"; exit 1; }
echo "exports: $count orvex_ functions, nothing else; SONAME $soname"
