#!/usr/bin/env bash
# End-to-end run of the PIN prompt, the PIN page and the certificate page of the
# real manager on a private X desktop (Xvfb, a private D-Bus session, temporary
# reader, data and store folders). A user is played with xdotool: a token that
# demands the PIN is renamed by typing the PIN into the prompt (first a wrong
# one, whose retry count is shown), the PIN is changed on the PIN page and the
# new one checked with tksim, and the certificate page and the viewer are
# shown. Screenshots of each step, in English and in Chinese, are artefacts.
#
# usage: pin_e2e.sh BIN_DIR ARTIFACT_DIR
set -u
BIN=${1:?bin directory}
ART=${2:?artifact directory}

# The private desktop (no tray host: the window count below is the manager's
# windows alone) and the helpers fail and shot.
E2E_TRAY=0
# shellcheck source=desktop_env.sh
source "$(dirname "$0")/desktop_env.sh"
MANAGER=

info() { "$BIN/tksim" info "$1" | awk -F'\t' -v k="$2" '$1 == k { print $2 }'; }
# Waits (a hang guard of 20 s, not a measure) until key $2 of token $1 reads $3.
expect_info() {
    for _ in $(seq 200); do
        [ "$(info "$1" "$2")" = "$3" ] && return 0
        sleep 0.1
    done
    fail "$4: $2 should be '$3' (is '$(info "$1" "$2")')"
}
# Waits until a window named $1 is shown.
expect_window() {
    for _ in $(seq 200); do
        xdotool search --onlyvisible --name "$1" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    fail "the window '$1' should be shown"
}
# Waits until the manager shows $1 windows (the main window included).
expect_windows() {
    local n
    for _ in $(seq 200); do
        n=$(xdotool search --onlyvisible --pid "$MANAGER" 2>/dev/null | wc -l)
        [ "$n" -eq "$1" ] && return 0
        sleep 0.1
    done
    fail "$2: the manager should show $1 windows (shows $n)"
}

# Places in the main window (its own coordinates): the navigation entries, the
# label edit and Modify of the device page (a spot inside Modify in both
# languages), the PIN page's first field and Modify, an empty spot of the
# certificate list and the View button.
NAV_DEVICE="92 176"; NAV_CERT="92 240"; NAV_PIN="92 304"
LABEL_EDIT="428 90"; LABEL_MODIFY="559 97"
PIN_OLD="445 110"; PIN_MODIFY="559 248"
CERT_LIST="300 250"; CERT_VIEW="548 396"

click() { # x y, in the main window
    xdotool mousemove --window "$WIN" "$1" "$2" click 1
    sleep 0.4
}

start_manager() { # language (empty: English)
    # The system language must be Chinese or English for another UI language.
    local lang=C.UTF-8
    [ -n "$1" ] && lang=$1.UTF-8
    LANG=$lang LANGUAGE=$1 "$BIN/kxmanager" >"$ART/kxmanager-${1:-en}.log" 2>&1 &
    MANAGER=$!
    PIDS+=("$MANAGER")
    sleep 2
    # A second start brings the first window out of the tray.
    LANG=$lang LANGUAGE=$1 timeout 20 "$BIN/kxmanager" >/dev/null 2>&1 || fail "second start"
    for _ in $(seq 100); do
        WIN=$(xdotool search --onlyvisible --pid "$MANAGER" 2>/dev/null | head -n1)
        [ -n "$WIN" ] && break
        sleep 0.1
    done
    [ -n "$WIN" ] || fail "the main window should be shown"
    xdotool windowmove "$WIN" 192 124
    sleep 0.5
}
stop_manager() {
    kill "$MANAGER" 2>/dev/null
    wait "$MANAGER" 2>/dev/null
}

TOKEN=$WORK/pin.tok
"$BIN/tksim" create "$TOKEN" --label "Pin token" --pin 12345678 --pin-required 1 >/dev/null ||
    fail "tksim create"
"$BIN/tksim" insert "$TOKEN" 0 >/dev/null || fail "tksim insert"
start_manager ""

# --- rename a token that demands the PIN ------------------------------------------
click $NAV_DEVICE
xdotool mousemove --window "$WIN" $LABEL_EDIT click --repeat 3 1
xdotool key ctrl+a && xdotool type "Renamed"
click $LABEL_MODIFY
expect_window "Verify pin"
shot "prompt"
xdotool type "87654321" && xdotool key Return
sleep 0.6
shot "wrong-pin"
expect_info "$TOKEN" retries "9/10" "after a wrong PIN"
[ "$(info "$TOKEN" label)" = "Pin token" ] || fail "a wrong PIN must not rename the token"
sleep 2
click $LABEL_MODIFY
expect_window "Verify pin"
xdotool type "12345678" && xdotool key Return
expect_info "$TOKEN" label "Renamed" "after the right PIN"
expect_info "$TOKEN" retries "10/10" "after the right PIN"
sleep 2.2

# --- change the PIN on the PIN page ------------------------------------------------
click $NAV_PIN
click $PIN_OLD
xdotool type "12345678" && xdotool key Tab && xdotool type "Zq7Wv3Kp" && xdotool key Tab &&
    xdotool type "Zq7Wv3Kp"
shot "pin-page"
click $PIN_MODIFY
sleep 0.3
shot "pin-changed"
sleep 2.2
"$BIN/tksim" verify "$TOKEN" Zq7Wv3Kp >/dev/null || fail "tksim should verify the new PIN"

# --- the certificate page and the viewer -------------------------------------------
stop_manager
"$BIN/tksim" remove 0 >/dev/null
"$BIN/tksim" demo "$WORK/demo.tok" >/dev/null || fail "tksim demo"
"$BIN/tksim" insert "$WORK/demo.tok" 0 >/dev/null || fail "tksim insert"
for language in "" zh_CN; do
    start_manager "$language"
    tag=${language:-en}
    click $NAV_CERT
    # The first row, chosen from the keyboard (row heights follow the font).
    click $CERT_LIST
    xdotool key Home
    sleep 0.3
    shot "cert-page-$tag"
    click $CERT_VIEW
    expect_windows 2 "View"
    shot "viewer-$tag"
    xdotool key Escape
    expect_windows 1 "Escape in the viewer"
    click $NAV_PIN
    shot "pin-page-$tag"
    # The prompt in this language: Modify on the device page, then Cancel.
    click $NAV_DEVICE
    click $LABEL_MODIFY
    expect_windows 2 "Modify on a token that demands the PIN"
    shot "prompt-$tag"
    xdotool key Escape
    expect_windows 1 "Escape in the prompt"
    [ "$(info "$WORK/demo.tok" label)" = "Demo Token" ] || fail "a cancelled prompt must not rename"
    stop_manager
done
echo "PASS: pin_e2e ($SHOTS screenshots in $ART)"
