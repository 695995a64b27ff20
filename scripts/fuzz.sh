#!/usr/bin/env bash
# The fuzz targets: built with clang's libFuzzer where the sources build with it, run for a
# bounded time and then over the checked-in seed corpus; otherwise the host build's replay
# driver runs the seed corpus. Every run is bounded by a time-out, so it never hangs CI.
#   FUZZ_SECONDS   fuzzing time per target (default 90)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
seconds=${FUZZ_SECONDS:-90}
corpus=$root/Fuzz/corpus/control_device
work=$root/build/fuzz-work/control_device

libfuzzer_build() {
    command -v clang++ >/dev/null || return 1
    cmake -S "$root" -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DSANITIZE=address -DFUZZ_LIBFUZZER=ON \
        -DCMAKE_CXX_FLAGS="-include $root/Fuzz/ClangCompat.h -fsanitize=fuzzer-no-link" >/dev/null || return 1
    cmake --build build/fuzz --target control_device_fuzzer -j "$jobs" || return 1
}

if libfuzzer_build; then
    fuzzer=build/fuzz/Fuzz/control_device_fuzzer
    mkdir -p "$work"
    echo "== libFuzzer: control device, ${seconds} s"
    # The machine's own time-outs catch a hang of the simulation; -timeout catches a slow input,
    # and the outer time-out bounds the whole run.
    timeout -k 10 $((seconds + 300)) "$fuzzer" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
        -max_len=8192 -print_final_stats=1 -artifact_prefix="$root/build/fuzz-work/" "$work" "$corpus"
    echo "== libFuzzer: replay of the seed corpus"
    timeout -k 10 300 "$fuzzer" -runs=0 "$corpus"
else
    echo "== libFuzzer unavailable: replay of the seed corpus with the host build"
    cmake -S "$root" -B build/host -G Ninja -DSANITIZE=address >/dev/null
    cmake --build build/host --target control_device_fuzz_replay -j "$jobs"
    timeout -k 10 600 build/host/Fuzz/control_device_fuzz_replay "$corpus"
fi
