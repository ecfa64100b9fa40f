#!/usr/bin/env bash
# Builds the service and runs it in the foreground on 127.0.0.1:8080. Party files are kept in
# ./data under the directory this is started from.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" run
cmake -S "$root" -B "$root/build/service" -G Ninja -DBUILD_TESTING=OFF >/dev/null
cmake --build "$root/build/service" -j "$(nproc)" --target guestlist
exec "$root/build/service/source/guestlist"
