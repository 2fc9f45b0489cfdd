#!/usr/bin/env bash
# Start-up figures of the real manager on a private desktop (Xvfb, trayer, a
# private session bus): the time from starting the process to its window being
# hidden in the tray with the tray icon shown, as the program's start-up and tray
# log lines (kx.ui, kx.tray) report it, with 0 and with 4 virtual tokens plugged
# (median, minimum and maximum over RUNS starts), and the resident memory of
# the idle program after start. Beside them the same figures of a floor: a
# minimal Qt program that shows a tray icon and a small window
# (bench_trayfloor), started the same way on the same desktop. Prints figures,
# then one summary line per figure for scripts:
#
#   startup tokens=4 ours_ms=... floor_ms=... ratio=...
#   rss tokens=4 ours_mib=... floor_mib=... ratio=...
#
# Never fails on time.
#
# usage: bench_startup [RUNS]   (default 20; run from the build's bin folder
# or with KX_BIN pointing at it)
set -u
RUNS=${1:-20}
BIN=${KX_BIN:-$(cd "$(dirname "$0")" && pwd)}

if [ -z "${KX_BENCH_IN_SESSION:-}" ]; then
    export KX_BENCH_IN_SESSION=1
    exec dbus-run-session -- bash "$0" "$@" 2> >(grep -v 'Failed to set fd limit' >&2)
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kx-bench-XXXXXX")
export TKSIM_DIR=$WORK/readers TKSIM_READERS=4
export XDG_DATA_HOME=$WORK/data XDG_CONFIG_HOME=$WORK/config XDG_CACHE_HOME=$WORK/cache
export XDG_RUNTIME_DIR=$WORK/runtime KX_CERTSTORE=$WORK/MY.sqlite
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM
LOG=$WORK/kxmanager.log
STATE=$WORK/floor.state
PIDS=()
cleanup() {
    for (( i=${#PIDS[@]}-1; i>=0; i-- )); do kill "${PIDS[$i]}" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

exec 5>"$WORK/display"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
PIDS+=($!)
exec 5>&-
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$WORK/display")"
trayer --edge top --align right --widthtype pixel --width 160 --height 28 >/dev/null 2>&1 &
PIDS+=($!)
sleep 1

now_us() { echo $(( $(date +%s%N) / 1000 )); }

# True when FILE holds lines containing each of the texts. Bash builtins only:
# a grep started every 2 ms would take CPU from the program being timed, and
# the floor's poll finds no file to read until it is ready, so a forking poll
# would slow our starts and not the floor's.
holds_all() {
    local file=$1 line
    shift
    local -a wanted=("$@")
    [ -f "$file" ] || return 1
    while IFS= read -r line || [ -n "$line" ]; do
        local i
        for i in "${!wanted[@]}"; do
            [[ $line == *"${wanted[$i]}"* ]] && unset 'wanted[i]'
        done
        [ ${#wanted[@]} -eq 0 ] && return 0
    done <"$file"
    return 1
}

# One start: RESULT = the microseconds until the program logs that it started
# hidden in the tray with `rows` tokens listed and its icon in the tray (-1 when
# it never does); the program's PID is left in MANAGER.
start_once() {
    local rows=$1
    rm -f "$LOG"
    local t0
    t0=$(now_us)
    QT_LOGGING_RULES="kx.ui.info=true;kx.tray.info=true" QT_MESSAGE_PATTERN="%{category}: %{message}" \
        "$BIN/kxmanager" >"$LOG" 2>&1 &
    MANAGER=$!
    for _ in $(seq 20000); do
        if holds_all "$LOG" "kx.ui: started: $rows tokens listed, window in the tray" \
            'kx.tray: icon in the tray'; then
            RESULT=$(( $(now_us) - t0 ))
            return 0
        fi
        sleep 0.002
    done
    RESULT=-1
}

stop_manager() {
    kill "$MANAGER" 2>/dev/null
    wait "$MANAGER" 2>/dev/null
}

report() {
    local label=$1
    shift
    local sorted
    sorted=$(printf '%s\n' "$@" | sort -n)
    local n=$#
    local median
    median=$(echo "$sorted" | sed -n "$(( (n + 1) / 2 ))p")
    awk -v label="$label" -v med="$median" -v min="$(echo "$sorted" | head -n1)" \
        -v max="$(echo "$sorted" | tail -n1)" -v n="$n" 'BEGIN {
        printf "%-34s median %7.1f ms   min %7.1f ms   max %7.1f ms   (%d runs)\n",
               label, med / 1000, min / 1000, max / 1000, n }'
}

idle_rss() {
    sleep 2
    awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$MANAGER/status"
}

median_of() {
    printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"
}

# One start of the floor: RESULT as in start_once, its PID in MANAGER.
start_floor() {
    rm -f "$STATE"
    local t0
    t0=$(now_us)
    "$BIN/bench_trayfloor" "$STATE" >/dev/null 2>&1 &
    MANAGER=$!
    for _ in $(seq 20000); do
        if holds_all "$STATE" 'ready'; then
            RESULT=$(( $(now_us) - t0 ))
            return 0
        fi
        sleep 0.002
    done
    RESULT=-1
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# The floor is started between our starts, in the same loop, so that both see
# the same load of the machine.
declare -A OURS_MS OURS_RSS
FLOOR_TIMES=()
FLOOR_RSS=0
echo "start-up to hidden in the tray with the icon shown (Xvfb + trayer)"
for tokens in 0 4; do
    if [ "$tokens" -eq 4 ]; then
        for i in 0 1 2 3; do
            "$BIN/tksim" create "$WORK/t$i.tok" --label "Bench token $i" >/dev/null
            "$BIN/tksim" insert "$WORK/t$i.tok" "$i" >/dev/null
        done
    fi
    times=()
    rss=""
    for run in $(seq "$RUNS"); do
        start_once "$tokens"
        [ "$RESULT" -ge 0 ] && times+=("$RESULT")
        [ "$run" -eq "$RUNS" ] && rss=$(idle_rss)
        stop_manager
        start_floor
        [ "$RESULT" -ge 0 ] && FLOOR_TIMES+=("$RESULT")
        [ "$run" -eq "$RUNS" ] && [ "$tokens" -eq 0 ] && FLOOR_RSS=$(idle_rss)
        stop_manager
    done
    if [ ${#times[@]} -gt 0 ]; then
        report "$tokens virtual tokens plugged" "${times[@]}"
        OURS_MS[$tokens]=$(median_of "${times[@]}")
    else
        echo "$tokens virtual tokens plugged: the program never reported the tray state"
    fi
    echo "  resident memory of the idle program after start: ${rss:-n/a} MiB"
    OURS_RSS[$tokens]=${rss:-0}
done

FLOOR_MS=0
if [ ${#FLOOR_TIMES[@]} -gt 0 ]; then
    report "floor: Qt tray icon + window" "${FLOOR_TIMES[@]}"
    FLOOR_MS=$(median_of "${FLOOR_TIMES[@]}")
else
    echo "floor: the tray icon never showed"
fi
echo "  resident memory of the idle floor after start: ${FLOOR_RSS:-n/a} MiB"

for tokens in 0 4; do
    ours=${OURS_MS[$tokens]:-0}
    awk -v t="$tokens" -v o="$ours" -v f="$FLOOR_MS" -v r="$(ratio "$ours" "$FLOOR_MS")" \
        'BEGIN { printf "startup tokens=%d ours_ms=%.1f floor_ms=%.1f ratio=%s\n", t, o / 1000, f / 1000, r }'
done
for tokens in 0 4; do
    ours=${OURS_RSS[$tokens]:-0}
    echo "rss tokens=$tokens ours_mib=$ours floor_mib=$FLOOR_RSS ratio=$(ratio "$ours" "$FLOOR_RSS")"
done
