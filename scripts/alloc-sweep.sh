#!/usr/bin/env bash
# The low-resources sweep over the kernel driver (Sweep/AllocSweep.cpp): every allocation the
# driver's own code makes in each scenario failed in turn, one child process a run, with the
# deterministic schedule so that a run's k-th allocation is the counting run's. Prints one line a
# run (scenario, k, kind|routine|file:line, ok or what went wrong) and the table; exits 1 when any
# run found something. Long: not part of the test command.
#   SWEEP_JOBS      runs at a time (default: half the processors)
#   SWEEP_TIMEOUT   seconds a run may take before it counts as a hang (default 120)
#   SWEEP_EVERY     run only every n-th allocation (default 1: all of them)
#   SWEEP_KIND      only allocations of this kind, as the lines name it ("registry key"; default all)
#   scripts/alloc-sweep.sh [scenario ...]    (alloc_sweep --list names them; default all)
set -euo pipefail
cd "$(dirname "$0")/.."
if command -v ccache >/dev/null; then
    export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
    export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
fi
build=build/host
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DSANITIZE=address >/dev/null
cmake --build "$build" --target alloc_sweep >/dev/null
jobs=${SWEEP_JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
SIM_SCHEDULE=deterministic exec "$build/alloc_sweep" --jobs "$jobs" --timeout "${SWEEP_TIMEOUT:-120}" \
    --every "${SWEEP_EVERY:-1}" ${SWEEP_KIND:+--kind "$SWEEP_KIND"} "$@"
