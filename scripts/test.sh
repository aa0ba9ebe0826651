#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in each tree: a normal build (build/), an
# AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/) and a ThreadSanitizer build
# (build-tsan/); then the fuzz targets (build-fuzz/) when scripts/fuzz.sh is there. Prints each tree's
# build and test times at the end and fails when any tree failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

jobs=$(nproc)
# The four trees take about 17 GB; on a fuller disk the stores the tests open fail to write, which shows
# up as failing store tests rather than as a full disk.
free_gb=$(( $(df -Pk "$root" | awk 'NR == 2 { print $4 }') / 1048576 ))
if [ "$free_gb" -lt 20 ]; then
  echo "warning: only ${free_gb} GB free under $root; the test trees need about 17 GB" >&2
fi
# Every tree shares one download cache, so the others need no second fetch.
npm_cache="$root/build/_deps/npm"
common=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEVRA_NPM_CACHE="$npm_cache")

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The ThreadSanitizer tree's tests get their suppressions file from ctest (tests/CMakeLists.txt).

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
declare -A build_s test_s result
failed=0

now() { date +%s; }
# Sum of the compile and link seconds ninja recorded for the tree's last build: the figure that does
# not depend on how busy the machine was.
job_seconds() {
  [ -f "$1/.ninja_log" ] || { echo "?"; return; }
  awk -F'\t' 'NR > 1 { t[$5] = $2 - $1 } END { s = 0; for (k in t) s += t[k]; printf "%d", s / 1000 }' "$1/.ninja_log"
}

# build_tree <dir> <log> [cmake args...]: configures and builds, recording the time and the outcome.
build_tree() {
  local dir=$1 log=$2 start
  shift 2
  start=$(now)
  if bash scripts/build.sh "$dir" "${common[@]}" "$@" >"$log" 2>&1; then
    echo "ok" >"$logs/$dir.build"
  else
    echo "FAILED" >"$logs/$dir.build"
  fi
  echo $(( $(now) - start )) >>"$logs/$dir.build"
}

# test_tree <dir> [ctest jobs]: runs the tree's suite when it built.
test_tree() {
  local dir=$1 j=${2:-$jobs} start
  if [ "$(head -1 "$logs/$dir.build")" != "ok" ]; then
    result[$dir]="build failed"
    test_s[$dir]=0
    failed=1
    return
  fi
  start=$(now)
  if ctest --test-dir "$dir" -j "$j" --output-on-failure 2>&1 | tee "$logs/$dir.ctest"; then
    result[$dir]="passed"
  else
    result[$dir]="TESTS FAILED"
    failed=1
  fi
  test_s[$dir]=$(( $(now) - start ))
}

record_build() {
  build_s[$1]=$(tail -1 "$logs/$1.build")
}

# The normal tree first, with all the memory: it is what run.sh and a developer use.
build_tree build "$logs/build.log"
cat "$logs/build.log"
record_build build

# The sanitizer trees build one after the other, each with all the memory the machine has left, while
# the normal tree's tests run on the cores their compilers leave; side by side, each held half of the
# memory and the slower AddressSanitizer tree went on alone at half its jobs after the other was done.
# At -O1 -g1 a source takes at most 1.8 GB under AddressSanitizer and 1.2 GB under ThreadSanitizer,
# except the Boost.Beast ones of the local server and the WebSocket layer (4.1 GB and 2.3 GB at their
# worst), which compile in the heavy job pool.
WEVRA_GB_PER_JOB=${WEVRA_GB_PER_JOB_ASAN:-2} WEVRA_GB_PER_HEAVY_JOB=${WEVRA_GB_PER_HEAVY_JOB_ASAN:-4.5} \
  build_tree build-asan "$logs/build-asan.log" -DWEVRA_SANITIZE=address -DWEVRA_BUILD_BENCH=OFF &
asan_pid=$!
test_tree build $(( jobs / 2 ))
wait "$asan_pid" || true
WEVRA_GB_PER_JOB=${WEVRA_GB_PER_JOB_TSAN:-1.5} WEVRA_GB_PER_HEAVY_JOB=${WEVRA_GB_PER_HEAVY_JOB_TSAN:-2.5} \
  build_tree build-tsan "$logs/build-tsan.log" -DWEVRA_SANITIZE=thread -DWEVRA_BUILD_BENCH=OFF
for tree in build-asan build-tsan; do
  echo "=== $tree: build output"
  cat "$logs/$tree.log"
  record_build "$tree"
done

test_tree build-asan
test_tree build-tsan

trees=(build build-asan build-tsan)
# The fuzz targets build in a tree of their own (clang's libFuzzer) and each runs for a bounded time.
if [ -f scripts/fuzz.sh ]; then
  start=$(now)
  if bash scripts/fuzz.sh build-fuzz; then result[build-fuzz]="passed"; else result[build-fuzz]="FAILED"; failed=1; fi
  build_s[build-fuzz]="-"
  test_s[build-fuzz]=$(( $(now) - start ))
  trees+=(build-fuzz)
fi

echo
echo "=== tree          build (wall s, compile+link s)   tests (wall s)   result"
for tree in "${trees[@]}"; do
  if [ "$tree" = build-fuzz ]; then
    printf '=== %-13s %-32s %-16s %s\n' "$tree" "(in fuzz run)" "${test_s[$tree]}" "${result[$tree]}"
  else
    printf '=== %-13s %-32s %-16s %s\n' "$tree" "${build_s[$tree]} s, $(job_seconds "$tree") s" \
      "${test_s[$tree]}" "${result[$tree]}"
  fi
done
# The failed tests' names and the end of their output once more, after everything else: a run's log is
# often read from its end only.
for tree in build build-asan build-tsan; do
  [ -f "$logs/$tree.ctest" ] || continue
  [ "${result[$tree]}" = "TESTS FAILED" ] || continue
  echo
  echo "=== $tree: failed tests"
  sed -n '/The following tests FAILED/,$p' "$logs/$tree.ctest"
  awk '/^ *[0-9]+\/[0-9]+ Test +#[0-9]+:/ { keep = ($0 ~ /\*\*\*|Failed|Timeout|Exception/); n = 0 }
       keep && n++ < 80' "$logs/$tree.ctest"
done
exit "$failed"
