#!/usr/bin/env bash
# Load run of the HTTP/1.1 server against nginx, side by side in one run.
#
#   bench/http_server_vs_nginx.sh [BUILD_DIR] [loadgen options...]
#
# Starts http_bench_server (five workers, 200 with a 60-byte body) and nginx (five worker
# processes, keep-alive off, the same 60 bytes from a file) on free loopback ports, loads each
# in turn with the connection-per-request generator (64 clients unless the options say
# otherwise), three times, and stops both by process id. Ends with status 1 when the server misses
# its target: at least half of nginx's requests per second, p99 latency at most twice nginx's,
# and no errors.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
shift || true
load_options=("$@")
[ ${#load_options[@]} -eq 0 ] && load_options=(--clients 64 --duration 5)

"$root/scripts/install-deps.sh" bench
loadgen="$build/bench/loadgen"
server="$build/bench/http_bench_server"
nginx=${NGINX:-/usr/sbin/nginx}
source "$root/bench/common.sh"
require_executables "build the loadgen and http_bench_server targets" \
  "$loadgen" "$server" "$nginx"

body='The guest list is open: sixty bytes of body, every time....'
mkdir -p "$work/www"
printf '%s\n' "$body" >"$work/www/index.html"
[ "$(wc -c <"$work/www/index.html")" -eq 60 ] || { echo "body is not 60 bytes" >&2; exit 2; }

server_port=$(free_port)
"$server" "$server_port" "$work/www/index.html" >"$work/server.log" 2>&1 &
pids+=($!)

start_nginx "$work/www" text/plain

wait_until_listening "$server_port"

run_load() {
  local name=$1 port=$2
  local line
  line=$("$loadgen" --target "127.0.0.1:$port" "${load_options[@]}" | tr '\n' ' ') || true
  printf '%-8s %s\n' "$name" "$line" >&2
  printf '%s\n' "$line"
}

field() { sed -n "s/.*\b$2=\([0-9.]*\).*/\1/p" <<<"$1"; }
better() { awk "BEGIN{exit !($1 $2 $3)}"; }

# A short warm-up of each, then alternating rounds. The machine may be busy with other work,
# so each side is judged by its best requests per second and its best p99 over the rounds;
# errors of every round count.
"$loadgen" --target "127.0.0.1:$server_port" --clients 64 --requests 5000 >/dev/null || true
"$loadgen" --target "127.0.0.1:$nginx_port" --clients 64 --requests 5000 >/dev/null || true
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
server_rps=0 nginx_rps=0 server_p99=1e9 nginx_p99=1e9 server_errors=0
for round in 1 2 3; do
  echo "round $round" >&2
  result=$(run_load server "$server_port")
  better "$(field "$result" rps)" '>' "$server_rps" && server_rps=$(field "$result" rps)
  better "$(field "$result" p99_ms)" '<' "$server_p99" && server_p99=$(field "$result" p99_ms)
  server_errors=$((server_errors + $(field "$result" errors)))
  result=$(run_load nginx "$nginx_port")
  better "$(field "$result" rps)" '>' "$nginx_rps" && nginx_rps=$(field "$result" rps)
  better "$(field "$result" p99_ms)" '<' "$nginx_p99" && nginx_p99=$(field "$result" p99_ms)
done

echo "best requests per second: server $server_rps, nginx $nginx_rps," \
     "ratio $(awk "BEGIN{printf \"%.2f\", $server_rps / $nginx_rps}") (target >= 0.5)"
echo "best p99 latency: server $server_p99 ms, nginx $nginx_p99 ms," \
     "ratio $(awk "BEGIN{printf \"%.2f\", $server_p99 / $nginx_p99}") (target <= 2)"
echo "server errors: $server_errors (target 0)"
awk "BEGIN{exit !($server_rps >= 0.5 * $nginx_rps && $server_p99 <= 2 * $nginx_p99 && $server_errors == 0)}"
