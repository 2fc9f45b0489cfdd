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

started=$SECONDS
step_started=$SECONDS
step_name=""
# Each step says how long the one before it took, so a slow step shows in the log.
step() {
    [ -z "$step_name" ] || printf '==== (%s: %d s)\n' "$step_name" $((SECONDS - step_started))
    step_name=$*
    step_started=$SECONDS
    printf '\n==== %s\n' "$*"
}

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

step "package trial, in the background: install the Debian packages into a clean Debian 12 root and run them"
# It makes a root with debootstrap and chroot, so it runs as root. Most of its
# time is spent fetching and unpacking Debian packages, so it runs beside the
# sanitizer build; its log is shown when it ends.
trial_log=$(mktemp)
trial_cmd=("$root/scripts/package-trial.sh" "$broot/build")
[ "$(id -u)" -eq 0 ] || trial_cmd=(sudo "${trial_cmd[@]}")
"${trial_cmd[@]}" >"$trial_log" 2>&1 &
trial_pid=$!
trial_started=$SECONDS
finish_trial() {
    local status=0
    wait "$trial_pid" || status=$?
    printf '\n==== package trial (%d s, ended with %d)\n' $((SECONDS - trial_started)) "$status"
    cat "$trial_log"
    rm -f "$trial_log"
    return "$status"
}
# A failing step must not leave the trial running behind the script.
trap 'kill "$trial_pid" 2>/dev/null; wait "$trial_pid" 2>/dev/null; rm -f "$trial_log"' EXIT

step "address and undefined-behaviour sanitizer build"
cmake -S "$root" -B "$broot/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DKX_SANITIZE=address -DKX_BUILD_BENCH=OFF -DKX_WERROR=ON >/dev/null
cmake --build "$broot/build-asan" -j"$jobs"
step "unit and GUI tests under the sanitizers"
# Qt and fontconfig keep caches for the process's life; leaks are not what this run is after.
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$broot/build-asan" --output-on-failure -j"$jobs" -LE 'e2e|install' --timeout 600

step "waiting for the package trial"
finish_trial
trap - EXIT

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
printf '==== (%d s in all)\n' $((SECONDS - started))
