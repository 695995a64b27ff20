#!/usr/bin/env bash
# Builds the audio-paths benchmark optimised and without sanitizers (build/bench) and runs it:
# 1 and 4 units streaming at 48000 and 192000 Hz with a WDM and an ASIO client each; then the
# kernel ASIO session's benchmark (completion-to-period-event time, cost per period).
# Usage: scripts/bench-audio.sh [virtual seconds per run, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DSANITIZE=none -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/bench -j 3 --target audio_paths_bench asio_session_bench
build/bench/audio_paths_bench "$@"
build/bench/asio_session_bench "$@"
