#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

jobs=$(nproc)
# Both trees share one download cache, so the sanitizer build needs no second fetch.
npm_cache="$root/build/_deps/npm"

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEVRA_NPM_CACHE="$npm_cache"
ctest --test-dir build -j "$jobs" --output-on-failure

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
WEVRA_GB_PER_JOB=3 bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEVRA_SANITIZE=ON \
  -DWEVRA_BUILD_BENCH=OFF -DWEVRA_NPM_CACHE="$npm_cache"
ctest --test-dir build-asan -j "$jobs" --output-on-failure
