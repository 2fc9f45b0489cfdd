#!/usr/bin/env bash
# The private desktop of the end-to-end runs, sourced by each of them (the
# desktop, PIN, keyboard, import and PKCS #11 runs, the soak, the kill trial and
# the racing starts): a private D-Bus session whose socket lives in a folder of the run's
# own (the script runs itself again under dbus-run-session), temporary reader,
# data, store and runtime folders, Xvfb on a free display, the accessibility bus,
# trayer as the tray host, and the helpers fail, shot, icon_in_tray, expect_icon
# and those of desktop_view.sh. Expects BIN (kxmanager, tksim, libtkmw_a.so) and
# ART (artefacts) to be set, and "$0" "$@" to be the sourcing script's own.
# Optional, set by the sourcing script before it sources this: E2E_SCREEN (the
# screen's geometry, 1024x768x24 by default) and E2E_TRAY=0 for a desktop
# without a tray host.
# A private session bus for this run only: broadcasts of the test never reach a
# manager the developer is running.
# Its socket goes into a folder of the run's own (the session configuration would
# leave a socket file in /tmp), removed at the end.
if [ -z "${KX_E2E_IN_SESSION:-}" ]; then
    export KX_E2E_IN_SESSION=1
    KX_E2E_BUS_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kx-e2e-bus-XXXXXX")
    export KX_E2E_BUS_DIR
    cat >"$KX_E2E_BUS_DIR/session.conf" <<CONF
<busconfig>
  <type>session</type>
  <listen>unix:dir=$KX_E2E_BUS_DIR</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    exec dbus-run-session --config-file="$KX_E2E_BUS_DIR/session.conf" -- bash "$0" "$@" \
        2> >(grep -v 'Failed to set fd limit' >&2)
fi

for tool in Xvfb trayer xwininfo xdotool import dbus-send; do
    if ! command -v "$tool" >/dev/null; then
        echo "FAIL: $tool is not installed (scripts/install-deps.sh installs it)"
        exit 1
    fi
done

mkdir -p "$ART"
rm -f "$ART"/*.png "$ART"/*.log
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kx-e2e-XXXXXX")
export TKSIM_DIR=$WORK/readers TKSIM_READERS=4
export XDG_DATA_HOME=$WORK/data XDG_CONFIG_HOME=$WORK/config XDG_CACHE_HOME=$WORK/cache
export XDG_RUNTIME_DIR=$WORK/runtime KX_CERTSTORE=$WORK/MY.sqlite
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM LANGUAGE LC_ALL LC_MESSAGES
export LANG=C.UTF-8

PIDS=()
cleanup() {
    for (( i=${#PIDS[@]}-1; i>=0; i-- )); do
        kill "${PIDS[$i]}" 2>/dev/null
        wait "${PIDS[$i]}" 2>/dev/null
    done
    rm -rf "$WORK" "${KX_E2E_BUS_DIR:-}"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    shot "failure"
    exit 1
}

SHOTS=0
shot() {
    SHOTS=$((SHOTS + 1))
    import -window root "$ART/$(printf '%02d' "$SHOTS")-$1.png" 2>/dev/null
}

. "$(dirname "${BASH_SOURCE[0]}")/desktop_view.sh"

# The manager's icon docked in trayer's panel.
icon_in_tray() {
    local panel
    panel=$(xwininfo -root -tree | grep -F '("panel" "trayer")' | awk '{print $1}' | head -n1)
    [ -n "$panel" ] && xwininfo -id "$panel" -tree | grep -qF '"kxmanager"'
}

expect_icon() {
    for _ in $(seq $((VIEW_WAIT_S * 10))); do
        icon_in_tray && return 0
        sleep 0.1
    done
    fail "$1: the manager's icon should be in the tray"
}

# Starts trayer and waits for its panel. Under load trayer now and then fails to
# open a display that is up ("cannot open display"): it is started again, three
# times at most, as long as the X server lives.
start_trayer() {
    local attempt
    for attempt in 1 2 3; do
        trayer --edge top --align right --widthtype pixel --width 160 --height 28 \
            >"$ART/trayer.log" 2>&1 &
        TRAYER=$!
        PIDS+=("$TRAYER")
        for _ in $(seq $((VIEW_WAIT_S * 10))); do
            xwininfo -root -tree | grep -qF '("panel" "trayer")' && return 0
            kill -0 "$TRAYER" 2>/dev/null || break
            sleep 0.1
        done
        kill -0 "$XVFB" 2>/dev/null || fail "the X server of the run ended (display $DISPLAY)"
        kill -0 "$TRAYER" 2>/dev/null && break
        echo "trayer ended at once (attempt $attempt): $(cat "$ART/trayer.log")"
        sleep 1
    done
    fail "trayer did not come up"
}

# --- the desktop --------------------------------------------------------------
exec 5>"$WORK/display"
Xvfb -displayfd 5 -screen 0 "${E2E_SCREEN:-1024x768x24}" -nolisten tcp >"$ART/xvfb.log" 2>&1 &
XVFB=$!
PIDS+=("$XVFB")
exec 5>&-
for _ in $(seq $((VIEW_WAIT_S * 10))); do
    [ -s "$WORK/display" ] && break
    sleep 0.1
done
[ -s "$WORK/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$WORK/display")"
start_accessibility_bus
[ "${E2E_TRAY:-1}" = 0 ] || start_trayer
