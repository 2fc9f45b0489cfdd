#!/usr/bin/env bash
# Soak of the real manager: N insert/remove cycles of two virtual tokens on a
# private virtual desktop (Xvfb, trayer, a private D-Bus session), printing the
# manager's resident memory, open descriptors and threads at the start, every
# 1000 cycles and at the end.
#
#   scripts/soak.sh [CYCLES] [--bound KB_PER_CYCLE]    (default 10000 cycles)
#
# Uses the normal build tree (build/, or $KX_BUILD_ROOT/build) and builds what
# it needs there; the manager's output lands in build/artifacts/soak/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
broot=${KX_BUILD_ROOT:-$root}
cycles=${1:-10000}
shift || true

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$broot/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$broot/build" -j"$(nproc)" --target kxmanager tksim tkmw_a
exec bash "$root/tests/e2e/soak_run.sh" "$broot/build/bin" "$broot/build/artifacts/soak" \
    "$cycles" "$@"
