#!/usr/bin/env bash
# The test command: installs what is missing, builds the host build (with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test, runs the concurrency tests under
# ThreadSanitizer, and builds the Windows build for x86-64 and i686.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

"$root/scripts/install-deps.sh"

configure() { # dir, extra args...
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
}

"$root/scripts/check-format.sh"

echo "== host build (address and undefined-behaviour sanitizers)"
configure build/host -DSANITIZE=address
cmake --build build/host -j "$jobs"
"$root/scripts/check-wide-chars.sh" build/host

echo "== Windows build (x86-64)"
configure build/win64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-x86_64.cmake"
cmake --build build/win64 -j "$jobs"

echo "== the panel program under Wine (no-device panel, About box, screenshots); WINE_CHECK=0 skips it"
if [ "${WINE_CHECK:-1}" != 0 ]; then
    "$root/scripts/wine-check.sh" build/win64 build/wine-check
fi

echo "== Windows build (i686)"
configure build/win32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake"
cmake --build build/win32 -j "$jobs"

echo "== the ASIO driver under Wine (regsvr32, COM creation, exports of both builds); WINE_CHECK=0 skips it"
if [ "${WINE_CHECK:-1}" != 0 ]; then
    "$root/scripts/wine-asio-check.sh" build/win64 build/win32 build/wine-asio-check
fi

echo "== thread sanitizer: concurrency tests"
configure build/host-tsan -DSANITIZE=thread
cmake --build build/host-tsan -j "$jobs"
(cd build/host-tsan && ctest -R Concurrency --output-on-failure -j "$jobs")

if [ -x "$root/scripts/fuzz.sh" ]; then
    echo "== fuzz targets"
    "$root/scripts/fuzz.sh"
fi

echo "== host tests"
cd build/host
ctest --output-on-failure -j "$jobs"
