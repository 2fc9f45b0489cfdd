#!/usr/bin/env bash
# Builds and runs the benchmarks; each prints its figures. Nothing here passes
# or fails on time. Usage: scripts/bench.sh [name ...]  (default: all of them)
# The certificate pass runs through the virtual middleware and then, when
# SoftHSM2 and pkcs11-tool are installed, through the PKCS #11 middleware
# (bin/libtkmw_p11.so) on the SoftHSM2 token pkcs11-tool lists, at 1, 10, 100
# and 1000 certificates (one run each: the module reads its token when loaded).
# KX_BENCH_MIDDLEWARE=LIBRARY runs that second column through another library.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KX_BUILD_DIR:-$root/build-bench}

"$root/scripts/install-deps.sh" --bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX_BUILD_BENCH=ON >/dev/null
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
    for f in "$root"/bench/*.cmake; do names+=("$(basename "$f" .cmake)"); done
fi
p11_column() {
    [ -e /usr/lib/softhsm/libsofthsm2.so ] || [ -e /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so ] ||
        return 1
    command -v pkcs11-tool >/dev/null && command -v softhsm2-util >/dev/null
}
for n in "${names[@]}"; do
    cmake --build "$build" -j"$(nproc)" --target "bench_$n"
    if [ "$n" = certpass ] && [ -z "${KX_BENCH_MIDDLEWARE:-}" ] && p11_column; then
        cmake --build "$build" -j"$(nproc)" --target tkmw_p11
    fi
done
for n in "${names[@]}"; do
    printf '\n==== bench/%s\n' "$n"
    "$build/bin/bench_$n"
    if [ "$n" = certpass ]; then
        middleware=${KX_BENCH_MIDDLEWARE:-}
        if [ -z "$middleware" ] && p11_column; then
            middleware=$build/bin/libtkmw_p11.so
        fi
        if [ -n "$middleware" ]; then
            for size in 1 10 100 1000; do
                printf '\n==== bench/certpass through %s, %s certificates\n' \
                    "$(basename "$middleware")" "$size"
                "$build/bin/bench_certpass" --middleware "$middleware" --sizes "$size"
            done
        else
            printf '\n(no SoftHSM2 with pkcs11-tool: no PKCS #11 middleware column)\n'
        fi
    fi
done
