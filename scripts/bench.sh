#!/usr/bin/env bash
# Builds and runs the benchmarks; each prints its figures. Nothing here passes
# or fails on time. Usage: scripts/bench.sh [name ...]  (default: all of them)
# KX_BENCH_MIDDLEWARE=LIBRARY runs the certificate pass through that token
# middleware (bench_certpass --middleware) instead of the virtual one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KX_BUILD_DIR:-$root/build-bench}

"$root/scripts/install-deps.sh" --bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX_BUILD_BENCH=ON >/dev/null
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
    for f in "$root"/bench/*.cmake; do names+=("$(basename "$f" .cmake)"); done
fi
for n in "${names[@]}"; do
    cmake --build "$build" -j"$(nproc)" --target "bench_$n"
done
for n in "${names[@]}"; do
    printf '\n==== bench/%s\n' "$n"
    args=()
    if [ "$n" = certpass ] && [ -n "${KX_BENCH_MIDDLEWARE:-}" ]; then
        args=(--middleware "$KX_BENCH_MIDDLEWARE")
    fi
    "$build/bin/bench_$n" "${args[@]}"
done
