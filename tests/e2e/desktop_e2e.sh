#!/usr/bin/env bash
# End-to-end run of the real manager on a private desktop: Xvfb on a free
# display, trayer as the tray host, a private D-Bus session, and temporary
# reader, data and store folders. Virtual tokens are plugged and unplugged with
# tksim, and what a user sees is checked from outside the program: the window
# through the accessibility tree (desktop_view.sh), the tray icon through the X
# window tree, balloons through the tray shell's log, and screenshots kept as
# artefacts.
#
# usage: desktop_e2e.sh BIN_DIR ARTIFACT_DIR
#   BIN_DIR holds kxmanager, tksim and libtkmw_a.so; screenshots and the
#   program's output land in ARTIFACT_DIR.
set -u

BIN=${1:?bin directory}
ART=${2:?artifact directory}

# The desktop: private bus, folders, Xvfb, the accessibility bus and trayer, and
# the helpers.
# shellcheck source=desktop_env.sh
source "$(dirname "$0")/desktop_env.sh"
[ -x "$BIN/kx_notification_recorder" ] || { echo "FAIL: $BIN/kx_notification_recorder is not built"; exit 1; }

# The desktop's notification service: records what it is asked to show.
NOTES=$WORK/notifications.jsonl
"$BIN/kx_notification_recorder" "$NOTES" >"$ART/notifications.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null |
        grep -q 'boolean true' && break
    sleep 0.1
done

# Waits (a hang guard) until a notification with this body was recorded and
# checks it carries the program's name, icon and picture.
expect_notification() {
    local body=$1 line=""
    for _ in $(seq $((VIEW_WAIT_S * 10))); do
        line=$(grep -F "\"body\":\"$body\"" "$NOTES" 2>/dev/null | tail -n1)
        [ -n "$line" ] && break
        sleep 0.1
    done
    [ -n "$line" ] || fail "without a tray host, \"$body\" should be a desktop notification (got: $(cat "$NOTES" 2>/dev/null))"
    for field in '"app":"KxManager"' '"icon":"org.kxmanager.KxManager"' '"image":"' \
        '"desktopEntry":"org.kxmanager.KxManager"'; do
        grep -qF -- "$field" <<<"$line" || fail "notification \"$body\" lacks $field: $line"
    done
}

"$BIN/tksim" create "$WORK/alpha.tok" --label "Alpha token" >/dev/null || fail "tksim create"
"$BIN/tksim" create "$WORK/beta.tok" --label "Beta token" >/dev/null || fail "tksim create"

# --- start: hidden in the tray --------------------------------------------------
# A window hidden in the tray is not in the accessibility tree: it reads as not
# visible until a second start brings it forward.
QT_LOGGING_RULES="kx.tray.info=true" QT_MESSAGE_PATTERN="%{category}: %{message}" \
    "$BIN/kxmanager" >"$ART/kxmanager.log" 2>&1 &
MANAGER=$!
PIDS+=("$MANAGER")
expect_view "at start without tokens" '"running":true' '"visible":false'
expect_icon "at start"
shot "start-in-tray"

# --- an insertion while hidden: a balloon, the window stays in the tray ----------
"$BIN/tksim" insert "$WORK/alpha.tok" 0 >/dev/null || fail "tksim insert"
expect_balloon 1 "USBKEY insert" "after inserting a token"
expect_view "after inserting a token" '"running":true' '"visible":false'
shot "inserted-balloon"

# --- a second start brings the first window forward (from the tray) -------------
timeout 60 "$BIN/kxmanager" >"$ART/second-start.log" 2>&1
rc=$?
[ "$rc" -eq 0 ] || fail "a second start should end at once with code 0 (got $rc)"
kill -0 "$MANAGER" 2>/dev/null || fail "the first manager ended after a second start"
expect_view "after a second start" '"visible":true' '"title":"Marlo Manager Tool(V' \
    '"rows":["Alpha token"]' '"currentRow":0' '"prompt":"Please select USBKEY"'
shot "second-start-window"

# Once more while the window is already shown: it stays shown.
timeout 60 "$BIN/kxmanager" >>"$ART/second-start.log" 2>&1 ||
    fail "a second start with the window shown should end with code 0"
expect_view "after a second start with the window shown" '"visible":true'

# --- insertion and removal with the window shown ---------------------------------
"$BIN/tksim" insert "$WORK/beta.tok" 1 >/dev/null || fail "tksim insert"
expect_balloon 2 "USBKEY insert" "after inserting a second token"
expect_view "after inserting a second token" '"rows":["Alpha token","Beta token"]'

"$BIN/tksim" remove 0 >/dev/null || fail "tksim remove"
expect_balloon 3 "USBKEY remove" "after removing the first token"
expect_view "after removing the first token" '"rows":["Beta token"]' \
    '"prompt":"Please select USBKEY"'

"$BIN/tksim" remove 1 >/dev/null || fail "tksim remove"
expect_balloon 4 "USBKEY remove" "after removing the last token"
expect_view "after removing the last token" '"rows":[]' '"prompt":"No device detected!"' \
    '"page":null'
shot "removed-balloon"

# --- the personal store follows the token --------------------------------------
# Lines of `kxstore list`: id, SHA-1, subject, container, provider, type, key spec.
REG_PROVIDER="Corvan Cryptographic Service Provider 00001"
store_has() { # container keyspec
    "$BIN/kxstore" list 2>/dev/null |
        awk -F'\t' -v c="$1" -v k="$2" -v p="$REG_PROVIDER" \
            '$4 == c && $5 == p && $6 == 1 && $7 == k { found = 1 } END { exit !found }'
}
store_count() { "$BIN/kxstore" list 2>/dev/null | awk -F'\t' -v p="$REG_PROVIDER" '$5 == p' | wc -l; }

"$BIN/tksim" demo "$WORK/demo.tok" >/dev/null || fail "tksim demo"
"$BIN/tksim" insert "$WORK/demo.tok" 2 >/dev/null || fail "tksim insert"
expect_balloon 5 "USBKEY insert" "after inserting the demo token"
expect_view "after inserting the demo token" '"rows":["Demo Token"]'
for _ in $(seq $((VIEW_WAIT_S * 10))); do
    store_has DemoSignContainer 2 && store_has DemoExchangeContainer 1 && break
    sleep 0.1
done
store_has DemoSignContainer 2 ||
    fail "the store should hold the signature certificate of DemoSignContainer with key specification 2"
store_has DemoExchangeContainer 1 ||
    fail "the store should hold the exchange certificate of DemoExchangeContainer with key specification 1"
[ "$(store_count)" -eq 2 ] || fail "the store should hold exactly the demo token's two certificates"
"$BIN/kxstore" list >"$ART/store-after-insertion.txt" 2>&1
shot "demo-token"

"$BIN/tksim" remove 2 >/dev/null || fail "tksim remove"
expect_balloon 6 "USBKEY remove" "after removing the demo token"
expect_view "after removing the demo token" '"rows":[]' '"prompt":"No device detected!"'
for _ in $(seq $((VIEW_WAIT_S * 10))); do
    [ "$(store_count)" -eq 0 ] && break
    sleep 0.1
done
[ "$(store_count)" -eq 0 ] || fail "the store should hold none of the demo token's certificates after its removal"

# --- a message of another program --------------------------------------------------
dbus-send --session --type=signal /org/kxmanager/MessageBus org.kxmanager.MessageBus.Message \
    string:0E3C969D-2579-4797-A880-66655328835D_20203 uint32:4 int64:0 ||
    fail "dbus-send failed"
expect_balloon 7 "Begin sign" "after another program's code 4"
# Exactly once, with the program's logging on as it is here.
sleep 1
[ "$(balloons | wc -l)" -eq 7 ] || fail "code 4 should show exactly one balloon: $(balloons | tr '\n' '|')"
shot "begin-sign"

# --- hostile reader entries: links to a FIFO and to /dev/zero, and a FIFO --------
# Planted while the manager runs, they must neither block the monitor (an open
# of a FIFO waits for a writer) nor be read without end (/dev/zero): a normal
# insertion after them is still seen, they show as no token, and the manager's
# memory does not jump.
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$MANAGER/status"; }
RSS_BEFORE=$(rss_kb)
mkfifo "$WORK/fifo" "$TKSIM_DIR/slot.3" || fail "mkfifo"
ln -s "$WORK/fifo" "$TKSIM_DIR/slot.1" || fail "ln"
ln -s /dev/zero "$TKSIM_DIR/slot.2" || fail "ln"
# Time for a reader of /dev/zero to show in memory before the insertion.
sleep 1
"$BIN/tksim" insert "$WORK/alpha.tok" 0 >/dev/null || fail "tksim insert"
expect_balloon 8 "USBKEY insert" "after an insertion behind planted reader entries"
expect_view "after an insertion behind planted reader entries" '"rows":["Alpha token"]'
RSS_AFTER=$(rss_kb)
echo "planted reader entries: resident memory $RSS_BEFORE kB before, $RSS_AFTER kB after"
# An unbounded read of /dev/zero grew the manager by about a gigabyte a second;
# an insertion costs well under a megabyte.
[ "$RSS_AFTER" -le $((RSS_BEFORE + 32768)) ] ||
    fail "the manager's memory jumped from $RSS_BEFORE kB to $RSS_AFTER kB with planted reader entries"
"$BIN/tksim" remove 0 >/dev/null || fail "tksim remove"
expect_balloon 9 "USBKEY remove" "after removing the token beside planted reader entries"
for reader in 1 2 3; do
    "$BIN/tksim" remove "$reader" >/dev/null || fail "tksim remove $reader"
done
expect_view "after clearing the planted entries" '"rows":[]'
kill -0 "$MANAGER" 2>/dev/null || fail "the manager ended on planted reader entries"
shot "planted-entries"

# --- the tray host restarts: the icon docks again ----------------------------------
kill "$TRAYER"
wait "$TRAYER" 2>/dev/null
for _ in $(seq 50); do
    icon_in_tray || break
    sleep 0.1
done
start_trayer
expect_icon "after the tray host restarted"
shot "tray-host-restarted"

kill -0 "$MANAGER" 2>/dev/null || fail "the manager ended during the run"
[ ! -s "$NOTES" ] || fail "with a tray host, balloons belong in the tray, not in notifications: $(cat "$NOTES")"

# --- a desktop without a tray host: notifications, and a second start -------------
kill "$MANAGER" "$TRAYER"
wait "$MANAGER" "$TRAYER" 2>/dev/null
"$BIN/kxmanager" >"$ART/kxmanager-no-tray.log" 2>&1 &
MANAGER=$!
PIDS+=("$MANAGER")
expect_view "at start without a tray host" '"running":true' '"visible":false'
"$BIN/tksim" insert "$WORK/demo.tok" 3 >/dev/null || fail "tksim insert"
expect_notification "USBKEY insert"
dbus-send --session --type=signal /org/kxmanager/MessageBus org.kxmanager.MessageBus.Message \
    string:0E3C969D-2579-4797-A880-66655328835D_20203 uint32:4 int64:0 || fail "dbus-send failed"
expect_notification "Begin sign"
timeout 60 "$BIN/kxmanager" >>"$ART/second-start.log" 2>&1 ||
    fail "a second start without a tray host should end with code 0"
expect_view "after a second start without a tray host" '"visible":true' '"rows":["Demo Token"]'
# The window with the token's device information, as the README shows it (a
# click on the navigation bar's first entry); the tray balloon of the first
# part, cut from its screenshot.
win=$(xdotool search --onlyvisible --name "Marlo Manager Tool" 2>/dev/null | head -n1)
if [ -n "$win" ]; then
    xdotool mousemove --window "$win" 92 174 click 1 2>/dev/null
    expect_view "after opening the device page" '"page":"device"'
    import -window "$win" "$ART/readme-window.png" 2>/dev/null
fi
convert "$ART/02-inserted-balloon.png" -crop 240x90+784+0 +repage "$ART/readme-balloon.png" 2>/dev/null
shot "no-tray-window"
"$BIN/tksim" remove 3 >/dev/null || fail "tksim remove"
expect_notification "USBKEY remove"
expect_view "after removing without a tray host" '"rows":[]' '"visible":true'
cp "$NOTES" "$ART/notifications.jsonl"

kill -0 "$MANAGER" 2>/dev/null || fail "the manager ended during the run without a tray host"
echo "PASS: start in tray, insertion, removal, store registration and withdrawal, second start, code 4, planted reader entries, tray host restart, notifications without a tray host"
exit 0
