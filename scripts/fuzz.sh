#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) in their own tree
# and runs each one for a bounded time over its seed corpus. Exits non-zero when any target finds a
# crash, a leak or undefined behaviour; the input that did it is kept under <build-dir>/fuzz-artifacts/.
#
# Usage: scripts/fuzz.sh <build-dir> [extra cmake arguments...]
#   WEVRA_FUZZ_SECONDS  time per target (default 60)
#   WEVRA_FUZZ_TARGETS  space-separated subset of the targets (default: all)
#   WEVRA_GB_PER_JOB    memory one compile job may take (default 3)
# Inputs a run finds interesting go to <build-dir>/fuzz-corpus/<target>/, never into the repository's
# seed corpus (fuzz/corpus/<target>/), which holds the seeds and every crash fixed, as regression cases.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: scripts/fuzz.sh <build-dir> [cmake args...]}
shift
case "$dir" in /*) ;; *) dir="$root/$dir" ;; esac
seconds=${WEVRA_FUZZ_SECONDS:-60}
all_targets="host_call_fuzzer ws_frame_fuzzer model_json_fuzzer lz4_fuzzer tokenizer_fuzzer"
targets=${WEVRA_FUZZ_TARGETS:-$all_targets}

# Debian's clang and its runtime libraries come with the other build dependencies; what the tree needs
# of them is checked here, so a machine set up otherwise fails with a clear word instead of a link error.
bash "$root/scripts/install-deps.sh"
clang_res=$(clang -print-resource-dir 2>/dev/null || true)
if ! command -v clang++ >/dev/null 2>&1 || [ -z "$clang_res" ] ||
   [ ! -e "$clang_res/include/fuzzer/FuzzedDataProvider.h" ] ||
   ! ls "$clang_res"/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "fuzz: clang with libFuzzer not found (Debian: clang, libclang-rt-dev; see scripts/install-deps.sh)" >&2
  exit 1
fi

# Shares scripts/test.sh's download cache when there is one, so no second fetch.
npm_cache="$dir/_deps/npm"
[ -d "$root/build/_deps/npm" ] && npm_cache="$root/build/_deps/npm"

jobs=$(nproc)
gb_per_job=${WEVRA_GB_PER_JOB:-3}
avail_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
if [ "${avail_kb:-0}" -gt 0 ]; then
  by_memory=$(awk -v kb="$avail_kb" -v gb="$gb_per_job" 'BEGIN { n = int(kb / (gb * 1048576)); print (n < 1 ? 1 : n) }')
  [ "$by_memory" -lt "$jobs" ] && jobs=$by_memory
fi

# Coverage for every source; undefined behaviour inside third-party headers is listed, with why, there.
cflags="-fsanitize=fuzzer-no-link -fsanitize-ignorelist=$root/fuzz/ubsan_ignorelist.txt"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWEVRA_FUZZ=ON -DWEVRA_SANITIZE=ON -DWEVRA_BUILD_TESTS=OFF -DWEVRA_BUILD_BENCH=OFF \
  -DWEVRA_NPM_CACHE="$npm_cache" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cflags" "$@"
cmake --build "$dir" -j "$jobs" --target fuzzers

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
summary=()
for target in $targets; do
  bin="$dir/bin/$target"
  seeds="$root/fuzz/corpus/$target"
  work="$dir/fuzz-corpus/$target"
  artifacts="$dir/fuzz-artifacts/$target"
  scratch="$dir/fuzz-tmp/$target"
  mkdir -p "$work" "$artifacts" "$scratch"
  log="$dir/fuzz-$target.log"
  echo "=== $target: ${seconds}s"
  start=$(date +%s)
  rc=0
  # The frame target keeps one instance (stores, caches, pool threads) from one input to the next, so
  # nearly every input ends with more allocations than frees and libFuzzer would scan for leaks after
  # each: a few inputs a second instead of hundreds. The host-call target's instances have pool and
  # network threads that may still hold an allocation (a TLS context, a resolver buffer) at the moment
  # of a scan after an input, which the scan reports as a leak of that input; its harness now waits for
  # each start-up and for released instances to wind down itself. Both look for leaks once, when the
  # run exits, where anything an input leaked is still unreachable.
  per_input_leaks=()
  case "$target" in ws_frame_fuzzer | host_call_fuzzer) per_input_leaks=(-detect_leaks=0) ;; esac
  # The instances' stores go to a temporary directory of the build tree, removed after each run.
  TMPDIR="$scratch" "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=6144 -print_final_stats=1 \
    "${per_input_leaks[@]}" -artifact_prefix="$artifacts/" "$work" "$seeds" >"$log" 2>&1 || rc=$?
  took=$(( $(date +%s) - start ))
  rm -rf "$scratch"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$rc" -ne 0 ]; then
    failed+=("$target")
    summary+=("$target: FAILED after ${took}s (exit $rc), ${runs:-?} runs; log $log, inputs in $artifacts/")
    tail -n 60 "$log" >&2
  else
    summary+=("$target: ok, ${took}s, ${runs:-?} runs")
  fi
done

echo "=== fuzz summary"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: ${#failed[@]} target(s) found a fault: ${failed[*]}" >&2
  exit 1
fi
