# Sourced by desktop_e2e.sh: what a user sees of the manager, read from outside
# the program. The window through the accessibility tree (atspi_read.py, as a
# screen reader reads it) and the places of its widgets for xdotool
# (atspi_locate.py), the balloons from the tray shell's log lines on the
# program's standard error (category kx.tray). Expects ART, WORK, BIN, fail().

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Hang guards (not measures): long enough for a machine busy with builds.
VIEW_WAIT_S=${KX_E2E_WAIT_S:-60}

# The accessibility bus of this session; Qt speaks to it when told to.
start_accessibility_bus() {
    if [ ! -x /usr/libexec/at-spi-bus-launcher ] || ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null; then
        echo "FAIL: at-spi2-core and python3-pyatspi are needed (scripts/install-deps.sh installs them)"
        exit 1
    fi
    /usr/libexec/at-spi-bus-launcher --launch-immediately >"$ART/atspi.log" 2>&1 &
    PIDS+=($!)
    export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 NO_AT_BRIDGE=0
    for _ in $(seq $((VIEW_WAIT_S * 10))); do
        dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
            org.a11y.Bus.GetAddress >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    fail "the accessibility bus did not come up"
}

# Where a showing widget of the manager is, from the accessibility tree (see
# atspi_locate.py): "point NAME [ROLE]" prints its centre, "dump" the tree.
locate() { /usr/bin/python3 "$HERE/atspi_locate.py" kxmanager "$@" 2>>"$ART/atspi.log"; }

# Waits until the widget named $1 (role $2) shows, then clicks its centre.
click_on() {
    local where=""
    for _ in $(seq $((VIEW_WAIT_S * 5))); do
        where=$(locate point "$@") && break
        sleep 0.2
    done
    [ -n "$where" ] || fail "no showing widget named '$1'${2:+ ($2)} in the accessibility tree"
    # shellcheck disable=SC2086
    xdotool mousemove $where click 1
    sleep 0.3
}

# One line of JSON of the window as it is now (see atspi_read.py).
read_view() {
    /usr/bin/python3 "$HERE/atspi_read.py" kxmanager 2>>"$ART/atspi.log"
}

# Waits until the window shows every given fragment of read_view's JSON; fails
# naming the first one missing.
expect_view() {
    local what=$1
    shift
    local missing="" view=""
    local deadline=$((SECONDS + VIEW_WAIT_S))
    while :; do
        view=$(read_view)
        missing=""
        for fragment in "$@"; do
            if [[ "$view" != *"$fragment"* ]]; then
                missing=$fragment
                break
            fi
        done
        [ -z "$missing" ] && return 0
        [ "$SECONDS" -ge "$deadline" ] && break
        sleep 0.2
    done
    echo "window: $view"
    fail "$what: the window should show $missing"
}

# The balloons the tray shell showed so far, one per line.
balloons() {
    sed -n 's/^kx\.tray: balloon: //p' "$ART/kxmanager.log" 2>/dev/null
}

# Waits until balloon number N (from 1) exists and says TEXT.
expect_balloon() {
    local n=$1 text=$2 what=$3
    local deadline=$((SECONDS + VIEW_WAIT_S))
    while [ "$SECONDS" -lt "$deadline" ]; do
        [ "$(balloons | sed -n "${n}p")" = "$text" ] && return 0
        sleep 0.2
    done
    echo "balloons: $(balloons | tr '\n' '|')"
    fail "$what: balloon $n should say \"$text\""
}
