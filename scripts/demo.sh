#!/usr/bin/env bash
# Runs the demonstration: installs what a fresh Debian machine lacks, builds the demonstration
# alone, optimised and without sanitizers (build/demo), and runs it.
# Usage: scripts/demo.sh [--fast | --real-time] [--seed N]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
mkdir -p build
log=build/demo-build.log
echo "building the demonstration (build/demo) ..."
if ! { cmake -S . -B build/demo -G Ninja -DSANITIZE=none -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    cmake --build build/demo -j 4 --target demo; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "demo: the build failed (log: $log)" >&2
    exit 1
fi
exec build/demo/demo "$@"
