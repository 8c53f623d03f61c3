#!/usr/bin/env bash
# Checks a built liborvex: its SONAME, and that every symbol it exports is an orvex_ function.
#   check_exports_elf.sh LIBRARY EXPECTED_SONAME ORVEX_H
# Exactly the functions orvex.h declares leave it: none missing, none besides.
set -euo pipefail
lib=${1:?library}
soname=${2:?soname}
header=${3:?orvex.h}
readelf -d "$lib" | grep -q "Library soname: \[$soname\]" || { echo "SONAME is not $soname:"; readelf -d "$lib" | grep -i soname; exit 1; }
exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | grep -v '^ORVEX_1$' | sort)
count=$(printf '%s\n' "$exports" | grep -c '^orvex_' || true)
strays=$(printf '%s\n' "$exports" | grep -v '^orvex_' || true)
if [ -n "$strays" ]; then echo "exported besides orvex_*:"; printf '%s\n' "$strays" | head -20; exit 1; fi
declared=$(grep -o 'ORVEX_CALL \*\?orvex_[a-z_0-9]*(' "$header" | sed 's/ORVEX_CALL \*\?//; s/($//' | sort -u)
missing=$(comm -23 <(printf '%s\n' "$declared") <(printf '%s\n' "$exports" | grep '^orvex_'))
extra=$(comm -13 <(printf '%s\n' "$declared") <(printf '%s\n' "$exports" | grep '^orvex_'))
[ -z "$missing" ] || { echo "declared in orvex.h but not exported:"; printf '%s\n' "$missing"; exit 1; }
[ -z "$extra" ] || { echo "exported but not declared in orvex.h:"; printf '%s\n' "$extra"; exit 1; }
echo "exports: $count orvex_ functions, as orvex.h declares, nothing else; SONAME $soname"
