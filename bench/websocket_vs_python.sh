#!/usr/bin/env bash
# WebSocket echo through the project's WebSocket layer against a Python `websockets` echo
# server, side by side in one run.
#
#   bench/websocket_vs_python.sh [BUILD_DIR]
#
# Starts websocket_echo_server (the WebSocket layer's echo test server, built with the tests;
# WEBSOCKET_ECHO_SERVER names another build of it) and bench/websocket_echo_peer.py (Debian's
# python3-websockets, on /usr/bin/python3 unless PYTHON says otherwise) on free loopback
# ports, and measures both with the same client, websocket_bench: the echo round trip of 10-byte and of 2,000-byte text messages, 300 round
# trips on one connection after 20 unrecorded ones (p50 and p99); and the messages per second
# of 64 connections echoing 100-byte messages, one in flight each, with 4 and with 8 client
# threads (a figure that rises with the client's threads would show the client as the limit).
# Three rounds, the servers taking turns; each side is judged by its best figures, since other
# work on the machine only ever makes a figure worse. Ends with status 1 when a target is
# missed: a p50 round trip no higher than Python's for both sizes, at least 3 times Python's
# messages per second, and no errors.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"

"$root/scripts/install-deps.sh" bench
client="$build/bench/websocket_bench"
server=${WEBSOCKET_ECHO_SERVER:-$build/korvo_http_websockets/websocket_echo_server}
python=${PYTHON:-/usr/bin/python3}
source "$root/bench/common.sh"
require_executables "build the websocket_bench and websocket_echo_server targets" \
  "$client" "$server" "$python"
"$python" -c 'import websockets' 2>/dev/null ||
  { echo "$python cannot import websockets (Debian's python3-websockets)" >&2; exit 2; }

server_port=$(free_port)
"$server" "$server_port" >"$work/server.log" 2>&1 &
pids+=($!)
python_port=$(free_port)
"$python" "$root/bench/websocket_echo_peer.py" "$python_port" >"$work/python.log" 2>&1 &
pids+=($!)
wait_until_listening "$server_port"
wait_until_listening "$python_port"

field() { sed -n "s/.*\b$2=\([0-9.]*\).*/\1/p" <<<"$1"; }
better() { awk "BEGIN{exit !($1 $2 $3)}"; }
ratio() { awk "BEGIN{printf \"%.2f\", $1 / $2}"; }

# measure NAME PORT ARGS...: one run of the client, shown on standard error.
measure() {
  local name=$1 port=$2 line
  shift 2
  line=$("$client" --target "127.0.0.1:$port" "$@") || true
  printf '%-8s %-40s %s\n' "$name" "$*" "$line" >&2
  printf '%s\n' "$line"
}

declare -A p50 p99 mps errors
for side in server python; do
  for size in 10 2000; do
    p50[$side,$size]=1e9
    p99[$side,$size]=1e9
  done
  mps[$side]=0
  errors[$side]=0
done

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for round in 1 2 3; do
  echo "round $round" >&2
  for side in server python; do
    port=$server_port
    [ "$side" = python ] && port=$python_port
    for size in 10 2000; do
      result=$(measure "$side" "$port" --mode latency --size "$size" --round-trips 300 --warmup 20)
      better "$(field "$result" p50_ms)" '<' "${p50[$side,$size]}" && p50[$side,$size]=$(field "$result" p50_ms)
      better "$(field "$result" p99_ms)" '<' "${p99[$side,$size]}" && p99[$side,$size]=$(field "$result" p99_ms)
      errors[$side]=$((errors[$side] + $(field "$result" errors)))
    done
    for threads in 4 8; do
      result=$(measure "$side" "$port" --mode throughput --size 100 --connections 64 \
        --threads "$threads" --window 1 --duration 5)
      better "$(field "$result" mps)" '>' "${mps[$side]}" && mps[$side]=$(field "$result" mps)
      errors[$side]=$((errors[$side] + $(field "$result" errors)))
    done
  done
done

for size in 10 2000; do
  echo "round trip of $size bytes, best p50: server ${p50[server,$size]} ms, python" \
       "${p50[python,$size]} ms, ratio $(ratio "${p50[server,$size]}" "${p50[python,$size]}")" \
       "(target <= 1); best p99: server ${p99[server,$size]} ms, python ${p99[python,$size]} ms"
done
echo "messages per second, 64 connections, 100 bytes, best: server ${mps[server]}," \
     "python ${mps[python]}, ratio $(ratio "${mps[server]}" "${mps[python]}") (target >= 3)"
echo "errors: server ${errors[server]}, python ${errors[python]} (target 0)"
awk "BEGIN{exit !(${p50[server,10]} <= ${p50[python,10]} && ${p50[server,2000]} <= ${p50[python,2000]} &&
                  ${mps[server]} >= 3 * ${mps[python]} && ${errors[server]} == 0 && ${errors[python]} == 0)}"
