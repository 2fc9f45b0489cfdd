#!/usr/bin/env bash
# Builds the libFuzzer targets in their own clang tree (build-fuzz/, with
# address and undefined-behaviour sanitizers) and runs them.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]   each target for SECONDS (default 60)
#   scripts/fuzz.sh --smoke                 replay every corpus, then each target 10 s
#
# Seeds are made afresh by tests/fuzz/make_seeds.sh; what a run finds is kept in
# build-fuzz/corpus/<target>/ and replayed by later runs. A crash leaves its input
# in build-fuzz/artifacts/ and makes the script fail. At the end it prints, per
# target, the executions, the coverage (edges and features) and the corpus size.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
broot=${KX_BUILD_ROOT:-$root}
tree="$broot/build-fuzz"

seconds=60
smoke=0
targets=()
for arg in "$@"; do
    case "$arg" in
    --smoke) smoke=1; seconds=10 ;;
    ''|*[!0-9]*) targets+=("$arg") ;;
    *) seconds=$arg ;;
    esac
done
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_cert fuzz_texts fuzz_bus fuzz_token_bytes fuzz_token_contents fuzz_pfx fuzz_p11)

"$root/scripts/install-deps.sh"
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKX_FUZZ=ON -DKX_CORE_ONLY=ON -DKX_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$tree" -j"$(nproc)" --target fuzzers

"$root/tests/fuzz/make_seeds.sh" "$tree/bin" "$tree/seeds"
mkdir -p "$tree/artifacts" "$tree/logs"

# Qt keeps caches for the process's life: no leak checks at exit, but every
# input is still checked for leaks of its own while the target runs.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_LOGGING_RULES="*=false"

failed=0
summary=()
for t in "${targets[@]}"; do
    corpus="$tree/corpus/$t"
    mkdir -p "$corpus"
    log="$tree/logs/$t.log"
    common=(-artifact_prefix="$tree/artifacts/$t-" -print_final_stats=1 -timeout=20
            -rss_limit_mb=2048 -max_len=16384)
    status=0
    if [ $smoke = 1 ]; then
        # Every input seen so far once, without mutating.
        echo "==== $t: replaying $(find "$corpus" "$tree/seeds/$t" -type f | wc -l) inputs"
        "$tree/bin/$t" "${common[@]}" -runs=0 "$corpus" "$tree/seeds/$t" >"$log.replay" 2>&1 \
            || { status=$?; tail -40 "$log.replay"; }
    fi
    if [ $status = 0 ]; then
        echo "==== $t: fuzzing for $seconds s"
        "$tree/bin/$t" "${common[@]}" -max_total_time="$seconds" "$corpus" "$tree/seeds/$t" \
            >"$log" 2>&1 || { status=$?; tail -40 "$log"; }
    fi
    if [ $status != 0 ]; then
        failed=1
        summary+=("$(printf '%-22s FAILED (see %s and %s/artifacts)' "$t" "$log" "$tree")")
        continue
    fi
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    summary+=("$(printf '%-22s %10s executions  %6s edges  %7s features  %6s inputs' \
        "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$(find "$corpus" -type f | wc -l)")")
done

printf '\n==== fuzz summary (%s s per target)\n' "$seconds"
printf '%s\n' "${summary[@]}"
exit $failed
