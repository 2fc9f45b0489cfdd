#!/usr/bin/env bash
# Soak of the real manager on the private desktop of the end-to-end run: CYCLES
# insert/remove cycles of two virtual tokens, each step waited for in the
# monitor's log (kx.monitor debug lines on the manager's standard error). Prints resident memory, open descriptors and threads of
# the manager at the start, every 1000 cycles and at the end. With --bound KB,
# fails when memory grew by more than KB per cycle after the first 50 cycles
# (warm-up: caches, fonts, the store's first pages) or when descriptors grew.
#
# usage: soak_run.sh BIN_DIR ARTIFACT_DIR CYCLES [--bound KB_PER_CYCLE]
set -u

BIN=${1:?bin directory}
ART=${2:?artifact directory}
CYCLES=${3:?cycles}
BOUND=""
[ "${4:-}" = "--bound" ] && BOUND=${5:?kilobytes per cycle}

# shellcheck source=desktop_env.sh
source "$(dirname "$0")/desktop_env.sh"

"$BIN/tksim" create "$WORK/alpha.tok" --label "Alpha token" >/dev/null || fail "tksim create"
"$BIN/tksim" demo "$WORK/beta.tok" >/dev/null || fail "tksim demo"

# KX_SOAK_WRAP runs the manager under a tool (heaptrack -o FILE, valgrind ...);
# the figures are then those of the manager process below it.
# shellcheck disable=SC2086
LOG=$ART/kxmanager.log
QT_LOGGING_RULES="kx.monitor.debug=true;kx.tray.info=true" ${KX_SOAK_WRAP:-} \
    "$BIN/kxmanager" >"$LOG" 2>&1 &
MANAGER=$!
PIDS+=("$MANAGER")
for _ in $(seq 600); do
    grep -qF "icon in the tray" "$LOG" 2>/dev/null && break
    sleep 0.1
done
grep -qF "icon in the tray" "$LOG" || fail "at start: the manager's icon should be in the tray"
# The manager below the wrapper: the descendant of process $1 that runs it (a
# search by name alone could find the manager of another run or worktree).
manager_below() {
    local child
    for child in $(pgrep -P "$1"); do
        if tr '\0' ' ' <"/proc/$child/cmdline" 2>/dev/null | grep -qF -- "$BIN/kxmanager"; then
            echo "$child"
            return 0
        fi
        manager_below "$child" && return 0
    done
    return 1
}
if [ -n "${KX_SOAK_WRAP:-}" ]; then
    CHILD=""
    for _ in $(seq 100); do
        CHILD=$(manager_below "$MANAGER" || true)
        [ -n "$CHILD" ] && break
        sleep 0.1
    done
    # A wrapper that replaced itself by the manager (env, exec) has no child.
    if [ -n "$CHILD" ]; then
        PIDS+=("$CHILD")
        MANAGER=$CHILD
    fi
fi

# Waits (a hang guard of 20 s) until the monitor logged the line at least N times.
wait_count() {
    for _ in $(seq 2000); do
        [ "$(grep -cF -- "$1" "$LOG" 2>/dev/null)" -ge "$2" ] && return 0
        sleep 0.01
    done
    fail "cycle $3: the monitor should have logged '$1' $2 times"
}

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$MANAGER/status"; }
fds() { find "/proc/$MANAGER/fd" -mindepth 1 2>/dev/null | wc -l; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$MANAGER/status"; }
# Resident memory split: anonymous (heap, stacks), files mapped, shared memory.
split() {
    awk '/^RssAnon:/ {a=$2} /^RssFile:/ {f=$2} /^RssShmem:/ {s=$2}
         END {printf "anon %s file %s shmem %s", a, f, s}' "/proc/$MANAGER/status"
}
report() {
    # For a closer look: the mappings at each report, with KX_SOAK_SMAPS=1.
    [ -n "${KX_SOAK_SMAPS:-}" ] && cp "/proc/$MANAGER/smaps" "$ART/smaps-$2"
    printf '%-6s %6s cycles  rss %6s kB (%s)  fds %3s  threads %2s\n' "$1" "$2" "$(rss)" \
        "$(split)" "$(fds)" "$(threads)"
}

report start 0
WARM=50
[ "$CYCLES" -lt $((WARM * 2)) ] && WARM=0
for ((c = 1; c <= CYCLES; c++)); do
    "$BIN/tksim" insert "$WORK/alpha.tok" 0 >/dev/null || fail "cycle $c: insert"
    "$BIN/tksim" insert "$WORK/beta.tok" 1 >/dev/null || fail "cycle $c: insert"
    wait_count "token inserted into" $((2 * c)) "$c"
    "$BIN/tksim" remove 0 >/dev/null || fail "cycle $c: remove"
    "$BIN/tksim" remove 1 >/dev/null || fail "cycle $c: remove"
    wait_count "token removed from" $((2 * c)) "$c"
    kill -0 "$MANAGER" 2>/dev/null || fail "cycle $c: the manager ended"
    if [ "$c" = "$WARM" ]; then
        RSS0=$(rss)
        FDS0=$(fds)
        report warm "$c"
    fi
    [ $((c % 1000)) = 0 ] && report "" "$c"
done
report end "$CYCLES"

if [ -n "$BOUND" ]; then
    RSS1=$(rss)
    FDS1=$(fds)
    GROWTH=$(( (RSS1 - RSS0) * 1000 / (CYCLES - WARM) ))
    printf 'growth: %d.%03d kB per cycle over %d cycles (bound %s kB), descriptors %d -> %d\n' \
        $((GROWTH / 1000)) $((GROWTH % 1000)) $((CYCLES - WARM)) "$BOUND" "$FDS0" "$FDS1"
    [ "$GROWTH" -le $((BOUND * 1000)) ] || fail "memory grew more than $BOUND kB per cycle"
    [ "$FDS1" -le "$FDS0" ] || fail "descriptors grew from $FDS0 to $FDS1"
fi
echo "soak: done"
