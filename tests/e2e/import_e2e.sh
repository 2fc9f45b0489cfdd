#!/usr/bin/env bash
# End-to-end PKCS #12 import on a private X desktop: the real manager with its
# Import button shown (KX_SHOW_IMPORT=1), a virtual token that asks for its PIN,
# and a user who types the file, its password and the PIN into the dialogs
# (import_e2e.py, through the accessibility tree and real X input). Then the new
# certificate must be on the page and in the personal store. Screenshots land in
# ARTIFACT_DIR.
#
# usage: import_e2e.sh BIN_DIR ARTIFACT_DIR
set -u

BIN=${1:?bin directory}
ART=${2:?artifact directory}
HERE=$(cd "$(dirname "$0")" && pwd)

if [ -z "${KX_E2E_IN_SESSION:-}" ]; then
    export KX_E2E_IN_SESSION=1
    exec dbus-run-session -- bash "$0" "$@" 2> >(grep -v 'Failed to set fd limit' >&2)
fi

ATSPI_LAUNCHER=""
for candidate in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
    [ -x "$candidate" ] && ATSPI_LAUNCHER=$candidate && break
done
for tool in Xvfb xdotool import openssl; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
done
[ -n "$ATSPI_LAUNCHER" ] && /usr/bin/python3 -c 'import pyatspi' 2>/dev/null ||
    { echo "FAIL: at-spi2-core and python3-pyatspi are needed (scripts/install-deps.sh)"; exit 1; }

mkdir -p "$ART"
rm -f "$ART"/*.png "$ART"/*.log
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kx-import-e2e-XXXXXX")
export TKSIM_DIR=$WORK/readers TKSIM_READERS=4
export XDG_DATA_HOME=$WORK/data XDG_CONFIG_HOME=$WORK/config XDG_CACHE_HOME=$WORK/cache
export XDG_RUNTIME_DIR=$WORK/runtime KX_CERTSTORE=$WORK/MY.sqlite
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM LANGUAGE LC_ALL LC_MESSAGES
export LANG=C.UTF-8 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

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
    shot failure
    exit 1
}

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
"$ATSPI_LAUNCHER" --launch-immediately >"$ART/atspi.log" 2>&1 &
PIDS+=($!)

# A token that asks for its PIN before a write, and a PKCS #12 file to import.
sh "$HERE/../fixtures/pfx/make.sh" "$WORK/pfx" >/dev/null 2>&1 || fail "fixture script"
"$BIN/tksim" create "$WORK/t.tok" --label "Import token" --pin 12345678 >/dev/null ||
    fail "tksim create"
"$BIN/tksim" insert "$WORK/t.tok" 0 >/dev/null || fail "tksim insert"

KX_SHOW_IMPORT=1 "$BIN/kxmanager" >"$ART/kxmanager.log" 2>&1 &
PIDS+=($!)
sleep 2
# A second start brings the window forward; code 3 opens the certificate page.
timeout 20 "$BIN/kxmanager" >>"$ART/kxmanager.log" 2>&1 || fail "second start"
dbus-send --session --type=signal /org/kxmanager/MessageBus org.kxmanager.MessageBus.Message \
    string:0E3C969D-2579-4797-A880-66655328835D_20203 uint32:3 int64:0 || fail "dbus-send"
sleep 1
shot certificate-page

rows=$(/usr/bin/python3 "$HERE/import_e2e.py" "$WORK/pfx/user-sig.p12" secret 12345678 \
    bash -c 'import -window root "$0/$1.png" 2>/dev/null' "$ART") || fail "$rows"
echo "$rows" | grep -qx "Sign Cert" || fail "the new row is not a signature certificate: $rows"
echo "$rows" | grep -qx "Fixture User" || fail "the new row is not the file's certificate: $rows"

"$BIN/kxstore" list >"$WORK/store.txt" 2>&1 || fail "kxstore list"
cp "$WORK/store.txt" "$ART/store.txt"
grep -Eq '[0-9A-F]{8}-([0-9A-F]{4}-){3}[0-9A-F]{12}' "$WORK/store.txt" ||
    fail "the store has no entry for a fresh container: $(cat "$WORK/store.txt")"
echo "PASS: imported through the dialogs; the page and the store show the certificate"
