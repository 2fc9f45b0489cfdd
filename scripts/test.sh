#!/usr/bin/env bash
# Builds everything and runs every test: the unit, GUI and end-to-end tests of
# the normal build, then the same unit and GUI tests under address and
# undefined-behaviour sanitizers, then the monitor tests under the thread
# sanitizer, then the fuzz targets briefly. Build folders: build/, build-asan/,
# build-tsan/, build-fuzz/ (override the parent with KX_BUILD_ROOT).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
broot=${KX_BUILD_ROOT:-$root}
jobs=$(nproc)

"$root/scripts/install-deps.sh"

step() { printf '\n==== %s\n' "$*"; }

step "format of the sources"
"$root/scripts/check-format.sh"

step "normal build"
cmake -S "$root" -B "$broot/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_WERROR=ON >/dev/null
cmake --build "$broot/build" -j"$jobs"
step "every test has a tier and an area label"
"$root/scripts/check-test-labels.sh" "$broot/build"
step "unit, GUI and end-to-end tests"
# In a temporary folder of their own, which they must leave as empty as they found it.
scratch=$(mktemp -d)
# Others may pass through it, as through /tmp: some tests drop root's rights.
chmod 755 "$scratch"
TMPDIR=$scratch ctest --test-dir "$broot/build" --output-on-failure -j"$jobs" --timeout 600
if [ -n "$(ls -A "$scratch")" ]; then
    echo "the tests left files behind in the temporary folder:"
    ls -A "$scratch"
    exit 1
fi
rmdir "$scratch"

step "package trial: install the Debian packages into a clean Debian 12 root and run them"
# It makes a root with debootstrap and chroot, so it runs as root.
if [ "$(id -u)" -eq 0 ]; then
    "$root/scripts/package-trial.sh" "$broot/build"
else
    sudo "$root/scripts/package-trial.sh" "$broot/build"
fi

step "address and undefined-behaviour sanitizer build"
cmake -S "$root" -B "$broot/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DKX_SANITIZE=address -DKX_BUILD_BENCH=OFF -DKX_WERROR=ON >/dev/null
cmake --build "$broot/build-asan" -j"$jobs"
step "unit and GUI tests under the sanitizers"
# Qt and fontconfig keep caches for the process's life; leaks are not what this run is after.
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$broot/build-asan" --output-on-failure -j"$jobs" -LE e2e --timeout 600

step "thread sanitizer build of the middleware and the monitor"
cmake -S "$root" -B "$broot/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DKX_SANITIZE=thread -DKX_CORE_ONLY=ON -DKX_BUILD_BENCH=OFF -DKX_WERROR=ON >/dev/null
cmake --build "$broot/build-tsan" -j"$jobs"
step "monitor tests under the thread sanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$broot/build-tsan" --output-on-failure -L monitor --timeout 600

step "fuzz targets: replay their corpora, then run each briefly (clang tree build-fuzz/)"
"$root/scripts/fuzz.sh" --smoke

step "all tests passed"
