#!/usr/bin/env bash
# The fuzz targets: built with clang's libFuzzer where clang is installed, each run for a bounded
# time and then over its checked-in seed corpus; without clang the host build's replay drivers
# run the seed corpora. Every run is bounded by a time-out, so it never hangs CI.
#   FUZZ_SECONDS   total fuzzing time (default 105), shared 3:2:2:2:1:1:2:2:2 between the control
#                  device, the registry values, the exclusive reports, the descriptor scan, the
#                  MIDI IN decoder, the MIDI encoder, the capture completion, the wave formats and
#                  the ASIO session requests; the panel's settings files take 2 s of the control
#                  device's share; the targets run one per processor at a time
#   scripts/fuzz.sh [build|run]   only build the targets, or only run the built ones (default both)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
total=${FUZZ_SECONDS:-105}
settings_file_seconds=$((total * 2 / 105))
[ "$settings_file_seconds" -ge 1 ] || settings_file_seconds=1
control_seconds=$((total * 3 / 17 - settings_file_seconds))
registry_seconds=$((total * 2 / 17))
report_seconds=$((total * 2 / 17))
scan_seconds=$((total * 2 / 17))
midi_in_seconds=$((total / 17))
capture_seconds=$((total * 2 / 17))
wave_seconds=$((total * 2 / 17))
asio_seconds=$((total * 2 / 17))
midi_out_seconds=$((total - control_seconds - registry_seconds - report_seconds - scan_seconds - midi_in_seconds -
    capture_seconds - wave_seconds - asio_seconds))
[ "$registry_seconds" -ge 1 ] || registry_seconds=1
[ "$report_seconds" -ge 1 ] || report_seconds=1
[ "$scan_seconds" -ge 1 ] || scan_seconds=1
[ "$midi_in_seconds" -ge 1 ] || midi_in_seconds=1
[ "$midi_out_seconds" -ge 1 ] || midi_out_seconds=1
[ "$capture_seconds" -ge 1 ] || capture_seconds=1
[ "$wave_seconds" -ge 1 ] || wave_seconds=1
[ "$asio_seconds" -ge 1 ] || asio_seconds=1
# Target name, fuzzing time, maximum input length.
targets=(
    "control_device $control_seconds 8192"
    "settings_registry $registry_seconds 512"
    "exclusive_report $report_seconds 4096"
    "descriptor_scan $scan_seconds 4096"
    "midi_in_decoder $midi_in_seconds 8192"
    "midi_encoder $midi_out_seconds 4096"
    "capture_completion $capture_seconds 16384"
    "wave_format $wave_seconds 4096"
    "asio_session $asio_seconds 2048"
    "settings_file $settings_file_seconds 512"
)

# libFuzzer is there when clang is and a build with it configures; a target that then fails to
# build is an error of the sources, not a missing tool, and fails the run.
libfuzzer_configure() {
    command -v clang++ >/dev/null || return 1
    cmake -S "$root" -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DSANITIZE=address -DFUZZ_LIBFUZZER=ON \
        -DCMAKE_CXX_FLAGS="-include $root/Fuzz/ClangCompat.h -fsanitize=fuzzer-no-link" >/dev/null || return 1
}

step=${1:-all}
if libfuzzer_configure; then
    [ "$step" = run ] || cmake --build build/fuzz --target control_device_fuzzer settings_registry_fuzzer exclusive_report_fuzzer \
        descriptor_scan_fuzzer midi_in_decoder_fuzzer midi_encoder_fuzzer capture_completion_fuzzer \
        wave_format_fuzzer asio_session_fuzzer settings_file_fuzzer -j "$jobs"
    [ "$step" != build ] || exit 0
    # One target per processor at a time: each keeps its own share of the budget, and the run
    # takes the budget's wall time divided by the processors. Each target's output goes to its
    # log, printed whole when the target ends.
    fuzz_one() { # name seconds max_len
        local name=$1 seconds=$2 max_len=$3
        local fuzzer=build/fuzz/Fuzz/${name}_fuzzer corpus=$root/Fuzz/corpus/$name work=$root/build/fuzz-work/$name
        mkdir -p "$work"
        echo "== libFuzzer: $name, ${seconds} s"
        # The machine's own time-outs catch a hang of the simulation; -timeout catches a slow
        # input, and the outer time-out bounds the whole run.
        timeout -k 10 $((seconds + 300)) "$fuzzer" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
            -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$root/build/fuzz-work/$name-" \
            "$work" "$corpus" || return
        echo "== libFuzzer: replay of the $name seed corpus"
        timeout -k 10 300 "$fuzzer" -runs=0 "$corpus"
    }
    mkdir -p build/fuzz-work
    declare -A names=()
    failed=()
    finish_one() { # waits for whichever target ends first
        local pid rc=0
        wait -n -p pid || rc=$?
        local name=${names[$pid]}
        cat "build/fuzz-work/$name.log"
        [ "$rc" -eq 0 ] || failed+=("$name (exit code $rc)")
        unset "names[$pid]"
    }
    for target in "${targets[@]}"; do
        read -r name seconds max_len <<<"$target"
        while [ "${#names[@]}" -ge "$jobs" ]; do
            finish_one
        done
        fuzz_one "$name" "$seconds" "$max_len" >"build/fuzz-work/$name.log" 2>&1 &
        names[$!]=$name
    done
    while [ "${#names[@]}" -gt 0 ]; do
        finish_one
    done
    if [ "${#failed[@]}" -ne 0 ]; then
        echo "fuzz: failed: ${failed[*]}" >&2
        exit 1
    fi
else
    echo "== libFuzzer unavailable: replay of the seed corpora with the host build"
    cmake -S "$root" -B build/host -G Ninja -DSANITIZE=address >/dev/null
    [ "$step" = run ] || cmake --build build/host --target control_device_fuzz_replay settings_registry_fuzz_replay exclusive_report_fuzz_replay \
        descriptor_scan_fuzz_replay midi_in_decoder_fuzz_replay midi_encoder_fuzz_replay capture_completion_fuzz_replay \
        wave_format_fuzz_replay asio_session_fuzz_replay settings_file_fuzz_replay -j "$jobs"
    [ "$step" != build ] || exit 0
    for target in "${targets[@]}"; do
        read -r name _ _ <<<"$target"
        timeout -k 10 600 "build/host/Fuzz/${name}_fuzz_replay" "$root/Fuzz/corpus/$name"
    done
fi
