#!/usr/bin/env bash
# Fails when a host object refers to the C or C++ library's wide-character functions. The host
# build compiles with a 16-bit wchar_t (UTF-16, as on Windows); the libraries were built with a
# 32-bit one, so any such call would read or write wide strings wrongly.
set -euo pipefail
dir=${1:-build/host}
pattern='^(wcs|wmem|wcto|wctob|btowc|mbrtowc|mbstowcs|wcrtomb|mbsrtowcs|wcsrtombs|mbtowc|wctomb|towlower|towupper|isw|[fsv]*w(printf|scanf)|fgetw|fputw|getw|putw|ungetw|fwide|wprintf)'
bad=0
while IFS= read -r obj; do
    syms=$(nm --undefined-only --format=posix "$obj" 2>/dev/null | awk '{print $1}' || true)
    hits=$(printf '%s\n' "$syms" | grep -E "$pattern" || true)
    cxx=$(printf '%s\n' "$syms" | c++filt | grep -E 'wchar_t' || true)
    if [ -n "$hits$cxx" ]; then
        echo "check-wide-chars: $obj uses the library's wide-character functions:" >&2
        printf '  %s\n' $hits >&2
        [ -n "$cxx" ] && printf '%s\n' "$cxx" | sed 's/^/  /' >&2
        bad=1
    fi
done < <(find "$dir" -name '*.o' -not -path '*/CMakeFiles/CMakeTmp/*' -not -path '*/_deps/*')
if [ $bad -ne 0 ]; then
    exit 1
fi
echo "check-wide-chars: no host object uses the library's wide-character functions"
