#!/usr/bin/env bash
# End-to-end run of the on-screen keyboard on a private desktop: a token whose
# writes need the user PIN is renamed from the device page, and the PIN is
# clicked on the prompt's shuffled keyboard with xdotool, each digit's place read
# from the accessibility tree as a screen reader reads it. Screenshots of the
# keyboard in the prompt and in the PIN page are kept, at scale 1 and 2.
#
# usage: keyboard_e2e.sh BIN_DIR ARTIFACT_DIR
set -u

BIN=${1:?bin directory}
ART=${2:?artifact directory}
HERE=$(cd "$(dirname "$0")" && pwd)

# The private desktop, roomy enough for the window at scale 2, with its
# accessibility bus; no tray host, as on a desktop without one.
E2E_SCREEN=2048x1536x24
E2E_TRAY=0
# shellcheck source=desktop_env.sh
source "$(dirname "$0")/desktop_env.sh"
export TKSIM_READERS=2
unset QT_SCALE_FACTOR
rm -f "$ART"/*.txt
WAIT_S=$VIEW_WAIT_S

fail() {
    echo "FAIL: $*"
    echo "window: $(/usr/bin/python3 "$HERE/atspi_read.py" kxmanager 2>/dev/null)"
    locate dump >"$ART/failure-tree.txt" 2>&1
    shot "failure"
    exit 1
}

# Clicks `text` character by character on the showing on-screen keyboard,
# reading the keys' places again before each click (Shift relabels them).
click_on_keyboard() {
    local text=$1 c where i
    for (( i=0; i<${#text}; i++ )); do
        c=${text:$i:1}
        where=$(locate keys | awk -v c="$c" '$1 == c { print $2, $3; exit }')
        [ -n "$where" ] || fail "no key of the on-screen keyboard shows '$c'"
        # shellcheck disable=SC2086
        xdotool mousemove $where click 1
        sleep 0.2
    done
}

# Waits until the showing keyboard has keys named by every argument after the first.
expect_keys() {
    local what=$1 missing=""
    shift
    for _ in $(seq $((WAIT_S * 5))); do
        local names
        names=$(locate keys | awk '{ print $1 }')
        missing=""
        for name in "$@"; do
            grep -qxF -- "$name" <<<"$names" || { missing=$name; break; }
        done
        [ -z "$missing" ] && return 0
        sleep 0.2
    done
    fail "$what: no key shows '$missing'"
}

PIN=12345678
for SCALE in 1 2; do
    export QT_SCALE_FACTOR=$SCALE
    TOKEN=$WORK/locked-$SCALE.tok
    "$BIN/tksim" create "$TOKEN" --label "Locked $SCALE" --pin "$PIN" --pin-required 1 \
        >/dev/null || fail "tksim create"
    "$BIN/tksim" insert "$TOKEN" 0 >/dev/null || fail "tksim insert"

    "$BIN/kxmanager" >"$ART/kxmanager-scale$SCALE.log" 2>&1 &
    MANAGER=$!
    PIDS+=("$MANAGER")
    # Hidden in the tray, the window is not in the accessibility tree yet.
    expect_view "at start (scale $SCALE)" '"running":true'
    # A second start brings the window out of the tray.
    timeout 60 "$BIN/kxmanager" >>"$ART/second-start.log" 2>&1 ||
        fail "a second start should end with code 0"
    expect_view "after a second start (scale $SCALE)" '"visible":true' "\"rows\":[\"Locked $SCALE\"]"

    # Rename on the device page: the token wants the PIN first.
    click_on "Device info" "list item"
    expect_view "device page (scale $SCALE)" '"page":"device"'
    click_on "Locked $SCALE" "text"
    xdotool key ctrl+a type "Renamed $SCALE"
    click_on "Modify" "push button"
    click_on "Use soft keyboard" "check box"
    locate keys >"$ART/prompt-keys-scale$SCALE.txt" || fail "the prompt shows no on-screen keyboard"
    shot "prompt-keyboard-scale$SCALE"
    click_on_keyboard "$PIN"
    click_on "OK" "push button"
    expect_view "after the rename (scale $SCALE)" "\"rows\":[\"Renamed $SCALE\"]"
    "$BIN/tksim" info "$TOKEN" | grep -qP "^label\tRenamed $SCALE\$" ||
        fail "the token's label should be 'Renamed $SCALE'"

    # The PIN page with its keyboard.
    click_on "Pin manage" "list item"
    expect_view "PIN page (scale $SCALE)" '"page":"pin"'
    click_on "Use soft keyboard" "check box"
    locate keys >"$ART/page-keys-scale$SCALE.txt" || fail "the PIN page shows no on-screen keyboard"
    shot "pin-page-keyboard-scale$SCALE"

    # The real Shift key, held down on the X server, turns the captions shifted
    # (the display is asked, not the window's own key events); released, the
    # digits come back.
    xdotool keydown shift
    expect_keys "while Shift is held (scale $SCALE)" '!' '@'
    shot "pin-page-keyboard-shifted-scale$SCALE"
    xdotool keyup shift
    expect_keys "after Shift was released (scale $SCALE)" '1' '2'

    kill "$MANAGER"
    wait "$MANAGER" 2>/dev/null
    "$BIN/tksim" remove 0 >/dev/null
done

echo "PASS: a PIN clicked on the shuffled keyboard renamed a PIN-protected token, at scale 1 and 2"
exit 0
