#!/usr/bin/env bash
# Kill trial of the personal store: the real manager is killed (SIGKILL) at a
# random moment while it registers a token with many certificates. After each
# kill `kxstore check` must find the store sound and hold either none or all of
# the token's certificates (a registration pass is one transaction); a manager
# started again must then finish the registration: exactly the token's
# certificates, each once. Removing the token withdraws them for the next round.
#
# The kill moments are spread over twice the time after the insertion at which
# the registration is written on this machine, found by bisection before the
# rounds. KX_TRIAL_SEED fixes the random delays. KX_KILL_CONTAINERS sets the
# token's containers (100, two certificates each).
#
# usage: kill_trial.sh BIN_DIR ARTIFACT_DIR ROUNDS
set -u

BIN=${1:?bin directory}
ART=${2:?artifact directory}
ROUNDS=${3:?rounds}
CONTAINERS=${KX_KILL_CONTAINERS:-100}

# shellcheck source=desktop_env.sh
source "$(dirname "$0")/desktop_env.sh"
for tool in kxmanager kxstore tksim; do
    [ -x "$BIN/$tool" ] || fail "$BIN/$tool is not built"
done

# A token with a signature and an exchange certificate in each of its containers.
TOKEN=$WORK/many.tok
"$BIN/tksim" create "$TOKEN" --label "Many certificates" >/dev/null || fail "tksim create"
EXPECTED=$WORK/expected
: >"$EXPECTED"
for ((i = 1; i <= CONTAINERS; i++)); do
    name=$(printf 'K%02d' "$i")
    "$BIN/tksim" container add "$TOKEN" APP1 "$name" >/dev/null || fail "tksim container add"
    for kind in sign exchange; do
        "$BIN/tksim" cert "$TOKEN" APP1 "$name" --kind "$kind" --generate --bits 1024 \
            --subject "/CN=$name $kind" >/dev/null || fail "tksim cert"
    done
    printf '%s\t2\n%s\t1\n' "$name" "$name" >>"$EXPECTED"
done
sort -o "$EXPECTED" "$EXPECTED"
TOTAL=$((CONTAINERS * 2))

# Lines of `kxstore list`: id, SHA-1, subject, container, provider, type, key spec.
entries() { "$BIN/kxstore" list 2>>"$ART/kxstore.log"; }
count() { entries | wc -l; }

wait_count() { # N what
    local deadline=$((SECONDS + VIEW_WAIT_S))
    while [ "$(count)" -ne "$1" ]; do
        [ "$SECONDS" -lt "$deadline" ] || fail "$2: the store should hold $1 entries, it holds $(count)"
        sleep 0.05
    done
}

# The store after a completed registration: the token's certificates, each once.
expect_complete() { # what
    local got
    got=$(entries | awk -F'\t' '{print $4 "\t" $7}' | sort)
    [ "$got" = "$(cat "$EXPECTED")" ] ||
        fail "$1: the store should hold exactly the token's $TOTAL certificates: $(diff <(echo "$got") "$EXPECTED" | head -5 | tr '\n' '|')"
    [ -z "$(entries | cut -f2 | sort | uniq -d)" ] || fail "$1: a certificate is registered twice"
}

check_store() { # what
    "$BIN/kxstore" check >"$ART/check.log" 2>&1 || fail "$1: kxstore check: $(cat "$ART/check.log")"
}

LOG=$ART/kxmanager.log
MANAGER=""
STARTS=0
start_manager() {
    STARTS=$((STARTS + 1))
    QT_LOGGING_RULES="kx.tray.info=true" "$BIN/kxmanager" >"$LOG" 2>&1 &
    MANAGER=$!
    PIDS+=("$MANAGER")
    local deadline=$((SECONDS + VIEW_WAIT_S))
    until grep -qF "icon in the tray" "$LOG" 2>/dev/null; do
        kill -0 "$MANAGER" 2>/dev/null || fail "start $STARTS: the manager ended: $(tail -5 "$LOG")"
        [ "$SECONDS" -lt "$deadline" ] || fail "start $STARTS: the manager's icon should be in the tray"
        sleep 0.05
    done
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# One kill: the token is inserted, the manager killed DELAY ms after tksim
# returned; the store is checked, a new manager must finish the registration,
# and the token's removal withdraws it again. FOUND is what the kill left.
kill_once() { # delay what
    local delay=$1 what=$2
    "$BIN/tksim" insert "$TOKEN" 0 >/dev/null || fail "$what: tksim insert"
    sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
    kill -KILL "$MANAGER"
    wait "$MANAGER" 2>/dev/null
    check_store "$what: after the kill"
    FOUND=$(count)
    if [ "$FOUND" -eq "$TOTAL" ]; then
        expect_complete "$what: after the kill"
    elif [ "$FOUND" -ne 0 ]; then
        fail "$what: a kill $delay ms after the insertion left $FOUND of $TOTAL entries (a pass is all or nothing)"
    fi
    start_manager
    wait_count "$TOTAL" "$what: after a restart"
    expect_complete "$what: after a restart"
    check_store "$what: after a restart"
    "$BIN/tksim" remove 0 >/dev/null || fail "$what: tksim remove"
    wait_count 0 "$what: after the removal"
}

# --- when the registration is written -----------------------------------------
# The moment after the insertion at which a kill no longer finds the store
# empty, by bisection (these kills are checked like all others). The rounds'
# kills then spread over twice that time, so that they land before, during and
# after the registration pass.
start_manager
t0=$(now_ms)
"$BIN/tksim" insert "$TOKEN" 0 >/dev/null || fail "tksim insert"
wait_count "$TOTAL" "the first registration"
HI=$(($(now_ms) - t0))
expect_complete "the first registration"
"$BIN/tksim" remove 0 >/dev/null || fail "tksim remove"
wait_count 0 "after the first removal"
LO=0
for step in 1 2 3 4 5 6; do
    mid=$(((LO + HI) / 2))
    kill_once "$mid" "calibration kill $step"
    if [ "$FOUND" -eq 0 ]; then LO=$mid; else HI=$mid; fi
done
WINDOW=$((2 * HI))
[ "$WINDOW" -ge 20 ] || WINDOW=20
SEED=${KX_TRIAL_SEED:-$(($(date +%s) % 32768))}
RANDOM=$SEED
echo "kill trial: $ROUNDS rounds, a token with $TOTAL certificates; the registration is written" \
    "$LO..$HI ms after the insertion, kills land 0..$WINDOW ms after it (seed $SEED)"

# --- the rounds -----------------------------------------------------------------
NONE=0
ALL=0
for ((r = 1; r <= ROUNDS; r++)); do
    delay=$(((RANDOM * 32768 + RANDOM) % (WINDOW + 1)))
    kill_once "$delay" "round $r"
    if [ "$FOUND" -eq 0 ]; then NONE=$((NONE + 1)); else ALL=$((ALL + 1)); fi
    printf 'round %3d: killed %4d ms after the insertion, store sound with %3d of %d entries; restarted: all %d, none twice\n' \
        "$r" "$delay" "$FOUND" "$TOTAL" "$TOTAL"
done

kill "$MANAGER"
wait "$MANAGER" 2>/dev/null
check_store "at the end"
echo "kill trial: $ROUNDS kills, the store sound after every one ($NONE before the pass was written," \
    "$ALL after); every restart finished the registration without duplicates"
exit 0
