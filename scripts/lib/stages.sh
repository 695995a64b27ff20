# Stages of the test command and the demonstration's set-up: `stage NAME command...` runs one
# stage, prints one line for it, keeps its whole output in build/logs/ (the log's last lines are
# printed when it fails) and records its wall time and the CPU time (user + system) of every
# process it started and waited for; `stage_report` prints the table and the whole command's CPU
# time against the budget of a 2-core machine. STAGE_VERBOSE=1 shows each stage's output as it
# runs instead. Sourced by scripts/test.sh and scripts/demo.sh.
#
# CPU time is read from the shell's own accounting of its reaped children (cutime and cstime in
# /proc/self/stat): it counts each stage's processes and their descendants, but not a daemon that
# outlives its stage (Wine's server, Xvfb), whose share is small.

STAGE_BUDGET_CPU_MINUTES=${STAGE_BUDGET_CPU_MINUTES:-180}
_stage_names=()
_stage_wall=()
_stage_cpu=()
_stage_clk=$(getconf CLK_TCK)
_stage_start_wall=$(date +%s.%N)
STAGE_LOG_DIR=${STAGE_LOG_DIR:-build/logs}
mkdir -p "$STAGE_LOG_DIR"

_stage_children_ticks() {
    local stat
    read -r stat </proc/$$/stat
    # The test command's own shell ($$, not this substitution's subshell). After the command
    # name (in parentheses), utime is the 12th field, stime the 13th, cutime the 14th, cstime the
    # 15th.
    local rest=${stat##*) }
    local -a f
    read -r -a f <<<"$rest"
    echo $((f[11] + f[12] + f[13] + f[14]))
}

stage() {
    local name=$1
    shift
    local log
    log=$STAGE_LOG_DIR/$(echo "$name" | tr -c 'A-Za-z0-9\n' '-' | tr -s '-' | sed 's/-$//').log
    local w0 c0 w1 c1 rc=0
    w0=$(date +%s.%N)
    c0=$(_stage_children_ticks)
    # In a subshell outside any || list, so that `set -e` holds inside the stage's functions.
    set +e
    if [ "${STAGE_VERBOSE:-0}" = 1 ]; then
        echo "== $name"
        (
            set -e
            "$@"
        ) 2>&1 | tee "$log"
        rc=${PIPESTATUS[0]}
    else
        printf '%s ... ' "$name"
        (
            set -e
            "$@"
        ) >"$log" 2>&1 </dev/null
        rc=$?
    fi
    set -e
    w1=$(date +%s.%N)
    c1=$(_stage_children_ticks)
    _stage_names+=("$name")
    _stage_wall+=("$(awk -v a="$w0" -v b="$w1" 'BEGIN { printf "%.1f", b - a }')")
    _stage_cpu+=("$(awk -v a="$c0" -v b="$c1" -v t="$_stage_clk" 'BEGIN { printf "%.1f", (b - a) / t }')")
    local took
    took=$(awk -v w="${_stage_wall[-1]}" 'BEGIN { if (w < 60) printf "%.0f s", w; else printf "%.1f min", w / 60 }')
    if [ "$rc" -ne 0 ]; then
        [ "${STAGE_VERBOSE:-0}" = 1 ] || {
            echo "failed after $took (exit code $rc); the last lines of $log:"
            tail -n "${STAGE_TAIL_LINES:-80}" "$log" | sed 's/^/    /'
        }
        echo "== $name failed (exit code $rc; whole output: $log)" >&2
        [ "${STAGE_REPORT:-1}" = 0 ] || stage_report
        exit "$rc"
    fi
    if [ "${STAGE_VERBOSE:-0}" != 1 ]; then
        echo "ok ($took)"
        # What a stage installed or skipped, and CTest's summary, stay in sight.
        grep -E "^installing:|^[a-z-]+: skipped|tests passed" "$log" | sed 's/^/    /' || true
    fi
}

stage_report() {
    local total_wall total_cpu i
    total_wall=$(awk -v a="$_stage_start_wall" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
    total_cpu=$(awk -v c="$(_stage_children_ticks)" -v t="$_stage_clk" 'BEGIN { printf "%.1f", c / t }')
    echo
    echo "== stages (wall and CPU time, user + system, in minutes; $(nproc) processors)"
    printf '%-44s %8s %8s\n' stage wall cpu
    for i in "${!_stage_names[@]}"; do
        awk -v n="${_stage_names[$i]}" -v w="${_stage_wall[$i]}" -v c="${_stage_cpu[$i]}" \
            'BEGIN { printf "%-44s %8.2f %8.2f\n", n, w / 60, c / 60 }'
    done
    awk -v w="$total_wall" -v c="$total_cpu" \
        'BEGIN { printf "%-44s %8.2f %8.2f\n", "the whole command", w / 60, c / 60 }'
    awk -v c="$total_cpu" -v b="$STAGE_BUDGET_CPU_MINUTES" 'BEGIN {
        used = c / 60
        printf "CPU budget of a 2-core machine in 90 minutes: %.1f of %d CPU-minutes (%.0f%%)\n", used, b, 100 * used / b
        if (used > b / 2)
            printf "WARNING: the test command used more than half of that budget; a busy machine inflates CPU time, but look at what grew\n"
    }'
}
