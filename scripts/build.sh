#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh <build-dir> [extra cmake arguments...]
# WEVRA_GB_PER_JOB: memory one compile job may take at its worst (the networking and schema sources
# are the heavy ones); the job count is kept within the memory the machine has available, so a small
# machine builds slower instead of having compilers killed. WEVRA_BUILD_MEM_KB, when set, is this
# build's share of that memory (scripts/test.sh sets it when trees build side by side), and
# WEVRA_BUILD_JOBS its share of the cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: scripts/build.sh <build-dir> [cmake args...]}
shift
jobs=${WEVRA_BUILD_JOBS:-$(nproc)}
gb_per_job=${WEVRA_GB_PER_JOB:-2}
avail_kb=${WEVRA_BUILD_MEM_KB:-$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)}
if [ "${avail_kb:-0}" -gt 0 ]; then
  by_memory=$(( avail_kb / (gb_per_job * 1024 * 1024) ))
  [ "$by_memory" -lt 1 ] && by_memory=1
  [ "$by_memory" -lt "$jobs" ] && jobs=$by_memory
fi
cmake -S "$root" -B "$dir" -G Ninja "$@"
echo "build.sh: building $dir with $jobs jobs"
cmake --build "$dir" -j "$jobs"
