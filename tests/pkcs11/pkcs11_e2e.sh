#!/usr/bin/env bash
# End-to-end run of the real manager with the PKCS #11 middleware on the private
# desktop of the end-to-end runs (desktop_env.sh: Xvfb, trayer, a private D-Bus
# session, the accessibility bus): a SoftHSM2 token shown in a slot of the tests'
# module appears in the window and its certificates stand in the store with
# their PKCS #11 URIs; a second start brings the window forward with the
# token's page. Then a user, played with xdotool on widgets found through the
# accessibility tree, renames the token: the PIN prompt opens, a wrong PIN shows
# the retries left, the right one logs in and the page says the label cannot
# change over PKCS #11. The PIN is changed on the PIN page and checked from
# outside with pkcs11-tool through the same module: the new PIN logs in, the
# old one no longer does. Removal withdraws the entries. Screenshots and the
# program's output land in the artefact folder.
#
# usage: pkcs11_e2e.sh BIN_DIR ARTIFACT_DIR
set -u

BIN=${1:?bin directory}
ART=${2:?artifact directory}
P11_HERE=$(cd "$(dirname "$0")" && pwd)

# The desktop: private bus, folders, Xvfb, the accessibility bus and trayer, and
# the helpers (fail, shot, expect_view, click_on, locate, ...).
# shellcheck source=../e2e/desktop_env.sh
source "$P11_HERE/../e2e/desktop_env.sh"
for tool in softhsm2-util pkcs11-tool; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh)"
done
rm -f "$ART"/*.txt

export KXP11_TEST_DIR=$WORK/slots SOFTHSM2_CONF=$WORK/softhsm2.conf
export KX_PKCS11_MODULE=$BIN/libkxp11_testslots.so
mkdir -p "$KXP11_TEST_DIR"
unset KX_MIDDLEWARE

# Waits (a hang guard, not a measure) until the command succeeds.
until_ok() {
    local what=$1
    shift
    for _ in $(seq $((VIEW_WAIT_S * 10))); do
        "$@" && return 0
        sleep 0.1
    done
    fail "$what"
}
# What the manager told its log (balloons, tray, token events) so far.
log_has() { for f in "$@"; do grep -qF -- "$f" "$ART/kxmanager.log" 2>/dev/null || return 1; done; }
uris() { "$BIN/kxstore" list 2>/dev/null | awk -F'\t' '$8 ~ /^pkcs11:/ { print $8 }'; }
uri_count() { [ "$(uris | wc -l)" -eq "$1" ]; }

# Whether a widget named $1 (role $2) shows now; the tree is kept when not.
shows() {
    locate point "$@" >/dev/null && return 0
    locate dump >"$ART/last-tree.txt" 2>&1
    return 1
}
# Logs in to the shown token from outside the manager, through the same module.
outside_login() {
    pkcs11-tool --module "$KX_PKCS11_MODULE" --token-label "Desk Token" --login --pin "$1" \
        --list-objects >>"$ART/pkcs11-tool.log" 2>&1
}
# Waits until the manager shows the PIN prompt, then types the PIN ($1) and Enter;
# a screenshot ($2) of the prompt first.
answer_prompt() {
    until_ok "the PIN prompt should open" shows "Verify pin" "dialog"
    sleep 0.3
    shot "$2"
    xdotool type "$1" && xdotool key Return
}

# --- the token: two certificates with their keys ----------------------------------
"$P11_HERE/softhsm_tokens.sh" init "$WORK" || fail "softhsm2 configuration"
"$P11_HERE/softhsm_tokens.sh" token "$WORK" "Desk Token" 12345678 || fail "softhsm2-util"
"$P11_HERE/softhsm_tokens.sh" cert "$WORK" "Desk Token" 12345678 Signer 01 digitalSignature ||
    fail "signature certificate"
"$P11_HERE/softhsm_tokens.sh" cert "$WORK" "Desk Token" 12345678 Crypt 02 keyEncipherment ||
    fail "exchange certificate"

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
expect_view "after a second start" '"visible":true' '"rows":["Desk Token"]'
shot "window-with-token"

# --- the PIN prompt: renaming needs a login ------------------------------------------
click_on "Device info" "list item"
expect_view "device page" '"page":"device"'
click_on "Desk Token" "text"
xdotool key ctrl+a type "Renamed"
click_on "Modify" "push button"
answer_prompt "87654321" "prompt"
until_ok "a wrong PIN should show the retries left" shows "Input wrong pin, retry number is:2"
shot "wrong-pin"
! log_has "tkmw_p11: the token label cannot be changed" || fail "a wrong PIN must not log in"
until_ok "the message should go" eval '! locate point "Input wrong pin, retry number is:2" >/dev/null'
click_on "Modify" "push button"
answer_prompt "12345678" "prompt-again"
until_ok "after the login the page should say the label cannot change" \
    shows "This token cannot be renamed: its label is fixed"
shot "rename-not-supported"
log_has "tkmw_p11: the token label cannot be changed over PKCS #11" ||
    fail "the middleware should log why the label cannot change"
until_ok "the message should go" \
    eval '! locate point "This token cannot be renamed: its label is fixed" >/dev/null'
expect_view "after the rename was refused" '"rows":["Desk Token"]'

# --- the PIN page: the change reaches the token ------------------------------------
click_on "Pin manage" "list item"
expect_view "PIN page" '"page":"pin"'
click_on "" "password text"
xdotool type "12345678" && xdotool key Tab && xdotool type "Zq7Wv3Kp" && xdotool key Tab &&
    xdotool type "Zq7Wv3Kp"
shot "pin-page"
click_on "Modify" "push button"
until_ok "the PIN page should say the PIN changed" shows "Modify pin successful"
shot "pin-changed"
outside_login "Zq7Wv3Kp" || fail "pkcs11-tool should log in with the new PIN"
! outside_login "12345678" || fail "pkcs11-tool must not log in with the old PIN"

# --- removal withdraws the entries ----------------------------------------------
rm "$KXP11_TEST_DIR/slot.1"
until_ok "the token's removal should be seen" log_has "token removed from"
until_ok "the store should hold none of the token's certificates" uri_count 0
shot "token-removed"

kill -0 "$MANAGER" 2>/dev/null || fail "the manager ended during the run"
echo "PASS: PKCS #11 middleware loaded, token shown, certificates registered with URIs, window," \
    "PIN prompt (wrong and right PIN), PIN change seen by pkcs11-tool, removal"
exit 0
