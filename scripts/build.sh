#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh <build-dir> [extra cmake arguments...]
# The job count is kept within the memory the machine has available, so a small machine builds slower
# instead of having compilers killed. WEVRA_GB_PER_JOB: memory one compile job may take at its worst;
# WEVRA_GB_PER_HEAVY_JOB: the same for the few memory-heavy sources (the local server's and the
# WebSocket layer's Boost.Beast code), which compile in a job pool of their own (two jobs when the
# memory holds four of them, else one), so the other jobs are counted at their own figure. Both may be
# fractions. WEVRA_BUILD_MEM_KB, when set, is this build's share of the memory, and WEVRA_BUILD_JOBS
# its share of the cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: scripts/build.sh <build-dir> [cmake args...]}
shift
jobs=${WEVRA_BUILD_JOBS:-$(nproc)}
gb_per_job=${WEVRA_GB_PER_JOB:-2}
gb_per_heavy_job=${WEVRA_GB_PER_HEAVY_JOB:-3}
avail_kb=${WEVRA_BUILD_MEM_KB:-$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)}
heavy_jobs=1
if [ "${avail_kb:-0}" -gt 0 ]; then
  read -r heavy_jobs by_memory < <(awk -v kb="$avail_kb" -v light="$gb_per_job" -v heavy="$gb_per_heavy_job" '
    BEGIN { gb = kb / 1048576; h = (gb >= 4 * heavy) ? 2 : 1; n = h + int((gb - h * heavy) / light)
            print h, (n < h ? h : n) }')
  [ "$by_memory" -lt "$jobs" ] && jobs=$by_memory
fi
cmake -S "$root" -B "$dir" -G Ninja -DWEVRA_HEAVY_COMPILE_JOBS="$heavy_jobs" "$@"
echo "build.sh: building $dir with $jobs jobs ($heavy_jobs for the heavy sources)"
cmake --build "$dir" -j "$jobs"
