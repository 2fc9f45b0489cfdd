#!/usr/bin/env bash
# Kill trial of the personal store: the real manager is killed (SIGKILL) at
# random moments while it registers a virtual token with 80 certificates, on a
# private virtual desktop (Xvfb, trayer, a private D-Bus session). After every
# kill `kxstore check` must find the store sound, and a manager started again
# must finish the registration (the token's certificates, each once). Prints
# every round and a summary.
#
#   scripts/kill-trial.sh [ROUNDS]    (default 250; KX_TRIAL_SEED fixes the kill moments)
#
# Uses the normal build tree (build/, or $KX_BUILD_ROOT/build) and builds what
# it needs there; the manager's output lands in build/artifacts/kill-trial/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
broot=${KX_BUILD_ROOT:-$root}
rounds=${1:-250}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$broot/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$broot/build" -j"$(nproc)" --target kxmanager kxstore tksim tkmw_a
exec bash "$root/tests/e2e/kill_trial.sh" "$broot/build/bin" "$broot/build/artifacts/kill-trial" \
    "$rounds"
