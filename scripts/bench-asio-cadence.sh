#!/usr/bin/env bash
# Builds the ASIO cadence benchmark optimised and without sanitizers (build/bench) and runs it:
# an ASIO host's switch intervals and time stamps from the start on, in normal and low-latency
# mode, at four rates and buffer sizes, with one and two units.
# Usage: scripts/bench-asio-cadence.sh [virtual seconds per run, default 60] [ms between
# createBuffers and start, default 0]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DSANITIZE=none -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/bench -j 3 --target asio_cadence_bench
build/bench/asio_cadence_bench "$@"
