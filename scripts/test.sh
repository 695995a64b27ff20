#!/usr/bin/env bash
# The test command: installs what is missing, builds the host build (with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test, runs the concurrency tests under
# ThreadSanitizer, and builds the Windows build for x86-64 and i686. Each stage prints one line
# and keeps its output in build/logs/ (STAGE_VERBOSE=1 shows it as it runs); the command ends
# with the wall and CPU time of each stage (scripts/lib/stages.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
source "$root/scripts/lib/stages.sh"
source "$root/scripts/lib/pictures.sh"

configure() { # dir, extra args...
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
}
build() { # dir, configure args...
    local dir=$1
    configure "$@"
    cmake --build "$dir" -j "$jobs"
}
host_build() {
    build build/host -DSANITIZE=address
    "$root/scripts/check-wide-chars.sh" build/host
}
wine_check() {
    if [ "${WINE_CHECK:-1}" != 0 ]; then "$root/scripts/wine-check.sh" build/win64 build/wine-check; fi
}
wine_asio_check() {
    if [ "${WINE_CHECK:-1}" != 0 ]; then
        "$root/scripts/wine-asio-check.sh" build/win64 build/win32 build/wine-asio-check
    fi
}
# That configuration holds the concurrency suites only (cmake/HostTests.cmake).
tsan_run() { (cd build/host-tsan && ctest --output-on-failure -j "$jobs"); }
# The README's pictures drawn by an earlier run go first: the picture check compares what this
# run drew.
host_tests() {
    clear_drawn_pictures build/host
    (cd build/host && ctest --output-on-failure -j "$jobs")
}

stage "installing what is missing (Debian packages)" "$root/scripts/install-deps.sh"
stage "format check" "$root/scripts/check-format.sh"
stage "host build (address and undefined-behaviour sanitizers)" host_build
stage "Windows build (x86-64)" build build/win64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-x86_64.cmake"
stage "the panel program under Wine (WINE_CHECK=0 skips)" wine_check
stage "Windows build (i686)" build build/win32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake"
stage "the ASIO driver under Wine (WINE_CHECK=0 skips)" wine_asio_check
stage "thread sanitizer: build" build build/host-tsan -DSANITIZE=thread
stage "thread sanitizer: concurrency tests" tsan_run
stage "fuzz targets: build" "$root/scripts/fuzz.sh" build
stage "fuzz targets: run" "$root/scripts/fuzz.sh" run
stage "host tests" host_tests
stage "pictures: committed against drawn" "$root/scripts/check-pictures.sh" build/host
stage_report
