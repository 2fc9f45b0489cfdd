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

# The private desktop with its accessibility bus, no tray host (the window comes
# forward on a second start all the same), and the helpers fail and shot.
E2E_TRAY=0
# shellcheck source=desktop_env.sh
source "$(dirname "$0")/desktop_env.sh"
command -v openssl >/dev/null || fail "openssl is not installed (scripts/install-deps.sh installs it)"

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
