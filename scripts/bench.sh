#!/usr/bin/env bash
# Builds the benchmarks optimised and without sanitizers (build/bench) and runs them.
# Usage: scripts/bench.sh [virtual seconds per loop]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DSANITIZE=none -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/bench -j 4 --target scheduler_bench usb_stream_bench
build/bench/scheduler_bench "$@"
build/bench/usb_stream_bench "$@"
