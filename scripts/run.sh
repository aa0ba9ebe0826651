#!/usr/bin/env bash
# Installs what is missing, builds the library and runs the demo host against it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
./build/bin/wevra_demo "$root/build/lib/libwevra.so"
