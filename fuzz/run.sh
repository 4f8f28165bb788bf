#!/usr/bin/env bash
# Builds every fuzz target and runs each for a while with a fixed seed, up
# to $JOBS targets at once.
#
#   fuzz/run.sh [seconds]      seconds per target, default 30
#
# Build directory: build/fuzz (clang with libFuzzer, ASan and UBSan; the
# core compiled with the same flags). Each run starts from the seed corpora
# under fuzz/seeds/ and a fresh working corpus under build/fuzz/corpus/;
# whatever fails is saved under build/fuzz/artifacts/<target>/.
# Exits non-zero when the build fails or when any target meets a crash, a
# sanitizer report, a leak, a timeout (2 s per input) or the memory limit
# (2048 MB), or a broken promise of the core.
#
# The compiler is $ZUV_FUZZ_CXX, else the newest clang++-N (N >= 16) found,
# else clang++; it must be clang 16 or later (see fuzz/CMakeLists.txt).

set -euo pipefail

seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
    echo "usage: $0 [seconds]" >&2
    exit 2
fi

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="$root/build/fuzz"
jobs="${JOBS:-3}"

pick_compiler() {
    if [ -n "${ZUV_FUZZ_CXX:-}" ]; then echo "$ZUV_FUZZ_CXX"; return; fi
    for version in 19 18 17 16; do
        if command -v "clang++-$version" >/dev/null; then echo "clang++-$version"; return; fi
    done
    echo clang++
}
cxx="$(pick_compiler)"

log="$build/build.log"
mkdir -p "$build"
if ! { cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" &&
       cmake --build "$build" -j "$jobs"; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz build failed (compiler $cxx); full log: $log" >&2
    exit 1
fi

# The symbolizer turns sanitizer stacks into file:line.
llvm_dir="$("$cxx" -print-resource-dir 2>/dev/null | sed -n 's#/lib/clang/.*##p')"
if [ -x "$llvm_dir/bin/llvm-symbolizer" ]; then
    export ASAN_SYMBOLIZER_PATH="$llvm_dir/bin/llvm-symbolizer"
fi
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# target  dictionary  seed corpora...
targets=(
    "parse       zuv.dict   templates"
    "frontmatter yaml.dict  frontmatter"
    "compile     zuv.dict   modules templates"
    "check       zuv.dict   modules templates"
    "lint        zuv.dict   templates modules"
)

# One target: its run's exit status goes to $build/fuzz_<name>.status.
run_target() {
    local name="$1" dict="$2" seeds="$3"
    local corpus="$build/corpus/$name" artifacts="$build/artifacts/$name/"
    rm -rf "$corpus" "$artifacts"
    mkdir -p "$corpus" "$artifacts"
    local seed_dirs=() seed status=0
    for seed in $seeds; do seed_dirs+=("$here/seeds/$seed"); done
    "$build/fuzz_$name" -seed=1 -max_total_time="$seconds" -timeout=2 -rss_limit_mb=2048 \
        -dict="$here/$dict" -artifact_prefix="$artifacts" -print_final_stats=1 \
        "$corpus" "${seed_dirs[@]}" >"$build/fuzz_$name.log" 2>&1 || status=$?
    echo "$status" >"$build/fuzz_$name.status"
}

# Up to $jobs targets run at once, each on a core of its own for its time.
ran=()
running=0
for row in "${targets[@]}"; do
    read -r name dict seeds <<<"$row"
    [ -x "$build/fuzz_$name" ] || continue  # a target whose core API is not built yet
    echo "== fuzz_$name: ${seconds}s"
    rm -f "$build/fuzz_$name.status"
    run_target "$name" "$dict" "$seeds" &
    ran+=("$name")
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait

failed=()
summary=()
for name in "${ran[@]}"; do
    run_log="$build/fuzz_$name.log"
    artifacts="$build/artifacts/$name/"
    status="$(cat "$build/fuzz_$name.status" 2>/dev/null || echo 1)"
    executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$run_log" | tail -n 1)"
    coverage="$(grep -o 'cov: [0-9]*' "$run_log" | tail -n 1 || true)"
    if [ "$status" -ne 0 ]; then
        grep -E -A 40 'ERROR:|broken promise|WARNING: MemorySanitizer|runtime error|ALARM|out-of-memory|LeakSanitizer' \
            "$run_log" | head -n 80 >&2 || tail -n 60 "$run_log" >&2
        echo "fuzz_$name FAILED (exit $status); log: $run_log; input saved under $artifacts" >&2
        failed+=("$name")
        summary+=("fuzz_$name: FAILED after ${executions:-?} executions")
    else
        summary+=("fuzz_$name: ${executions:-?} executions, ${coverage:-cov: ?}, no findings")
    fi
done

echo "== summary"
printf '%s\n' "${summary[@]}"
if [ "${#failed[@]}" -ne 0 ]; then
    echo "failing targets: ${failed[*]}" >&2
    exit 1
fi
