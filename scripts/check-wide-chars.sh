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
bad=0
while IFS= read -r obj; do
    nm --undefined-only --format=posix "$obj" 2>/dev/null | awk '{print $1}' | sort -u >"$tmp/undefined"
    comm -23 "$tmp/undefined" "$tmp/defined" >"$tmp/external"
    hits=$( { grep -E "$cfuncs" "$tmp/external" || true;
              paste -d' ' "$tmp/external" <(c++filt <"$tmp/external") | awk '/wchar_t/ {print $1}' || true; } | sort -u)
    if [ -n "$hits" ]; then
        echo "check-wide-chars: $obj uses the library's wide-character functions:" >&2
        printf '%s\n' "$hits" | c++filt | sed 's/^/  /' >&2
        bad=1
    fi
done <"$tmp/objects"
if [ $bad -ne 0 ]; then
    exit 1
fi
echo "check-wide-chars: no host object uses the library's wide-character functions"
