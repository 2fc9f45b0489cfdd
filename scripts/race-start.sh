#!/usr/bin/env bash
# Racing starts: STARTS managers released at the same moment on a private
# virtual desktop and session bus must leave exactly one manager running, every
# other start ending with code 0 after the running one answered its activation.
# Prints every round and a summary.
#
#   scripts/race-start.sh [STARTS] [ROUNDS]    (default 20 starts, 10 rounds)
#
# Uses the normal build tree (build/, or $KX_BUILD_ROOT/build) and builds what
# it needs there; the starts' output lands in build/artifacts/race-start/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
broot=${KX_BUILD_ROOT:-$root}
starts=${1:-20}
rounds=${2:-10}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$broot/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$broot/build" -j"$(nproc)" --target kxmanager
exec bash "$root/tests/e2e/race_start.sh" "$broot/build/bin" "$broot/build/artifacts/race-start" \
    "$starts" "$rounds"
