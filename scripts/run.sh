#!/usr/bin/env bash
# Installs what is missing, builds the library and the local IM server, and runs the demo host against
# them: the server on an ephemeral port of 127.0.0.1, seeded with two users, their one-to-one conversation
# and their group; the demo signs both users in and lets them talk. Arguments go to the demo (--json prints
# every notification as well). The exit status is the demo's: 0 when every step happened.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo

coproc SERVER { exec ./build/bin/wevra_im_server 0 ./build/bin/wevra_demo_seed.json; }
server_pid=$SERVER_PID
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT
# The server prints the port it listens on as its first line.
read -r port <&"${SERVER[0]}"
echo "local IM server on 127.0.0.1:$port"
./build/bin/wevra_demo --server="127.0.0.1:$port" "$@" "$root/build/lib/libwevra.so"
