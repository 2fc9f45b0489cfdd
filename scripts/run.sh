#!/usr/bin/env bash
# Builds the program and starts it on its built-in default: the virtual token
# middleware with a demo token plugged into the first virtual reader.
#
# With a display ($DISPLAY or $WAYLAND_DISPLAY) the program starts in the tray
# as usual. Without one it runs under a virtual X display with a tray host and
# a private D-Bus session, brings its window forward, saves a screenshot of the
# window with the demo token, prints where, and stops.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KX_BUILD_DIR:-$root/build}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target kxmanager tksim tkmw_a tkmw_b
bin="$build/bin"

plug_demo() {
    local token="$1"
    [ -f "$token" ] || "$bin/tksim" demo "$token" >/dev/null
    if ! "$bin/tksim" readers | grep -qF "$token"; then
        "$bin/tksim" insert "$token" >/dev/null
    fi
}

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    data=${XDG_DATA_HOME:-$HOME/.local/share}
    mkdir -p "$data/kxmanager"
    plug_demo "$data/kxmanager/demo.token"
    echo "Started; the manager lives in the tray (double-click its icon to open it)."
    exec "$bin/kxmanager"
fi

# No display: a virtual one, in a private set of folders so nothing of the
# user's is touched.
work=$(mktemp -d /tmp/kxmanager-run.XXXXXX)
export TKSIM_DIR="$work/readers" KX_CERTSTORE="$work/MY.sqlite"
export XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/data"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" && chmod 700 "$XDG_RUNTIME_DIR"
plug_demo "$work/demo.token"

shot_dir="$root/artifacts"
mkdir -p "$shot_dir"
shot="$shot_dir/kxmanager-demo.png"

# Xvfb picks a free display itself and writes its number to the descriptor it is
# given, once it accepts connections: no other program's screen is photographed.
exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
exec 5>&-
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 300); do [ -s "$work/display" ] && break; sleep 0.1; done
if [ ! -s "$work/display" ]; then
    echo "Xvfb did not start: $(cat "$work/xvfb.log")" >&2
    exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"

dbus-run-session -- bash -c '
    set -e
    trayer --edge top --align right --widthtype request --height 24 >/dev/null 2>&1 &
    tray=$!
    sleep 1
    "$1/kxmanager" >"$2/kxmanager.log" 2>&1 &
    app=$!
    sleep 3
    # A second start brings the first window forward out of the tray.
    "$1/kxmanager" >/dev/null 2>&1 || true
    sleep 2
    # Open the device information page, as a user would with a click on its entry.
    win=$(xdotool search --onlyvisible --name "Marlo Manager Tool" 2>/dev/null | head -n1)
    if [ -n "$win" ]; then
        xdotool mousemove --window "$win" 92 174 click 1 2>/dev/null || true
        sleep 1
    fi
    import -window root "$3"
    kill $app $tray 2>/dev/null || true
    wait $app 2>/dev/null || true
' run "$bin" "$work" "$shot"
echo "No display: ran under a virtual display; screenshot of the window with the demo token: $shot"
