#!/usr/bin/env bash
# Installs a built tree into a temporary root and checks what a desktop would
# read from it: both desktop entries pass desktop-file-validate, the AppStream
# file passes appstreamcli validate, the icon named by the entries exists in the
# hicolor theme at every size as a PNG of that size and as SVG, the man pages
# render without warnings, and every installed file is one the rules meant.
#
# usage: check-install.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: check-install.sh BUILD_DIR}
work=$(mktemp -d /tmp/kx-install-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
root="$work/root"

fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$root" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install"; }

id=org.kxmanager.KxManager
app="$root/usr/share/applications/$id.desktop"
auto="$root/etc/xdg/autostart/$id-autostart.desktop"
meta="$root/usr/share/metainfo/$id.metainfo.xml"
for f in "$app" "$auto" "$meta"; do
    [ -f "$f" ] || fail "not installed: ${f#$root}"
done

# Hints are advice, not faults; errors and warnings fail the tool's exit code.
desktop-file-validate "$app" "$auto" || fail "desktop-file-validate"
appstreamcli validate --no-net "$meta" || fail "appstreamcli validate"

# What the entries promise.
field() { sed -n "s/^$2=//p" "$1" | head -n1; }
for f in "$app" "$auto"; do
    [ "$(field "$f" Exec)" = kxmanager ] || fail "${f##*/}: Exec is not kxmanager"
    [ "$(field "$f" Icon)" = "$id" ] || fail "${f##*/}: Icon is not $id"
    for lang in ko zh_CN; do
        [ -n "$(field "$f" "Name\\[$lang\\]")" ] || fail "${f##*/}: no Name[$lang]"
    done
done
[ "$(field "$app" Categories)" = "Utility;Security;" ] || fail "Categories"
[ "$(field "$auto" NoDisplay)" = true ] || fail "the autostart entry shows in menus"
[ -x "$root/usr/bin/kxmanager" ] || fail "kxmanager not installed in /usr/bin"
[ -x "$root/usr/bin/kxstore" ] || fail "kxstore not installed in /usr/bin"

hicolor="$root/usr/share/icons/hicolor"
[ -f "$hicolor/scalable/apps/$id.svg" ] || fail "no scalable icon"
for size in 16 24 32 48 64 128 256; do
    png="$hicolor/${size}x${size}/apps/$id.png"
    [ -f "$png" ] || fail "no ${size}px icon"
    file -b "$png" | grep -q "PNG image data, $size x $size," || fail "$png is not ${size}x${size}"
done

for page in kxmanager kxstore tksim; do
    gz=$(find "$root/usr/share/man" -name "$page.1.gz")
    [ -n "$gz" ] || fail "no man page for $page"
    warnings=$(MANWIDTH=80 man --warnings -l "$gz" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man page $page: $warnings"
done

# The virtual middleware stays in its own folder: nothing of it may sit where
# the loader looks for the system middleware.
multiarch=$(ls "$root/usr/lib" | grep -- -linux- | head -n1)
sim="$root/usr/lib/$multiarch/kxmanager/sim"
for f in libtkmw_a.so libtkmw_b.so tksim; do
    [ -f "$sim/$f" ] || fail "virtual middleware: no $f in ${sim#$root}"
done
[ "$(readlink -f "$root/usr/bin/tksim")" = "$(readlink -f "$sim/tksim")" ] || fail "/usr/bin/tksim"
for name in libtkmw_a.so libtkmw_b.so; do
    sys="$root/usr/lib/$multiarch/$name"
    [ -e "$sys" ] || continue
    # A file under the system name must be the PKCS #11 one, never the virtual one.
    ! cmp -s "$sys" "$sim/$name" || fail "the virtual middleware is installed as $name"
done

echo "installed files check out"
