#!/usr/bin/env bash
# Runs the demonstration: installs what a fresh Debian machine lacks, builds the demonstration
# alone, optimised and without sanitizers (build/demo), and runs it. Each set-up step prints one
# line; its whole output is kept in build/logs/.
# Usage: scripts/demo.sh [--fast | --real-time] [--seed N]
set -euo pipefail
cd "$(dirname "$0")/.."
STAGE_REPORT=0
source scripts/lib/stages.sh

build_demo() {
    cmake -S . -B build/demo -G Ninja -DSANITIZE=none -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build/demo -j 4 --target demo
}
stage "installing what is missing (Debian packages)" bash scripts/install-deps.sh
stage "building the demonstration (build/demo)" build_demo
echo "running the demonstration"
exec build/demo/demo "$@"
