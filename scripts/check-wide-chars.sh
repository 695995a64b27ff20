#!/usr/bin/env bash
# Fails when a host object refers to the C or C++ library's wide-character functions. The host
# build compiles with a 16-bit wchar_t (UTF-16, as on Windows); the libraries were built with a
# 32-bit one, so any such call would read or write wide strings wrongly. Our own functions may
# take WCHAR strings: a wchar_t symbol is only an error when no host object defines it.
set -euo pipefail
dir=${1:-build/host}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

find "$dir" -name '*.o' -not -path '*/CMakeFiles/CMakeTmp/*' >"$tmp/objects"
xargs -a "$tmp/objects" nm --defined-only --format=posix 2>/dev/null | awk 'NF>1 && $2 != "U" {print $1}' \
    | sort -u >"$tmp/defined"

cfuncs='^(wcs|wmem|wcto|wctob|btowc|mbrtowc|mbstowcs|wcrtomb|mbsrtowcs|wcsrtombs|mbtowc|wctomb|towlower|towupper|isw|[fsv]*w(printf|scanf)|fgetw|fputw|getw|putw|ungetw|fwide|__wcs|__wmem)'
# Every object's undefined symbols in one pass ("object symbol"), those no host object defines,
# and their demangled names beside them (one c++filt for all).
xargs -a "$tmp/objects" nm -A --undefined-only --format=posix 2>/dev/null |
    awk '{ sub(/:$/, "", $1); print $1, $2 }' >"$tmp/undefined"
awk 'NR == FNR { defined[$1] = 1; next } !($2 in defined)' "$tmp/defined" "$tmp/undefined" >"$tmp/external"
cut -d' ' -f2 "$tmp/external" | c++filt >"$tmp/demangled"
paste -d'\t' "$tmp/external" "$tmp/demangled" |
    awk -F'\t' -v cfuncs="$cfuncs" '{ split($1, f, " "); if (f[2] ~ cfuncs || $2 ~ /wchar_t/) print f[1] "\t" $2 }' |
    sort -u >"$tmp/hits"
if [ -s "$tmp/hits" ]; then
    awk -F'\t' '$1 != last { print "check-wide-chars: " $1 " uses the library'"'"'s wide-character functions:"; last = $1 }
                { print "  " $2 }' "$tmp/hits" >&2
    exit 1
fi
echo "check-wide-chars: no host object uses the library's wide-character functions"
