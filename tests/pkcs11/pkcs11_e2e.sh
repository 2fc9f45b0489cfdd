#!/usr/bin/env bash
# End-to-end run of the real manager with the PKCS #11 middleware on a private
# desktop (Xvfb, trayer, a private D-Bus session): a SoftHSM2 token shown in a
# slot of the tests' module appears in the window and its certificates stand
# in the store with their PKCS #11 URIs; a second start brings the window
# forward with the token's page; removal withdraws the entries. Screenshots
# and the program's output land in the artefact folder.
#
# usage: pkcs11_e2e.sh BIN_DIR ARTIFACT_DIR
set -u

BIN=${1:?bin directory}
ART=${2:?artifact directory}
HERE=$(cd "$(dirname "$0")" && pwd)

if [ -z "${KX_E2E_IN_SESSION:-}" ]; then
    export KX_E2E_IN_SESSION=1
    exec dbus-run-session -- bash "$0" "$@" 2> >(grep -v 'Failed to set fd limit' >&2)
fi
for tool in Xvfb trayer xwininfo import softhsm2-util pkcs11-tool; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps.sh)"; exit 1; }
done

mkdir -p "$ART"
rm -f "$ART"/*.png "$ART"/*.log "$ART"/*.txt
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kx-p11-e2e-XXXXXX")
export XDG_DATA_HOME=$WORK/data XDG_CONFIG_HOME=$WORK/config XDG_CACHE_HOME=$WORK/cache
export XDG_RUNTIME_DIR=$WORK/runtime KX_CERTSTORE=$WORK/MY.sqlite
export KXP11_TEST_DIR=$WORK/slots SOFTHSM2_CONF=$WORK/softhsm2.conf
export KX_PKCS11_MODULE=$BIN/libkxp11_testslots.so
mkdir -p "$XDG_RUNTIME_DIR" "$KXP11_TEST_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM LANGUAGE LC_ALL LC_MESSAGES KX_MIDDLEWARE
export LANG=C.UTF-8

PIDS=()
cleanup() {
    for (( i=${#PIDS[@]}-1; i>=0; i-- )); do
        kill "${PIDS[$i]}" 2>/dev/null
        wait "${PIDS[$i]}" 2>/dev/null
    done
    rm -rf "$WORK"
}
trap cleanup EXIT

SHOTS=0
shot() {
    SHOTS=$((SHOTS + 1))
    import -window root "$ART/$(printf '%02d' "$SHOTS")-$1.png" 2>/dev/null
}
fail() {
    echo "FAIL: $*"
    shot "failure"
    exit 1
}
# Waits (a hang guard of 30 s, not a measure) until the command succeeds.
until_ok() {
    local what=$1
    shift
    for _ in $(seq 300); do
        "$@" && return 0
        sleep 0.1
    done
    fail "$what"
}
# What the manager told its log (balloons, tray, token events) so far.
log_has() { for f in "$@"; do grep -qF -- "$f" "$ART/kxmanager.log" 2>/dev/null || return 1; done; }
uris() { "$BIN/kxstore" list 2>/dev/null | awk -F'\t' '$8 ~ /^pkcs11:/ { print $8 }'; }
uri_count() { [ "$(uris | wc -l)" -eq "$1" ]; }

# --- the token: two certificates with their keys ----------------------------------
"$HERE/softhsm_tokens.sh" init "$WORK" || fail "softhsm2 configuration"
"$HERE/softhsm_tokens.sh" token "$WORK" "Desk Token" 12345678 || fail "softhsm2-util"
"$HERE/softhsm_tokens.sh" cert "$WORK" "Desk Token" 12345678 Signer 01 digitalSignature ||
    fail "signature certificate"
"$HERE/softhsm_tokens.sh" cert "$WORK" "Desk Token" 12345678 Crypt 02 keyEncipherment ||
    fail "exchange certificate"

# --- the desktop --------------------------------------------------------------
exec 5>"$WORK/display"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >"$ART/xvfb.log" 2>&1 &
PIDS+=($!)
exec 5>&-
until_ok "Xvfb did not start" test -s "$WORK/display"
export DISPLAY=":$(head -n1 "$WORK/display")"
# Under load trayer now and then fails to open a display that is up: it is
# started again, three times at most.
panel_up() { xwininfo -root -tree | grep -qF '("panel" "trayer")'; }
for attempt in 1 2 3; do
    trayer --edge top --align right --widthtype pixel --width 160 --height 28 >"$ART/trayer.log" 2>&1 &
    TRAYER=$!
    PIDS+=("$TRAYER")
    for _ in $(seq 100); do
        panel_up && break
        kill -0 "$TRAYER" 2>/dev/null || break
        sleep 0.1
    done
    panel_up && break
    echo "trayer did not come up (attempt $attempt): $(cat "$ART/trayer.log")"
    kill "$TRAYER" 2>/dev/null
    sleep 1
done
until_ok "trayer did not come up" panel_up

QT_LOGGING_RULES="kx.token.info=true;kx.tray.info=true;kx.monitor.debug=true" \
    "$BIN/kxmanager" --middleware pkcs11 >"$ART/kxmanager.log" 2>&1 &
MANAGER=$!
PIDS+=("$MANAGER")
until_ok "the manager's icon should be in the tray" log_has "icon in the tray"
grep -qF "middleware loaded: $BIN/libtkmw_p11.so" "$ART/kxmanager.log" ||
    fail "the log should say the PKCS #11 middleware was loaded"

# --- insertion: the token's row, its certificates with URIs --------------------------
echo "Desk Token" >"$KXP11_TEST_DIR/slot.1"
until_ok "the token's insertion should be announced" log_has "token inserted into" \
    "balloon: USBKEY insert"
until_ok "the store should hold both certificates with URIs" uri_count 2
"$BIN/kxstore" list >"$ART/store-after-insertion.txt" 2>&1
for part in "id=%01;object=Signer;type=cert" "id=%02;object=Crypt;type=cert"; do
    uris | grep -qF "token=Desk%20Token;$part" || fail "no store entry with a URI ending $part"
done
shot "token-inserted"

# A second start brings the window forward, on the token.
QT_LOGGING_RULES="kx.ui.info=true" timeout 20 "$BIN/kxmanager" --middleware pkcs11 \
    >"$ART/second-start.log" 2>&1 || fail "a second start should end at once with code 0"
grep -qF "answer=handled" "$ART/second-start.log" ||
    fail "the running manager should have brought its window forward"
sleep 1
shot "window-with-token"

# --- removal withdraws the entries ----------------------------------------------
rm "$KXP11_TEST_DIR/slot.1"
until_ok "the token's removal should be seen" log_has "token removed from"
until_ok "the store should hold none of the token's certificates" uri_count 0
shot "token-removed"

kill -0 "$MANAGER" 2>/dev/null || fail "the manager ended during the run"
echo "PASS: PKCS #11 middleware loaded, token shown, certificates registered with URIs, window, removal"
exit 0
