#!/usr/bin/env bash
# Racing starts on a private desktop and session bus: in each round STARTS
# managers are released at the same moment (they wait on one file lock that the
# script then lets go). Exactly one of them must stay as the manager; every
# other must end with code 0 after the running one answered its activation
# ("answer=handled": none fell back to the broadcast), and the window of the one
# left must have come forward.
#
# usage: race_start.sh BIN_DIR ARTIFACT_DIR STARTS ROUNDS
set -u

BIN=${1:?bin directory}
ART=${2:?artifact directory}
STARTS=${3:?starts}
ROUNDS=${4:?rounds}

# shellcheck source=desktop_env.sh
source "$(dirname "$0")/desktop_env.sh"
[ -x "$BIN/kxmanager" ] || fail "$BIN/kxmanager is not built"
command -v flock >/dev/null || fail "flock (util-linux) is not installed"

echo "racing starts: $ROUNDS rounds of $STARTS simultaneous starts"
for ((r = 1; r <= ROUNDS; r++)); do
    gate=$WORK/gate.$r
    exec {gatefd}>"$gate"
    flock -x "$gatefd"
    starts=()
    for ((s = 1; s <= STARTS; s++)); do
        # Waits for the gate, then becomes the manager (without the gate's descriptor).
        (
            flock -s 9
            QT_LOGGING_RULES="kx.ui.info=true" exec "$BIN/kxmanager" 9<&-
        ) 9<"$gate" >"$ART/round$r-start$s.log" 2>&1 &
        starts+=($!)
        PIDS+=($!)
    done
    # Every start waits on the gate before it is opened.
    sleep 1
    flock -u "$gatefd"
    exec {gatefd}>&-

    # Until all starts but one have ended (a hang guard, not a measure).
    deadline=$((SECONDS + VIEW_WAIT_S))
    while :; do
        alive=()
        for pid in "${starts[@]}"; do
            kill -0 "$pid" 2>/dev/null && alive+=("$pid")
        done
        [ ${#alive[@]} -le 1 ] && break
        [ "$SECONDS" -lt "$deadline" ] ||
            fail "round $r: ${#alive[@]} of $STARTS starts still run after $VIEW_WAIT_S s"
        sleep 0.1
    done
    [ ${#alive[@]} -eq 1 ] || fail "round $r: no manager is left running"
    # The one left stays.
    sleep 1
    kill -0 "${alive[0]}" 2>/dev/null || fail "round $r: the manager left running ended"

    firsts=0
    handled=0
    for ((s = 1; s <= STARTS; s++)); do
        pid=${starts[$((s - 1))]}
        log=$ART/round$r-start$s.log
        grep -qF "first lock=" "$log" && firsts=$((firsts + 1))
        [ "$pid" = "${alive[0]}" ] && continue
        wait "$pid"
        rc=$?
        [ "$rc" -eq 0 ] || fail "round $r: start $s ended with code $rc: $(tail -3 "$log")"
        grep -qF "answer=handled" "$log" ||
            fail "round $r: start $s ended without the running manager answering its activation: $(tail -3 "$log")"
        handled=$((handled + 1))
    done
    [ "$firsts" -eq 1 ] || fail "round $r: $firsts starts took the instance lock"
    expect_view "round $r: after the racing starts" '"running":true' '"visible":true'
    printf 'round %2d: %d starts, one manager left, %d handed over their activation and ended with 0\n' \
        "$r" "$STARTS" "$handled"

    kill "${alive[0]}"
    wait "${alive[0]}" 2>/dev/null
done
echo "racing starts: $ROUNDS rounds out of $ROUNDS left exactly one manager"
exit 0
