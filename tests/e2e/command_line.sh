#!/usr/bin/env bash
# The console side of the real program: --help and --version answer without a
# display and without taking the single-instance lock, a usage error says so,
# and --doctor's exit code follows the set-up (a middleware that is found and
# works, then none; a store that can be written, then one that cannot).
#
# usage: command_line.sh BIN_DIR
set -u
BIN=$(cd "${1:?bin directory}" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kx-cmdline-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export XDG_RUNTIME_DIR=$WORK/runtime TKSIM_DIR=$WORK/readers KX_CERTSTORE=$WORK/store/MY.sqlite
export XDG_DATA_HOME=$WORK/data XDG_CONFIG_HOME=$WORK/config LANG=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM LANGUAGE LC_ALL LC_MESSAGES
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

fail() { echo "FAIL: $*"; exit 1; }

# case: ARGS | expected exit | expected output fragment
while IFS='|' read -r args code fragment; do
    [ -z "$args" ] && continue
    # shellcheck disable=SC2086
    out=$(timeout 20 "$BIN/kxmanager" $args 2>&1)
    rc=$?
    [ "$rc" -eq "$code" ] || fail "kxmanager $args: exit $rc, expected $code: $out"
    grep -qF -- "$fragment" <<<"$out" || fail "kxmanager $args: no \"$fragment\" in: $out"
done <<'CASES'
--help|0|--doctor
-h|0|--version
--version|0|kxmanager 1.
-v|0|kxmanager 1.
--bogus|2|Unknown option 'bogus'
stray|2|Unexpected argument 'stray'
--middleware|2|Missing value after '--middleware'
CASES
[ -z "$(ls -A "$XDG_RUNTIME_DIR")" ] || fail "a console answer left $(ls "$XDG_RUNTIME_DIR") behind"

# --doctor on a private session bus with no tray host and no notification
# service: the tray finding fails whatever else holds, so the exit code is 1,
# and each broken piece adds its own line.
doctor() { dbus-run-session -- "$BIN/kxmanager" --doctor 2> >(grep -v 'Failed to set fd limit' >&2); }
out=$(doctor)
[ $? -eq 1 ] || fail "--doctor without a tray host should exit 1: $out"
for fragment in "Middleware $BIN/libtkmw_a.so loaded." "reports 4 reader(s)" \
    "does not exist yet" "No tray host" "2 problem(s) found."; do
    grep -qF -- "$fragment" <<<"$out" || fail "--doctor: no \"$fragment\" in: $out"
done

echo x >"$WORK/plain"
out=$(KX_CERTSTORE=$WORK/plain/MY.sqlite doctor)
grep -qF "cannot be created" <<<"$out" || fail "--doctor with a store under a file: $out"
grep -qF "3 problem(s) found." <<<"$out" || fail "--doctor with a store under a file: $out"
# A sound desktop: an X display with a tray host and a notification service.
# The probes find both and the check ends with 0.
sound() {
    exec 5>"$WORK/display"
    Xvfb -displayfd 5 -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
    local xvfb=$!
    exec 5>&-
    for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
    export DISPLAY=":$(head -n1 "$WORK/display")"
    trayer --edge top --align right --widthtype request --height 24 >/dev/null 2>&1 &
    local tray=$!
    "$BIN/kx_notification_recorder" "$WORK/notes.jsonl" &
    local recorder=$!
    for _ in $(seq 100); do
        dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null |
            grep -q 'boolean true' &&
            xwininfo -root -tree | grep -qF '("panel" "trayer")' && break
        sleep 0.1
    done
    "$BIN/kxmanager" --doctor
    local rc=$?
    kill "$recorder" "$tray" "$xvfb"
    wait "$recorder" "$tray" "$xvfb" 2>/dev/null
    return $rc
}
export -f sound
out=$(BIN=$BIN WORK=$WORK dbus-run-session -- bash -c sound 2> >(grep -v 'Failed to set fd limit' >&2))
rc=$?
[ "$rc" -eq 0 ] || fail "--doctor on a sound desktop should exit 0 (got $rc): $out"
for fragment in "Tray host: X11 _NET_SYSTEM_TRAY_S" "Notification service: kx-notification-recorder" \
    "All is well."; do
    grep -qF -- "$fragment" <<<"$out" || fail "--doctor on a sound desktop: no \"$fragment\" in: $out"
done
echo "PASS: --help, --version, usage errors and --doctor"
