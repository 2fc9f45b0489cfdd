#!/usr/bin/env bash
# Builds the Debian packages and tries them as a user's machine would.
#
#   package-trial.sh [BUILD_DIR]             the full trial (root; Debian's archive)
#   package-trial.sh --contents BUILD_DIR    the short form: packages and their contents only
#
# Both forms make the packages with CPack from a built tree and check them with
# dpkg-deb: which files each package holds, that the virtual middleware never
# sits where the loader looks for the system middleware, that the dependencies
# were computed, and that every library the installed programs need resolves.
#
# The full trial then installs both packages with apt into a clean Debian 12
# root (debootstrap; the root with the desktop tools is cached as a tarball in
# BUILD_DIR/package-trial, and so are the downloaded packages, so that a rerun
# needs no network), starts the installed manager there under Xvfb with trayer
# as the tray host, sees its icon docked in the tray, and purges both packages,
# checking that nothing of them is left behind.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
mode=full
if [ "${1:-}" = "--contents" ]; then
    mode=contents
    shift
fi
build=$(cd "${1:-$src/build}" && pwd)

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { printf '==== %s\n' "$*"; }

work=$(mktemp -d /tmp/kx-package-trial.XXXXXX)
# KX_TRIAL_KEEP=1 keeps the folder (and the trial root in it) to look into.
cleanup() {
    if [ -n "${KX_TRIAL_KEEP:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

if [ "$mode" = full ]; then
    [ "$(id -u)" -eq 0 ] || fail "the full trial makes a root with debootstrap and chroot: run it as root"
    for tool in debootstrap unshare chroot; do
        command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh installs it)"
    done
    step "building the installed programs"
    targets=(kxmanager kxstore tksim tkmw_a tkmw_b kx_man_pages)
    if cmake --build "$build" --target help | grep -qw tkmw_p11; then
        targets+=(tkmw_p11)
    fi
    cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null
fi

# --- the packages ---------------------------------------------------------------
step "making the packages"
debs="$work/debs"
(cd "$build" && cpack -G DEB -B "$debs" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack -G DEB"; }
main_deb=$(ls "$debs"/kxmanager_*.deb 2>/dev/null | head -n1)
sim_deb=$(ls "$debs"/kxmanager-sim_*.deb 2>/dev/null | head -n1)
[ -f "$main_deb" ] || fail "no kxmanager package"
[ -f "$sim_deb" ] || fail "no kxmanager-sim package"
echo "  ${main_deb##*/} ${sim_deb##*/}"

arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
libdir="usr/lib/$arch"
files() { dpkg-deb --fsys-tarfile "$1" | tar -t | sed 's|^\./||; s|/$||'; }
files "$main_deb" >"$work/main.files"
files "$sim_deb" >"$work/sim.files"

has() { grep -qxF "$2" "$work/$1.files" || fail "$1 package: no $2"; }
for f in usr/bin/kxmanager usr/bin/kxstore \
    usr/share/applications/org.kxmanager.KxManager.desktop \
    etc/xdg/autostart/org.kxmanager.KxManager-autostart.desktop \
    usr/share/metainfo/org.kxmanager.KxManager.metainfo.xml \
    usr/share/icons/hicolor/scalable/apps/org.kxmanager.KxManager.svg \
    usr/share/icons/hicolor/48x48/apps/org.kxmanager.KxManager.png \
    usr/share/man/man1/kxmanager.1.gz usr/share/man/man1/kxstore.1.gz; do
    has main "$f"
done
for f in "$libdir/kxmanager/sim/libtkmw_a.so" "$libdir/kxmanager/sim/libtkmw_b.so" \
    "$libdir/kxmanager/sim/tksim" usr/bin/tksim usr/share/man/man1/tksim.1.gz; do
    has sim "$f"
done
! grep -q 'kxmanager/sim' "$work/main.files" || fail "the main package holds the virtual middleware"
! grep -qx "$libdir/libtkmw_[ab].so" "$work/sim.files" ||
    fail "the virtual middleware package installs a system middleware"
# The system middleware is the PKCS #11 one, present exactly when it was built.
if [ -f "$build/bin/libtkmw_p11.so" ]; then
    has main "$libdir/libtkmw_a.so"
    has main "$libdir/libtkmw_b.so"
else
    ! grep -qx "$libdir/libtkmw_[ab].so" "$work/main.files" ||
        fail "the main package installs a system middleware that was not built"
fi
! grep -qv '^\(\.\|usr\|usr/.*\|etc\|etc/xdg.*\)$' "$work/main.files" "$work/sim.files" ||
    fail "a package installs outside /usr and /etc/xdg: $(grep -v '^\(\.\|usr\|usr/.*\|etc\|etc/xdg.*\)$' "$work"/*.files | head -n3)"

main_depends=$(dpkg-deb -f "$main_deb" Depends)
sim_depends=$(dpkg-deb -f "$sim_deb" Depends)
for dep in libc6 libqt6widgets6 libqt6dbus6 libsqlite3-0 libssl3; do
    grep -q "\b$dep\b" <<<"$main_depends" || fail "kxmanager does not depend on $dep: $main_depends"
done
version=$(dpkg-deb -f "$main_deb" Version)
grep -qF "kxmanager (= $version)" <<<"$sim_depends" ||
    fail "kxmanager-sim does not depend on this kxmanager: $sim_depends"

# Every library the unpacked programs need resolves on this machine (nothing
# points back into the build tree).
unpacked="$work/unpacked"
dpkg-deb -x "$main_deb" "$unpacked"
dpkg-deb -x "$sim_deb" "$unpacked"
for f in "$unpacked/usr/bin/kxmanager" "$unpacked/usr/bin/kxstore" \
    "$unpacked/$libdir/kxmanager/sim/tksim" "$unpacked/$libdir"/kxmanager/sim/*.so \
    "$unpacked/$libdir"/libtkmw_*.so; do
    [ -e "$f" ] || continue
    ! ldd "$f" | grep -q 'not found' || fail "${f#$unpacked}: $(ldd "$f" | grep 'not found')"
    ! readelf -d "$f" | grep -q "$build" || fail "${f#$unpacked} points into the build tree"
done
echo "  contents, dependencies and libraries check out"
[ "$mode" = contents ] && exit 0

# --- a clean Debian 12 root -----------------------------------------------------
cache="$build/package-trial"
mkdir -p "$cache/apt-archives/partial"
tarball="$cache/debian12-root.tar"
mirror=${KX_DEBIAN_MIRROR:-http://deb.debian.org/debian}
desktop_tools="xvfb xauth trayer x11-utils dbus dbus-bin dbus-daemon"
if [ ! -f "$tarball" ]; then
    step "making a Debian 12 root (cached in $tarball)"
    fresh="$work/fresh"
    debootstrap --variant=minbase bookworm "$fresh" "$mirror" >"$work/debootstrap.log" 2>&1 ||
        { tail -n 20 "$work/debootstrap.log"; fail "debootstrap"; }
    unshare -m bash -c '
        set -e
        mount -t proc proc "$1/proc"
        mount --bind /dev "$1/dev"
        mount --bind "$2" "$1/var/cache/apt/archives"
        chroot "$1" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $3
    ' bash "$fresh" "$cache/apt-archives" "$desktop_tools" >"$work/tools.log" 2>&1 ||
        { tail -n 20 "$work/tools.log"; fail "installing the desktop tools into the root"; }
    tar -C "$fresh" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
    rm -rf "$fresh"
fi

step "installing the packages into a clean root"
root="$work/root"
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
mkdir -p "$root/tmp/debs"
cp "$main_deb" "$sim_deb" "$root/tmp/debs/"

cat >"$root/tmp/trial.sh" <<'EOF'
#!/bin/bash
# Runs inside the trial root: trial.sh install|run|purge ARCH
set -u
fail() { echo "FAIL: $*" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive
phase=$1 arch=$2
case $phase in
install)
apt-get install -y -q /tmp/debs/kxmanager_*.deb /tmp/debs/kxmanager-sim_*.deb >/tmp/apt-install.log 2>&1 || {
    # An archive that moved on since the root was cached: refresh and retry.
    apt-get update -q >/dev/null 2>&1
    apt-get install -y -q /tmp/debs/kxmanager_*.deb /tmp/debs/kxmanager-sim_*.deb >/tmp/apt-install.log 2>&1 ||
        { tail -n 20 /tmp/apt-install.log; fail "apt-get install of the packages"; }
}
dpkg -L kxmanager kxmanager-sim | sort -u >/tmp/installed.files
command -v kxmanager >/dev/null || fail "kxmanager is not on the PATH after installation"
echo "  installed: $(dpkg-query -W -f='${Package} ${Version}, ' kxmanager kxmanager-sim)"
;;
run)

# The desktop of a user: X display, tray host, session bus, virtual token.
export HOME=/tmp/home XDG_RUNTIME_DIR=/tmp/runtime
export XDG_DATA_HOME=$HOME/.local/share XDG_CONFIG_HOME=$HOME/.config LANG=C.UTF-8
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>/tmp/display >/tmp/xvfb.log 2>&1 &
for _ in $(seq 100); do [ -s /tmp/display ] && break; sleep 0.1; done
[ -s /tmp/display ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 /tmp/display)"

dbus-run-session -- bash -c '
    fail() { echo "FAIL: $*" >&2; exit 1; }
    trayer --edge top --align right --widthtype pixel --width 160 --height 28 >/tmp/trayer.log 2>&1 &
    for _ in $(seq 100); do
        xwininfo -root -tree | grep -qF "(\"panel\" \"trayer\")" && break
        sleep 0.1
    done
    kxmanager --version | grep -q "^kxmanager [0-9]" || fail "kxmanager --version"
    sim=/usr/lib/$1/kxmanager/sim
    system=/usr/lib/$1/libtkmw_a.so
    if [ ! -e $system ]; then
        # A build without the PKCS #11 middleware installs no system middleware;
        # for this run the virtual one stands in where the loader looks.
        ln -s $sim/libtkmw_a.so $system
        stand_in=1
        echo "  no system middleware in this build: the virtual one stands in for the run"
    fi
    tksim demo /tmp/demo.token >/dev/null || fail "tksim demo"
    tksim insert /tmp/demo.token >/dev/null || fail "tksim insert"
    KX_MIDDLEWARE=$sim/libtkmw_a.so QT_LOGGING_RULES="kx.ui.info=true" \
        kxmanager >/tmp/kxmanager.log 2>&1 &
    manager=$!
    docked=""
    for _ in $(seq 300); do
        panel=$(xwininfo -root -tree | grep -F "(\"panel\" \"trayer\")" | awk "{print \$1}" | head -n1)
        if [ -n "$panel" ] && xwininfo -id "$panel" -tree | grep -qF "\"kxmanager\""; then
            docked=1
            break
        fi
        sleep 0.1
    done
    [ -n "$docked" ] || { cat /tmp/kxmanager.log; fail "the installed manager did not dock its icon in the tray"; }
    kill -0 $manager 2>/dev/null || fail "the installed manager ended"
    echo "  the installed manager runs and its icon is in the tray"
    if grep -qF "kx.ui: started: 1 tokens listed" /tmp/kxmanager.log 2>/dev/null; then
        echo "  it lists the virtual demo token"
    fi
    kill $manager
    wait $manager 2>/dev/null
    [ -z "${stand_in:-}" ] || rm -f $system
    exit 0
' trial "$arch" 2> >(grep -v 'Failed to set fd limit' >&2) || exit 1
;;
purge)
apt-get purge -y -q kxmanager-sim kxmanager >/tmp/apt-purge.log 2>&1 ||
    { tail -n 20 /tmp/apt-purge.log; fail "apt-get purge"; }
dpkg-query -W kxmanager kxmanager-sim >/dev/null 2>&1 && fail "a package is still known to dpkg after the purge"
left=""
while read -r f; do
    if [ -e "$f" ] && [ ! -d "$f" ]; then left="$left $f"; fi
done </tmp/installed.files
[ -z "$left" ] || fail "files left after the purge:$left"
[ ! -e "/usr/lib/$arch/kxmanager" ] || fail "/usr/lib/$arch/kxmanager is left after the purge"
echo "  purged; nothing of the packages is left"
;;
esac
exit 0
EOF
chmod +x "$root/tmp/trial.sh"

# in_root [UNSHARE OPTIONS] -- PHASE: one phase of trial.sh in the root, in its
# own mount namespace so that the root's mounts vanish with it.
in_root() {
    local opts=()
    while [ "$1" != "--" ]; do opts+=("$1"); shift; done
    shift
    unshare -m "${opts[@]}" bash -c '
        set -e
        mount -t proc proc "$1/proc"
        mount --bind /dev "$1/dev"
        mount --bind "$2" "$1/var/cache/apt/archives"
        chroot "$1" /tmp/trial.sh "$3" "$4"
    ' bash "$root" "$cache/apt-archives" "$1" "$arch"
}
in_root -- install || fail "installing the packages into the clean root"
# The run has no network and its own processes: its X display and buses cannot
# meet the host's, and everything it started ends with it.
step "starting the installed manager on a virtual desktop"
in_root -n -p -f -- run || fail "running the installed manager"
step "purging the packages"
in_root -- purge || fail "purging the packages"
step "the packages install, run and purge cleanly"
