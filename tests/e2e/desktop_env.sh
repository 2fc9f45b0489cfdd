#!/usr/bin/env bash
# The private desktop of the end-to-end runs, sourced by desktop_e2e.sh and
# scripts/soak.sh: a private D-Bus session (the script runs itself again under
# dbus-run-session), temporary reader, data, store and runtime folders, Xvfb on
# a free display with trayer as the tray host, and the tray helpers. Expects BIN (kxmanager, tksim, libtkmw_a.so) and ART
# (artefacts) to be set, and "$0" "$@" to be the sourcing script's own.

# A private session bus for this run only: broadcasts of the test never reach a
# manager the developer is running.
if [ -z "${KX_E2E_IN_SESSION:-}" ]; then
    export KX_E2E_IN_SESSION=1
    exec dbus-run-session -- bash "$0" "$@" 2> >(grep -v 'Failed to set fd limit' >&2)
fi

for tool in Xvfb trayer xwininfo import dbus-send; do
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
    rm -rf "$WORK"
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

# The manager's icon docked in trayer's panel.
icon_in_tray() {
    local panel
    panel=$(xwininfo -root -tree | grep -F '("panel" "trayer")' | awk '{print $1}' | head -n1)
    [ -n "$panel" ] && xwininfo -id "$panel" -tree | grep -qF '"kxmanager"'
}

expect_icon() {
    for _ in $(seq 200); do
        icon_in_tray && return 0
        sleep 0.1
    done
    fail "$1: the manager's icon should be in the tray"
}

start_trayer() {
    trayer --edge top --align right --widthtype pixel --width 160 --height 28 \
        >"$ART/trayer.log" 2>&1 &
    TRAYER=$!
    PIDS+=("$TRAYER")
    for _ in $(seq 100); do
        xwininfo -root -tree | grep -qF '("panel" "trayer")' && return 0
        sleep 0.1
    done
    fail "trayer did not come up"
}

# --- the desktop --------------------------------------------------------------
exec 5>"$WORK/display"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >"$ART/xvfb.log" 2>&1 &
PIDS+=($!)
exec 5>&-
for _ in $(seq 100); do
    [ -s "$WORK/display" ] && break
    sleep 0.1
done
[ -s "$WORK/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$WORK/display")"
start_trayer
