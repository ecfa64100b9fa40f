#!/usr/bin/env bash
# Load run of the guestlist service under hostile clients, side by side with nginx.
#
#   bench/hostile_clients.sh [BUILD_DIR]
#
# A legitimate client sends GET /?party=p10 (nginx: the same bytes from a file) every 200 ms
# for DURATION seconds (default 30) while, in turn, nothing else, 10,000 silent connections,
# 500 silent connections, 500 that send a head without its end, and 500 that send a POST head
# declaring 60,000 body bytes and then trickle, are held open (each reopened whenever the server
# closes it; the slow ones send one more byte every 5 s). Reports each run's share of answered
# requests, p50 and maximum latency, the service's peak resident memory after the 10,000, and
# the GET throughput of the 10-entry party with no attackers (64 clients, better of two rounds).
#
# guestlist runs with the usual soft descriptor limit of 1024, as a service would start; it
# raises it itself. nginx (five workers, keep-alive off, its own time limits) gets the limit
# of this script. Set LOADGEN to run another build's service with this build's generator:
#
#   LOADGEN=build/release/bench/loadgen bench/hostile_clients.sh /path/to/other/build
#
# Ends with status 1 when guestlist misses a target: every request answered, p50 at most 2 ms
# and maximum at most 50 ms under each attack, at most 10 ms with the 10,000, a peak resident
# memory of at most 64 MiB, and GET throughput at least 0.5 times nginx's.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
duration=${DURATION:-30}

"$root/scripts/install-deps.sh" bench
# guestlist's port is fixed: run where no other listener can hold it.
[ "${KORVO_IN_PRIVATE_NETWORK:-}" = 1 ] || exec "$root/scripts/private_network.sh" "$0" "$@"
loadgen="$(realpath "${LOADGEN:-$build/bench/loadgen}")"
guestlist="$build/source/guestlist"
nginx=${NGINX:-/usr/sbin/nginx}
source "$root/bench/common.sh"
require_executables "build the loadgen and guestlist targets; install nginx" \
  "$loadgen" "$guestlist" "$nginx"

require_free_port 8080
# The attacking side holds more than 10,000 connections at once.
ulimit -n "$(ulimit -Hn)"

mkdir -p "$work/guestlist/data"
python3 - "$work/guestlist/data" <<'EOF'
import json, sys
entries = [{"comment": "Looking forward to it!", "name": "Guest %d" % i} for i in range(10)]
with open("%s/p10.json" % sys.argv[1], "w") as file:
    file.write(json.dumps({"entries": entries}, indent=4, sort_keys=True))
EOF
(cd "$work/guestlist" && ulimit -Sn 1024 && exec "$guestlist" >server.log 2>&1) &
pids+=($!)
guestlist_pid=$!
wait_until_listening 8080
mkdir -p "$work/www"
curl --silent --fail --max-time 30 "http://127.0.0.1:8080/?party=p10" >"$work/www/p10.json"
start_nginx "$work/www" application/json

field() { sed -n "s/.*\b$2=\([0-9.]*\).*/\1/p" <<<"$1"; }
load_now() { cut -d' ' -f1-3 /proc/loadavg; }

# legitimate PORT TARGET [--hold KIND=N]: the paced client's figures, one line.
legitimate() {
  local port=$1 target=$2
  shift 2
  "$loadgen" --target "127.0.0.1:$port" \
    --request "GET $target HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" \
    --clients 1 --interval 0.2 --duration "$duration" --timeout 10 "$@" | tr '\n' ' ' || true
}

declare -A result
# The 10,000 come first, so that the peak memory is theirs: a failed request later (a slow body
# cut short when its client goes) logs a stack trace, whose symbols take memory of their own.
attacks=("none" "silent=10000" "silent=500" "slow-head=500" "slow-body=500")
for attack in "${attacks[@]}"; do
  hold=()
  [ "$attack" != none ] && hold=(--hold "$attack")
  for entry in guestlist:8080:/?party=p10 "nginx:$nginx_port:/p10.json"; do
    IFS=: read -r name port target <<<"$entry"
    line=$(legitimate "$port" "$target" "${hold[@]}")
    requests=$(field "$line" requests) errors=$(field "$line" errors)
    answered=$(awk "BEGIN{printf \"%.1f\", 100 * $requests / (($requests + $errors) ? ($requests + $errors) : 1)}")
    result[$attack/$name]="$answered $(field "$line" p50_ms) $(field "$line" max_ms)"
    printf '%-14s %-9s %s (load %s)\n' "$attack" "$name" "$line" "$(load_now)" >&2
  done
  if [ "$attack" = silent=10000 ]; then
    peak_kib=$(sed -n 's/^VmHWM:\s*\([0-9]*\) kB/\1/p' "/proc/$guestlist_pid/status")
  fi
done

# Throughput without attackers: two alternating rounds, each server judged by its better one.
declare -A rps
for entry in guestlist:8080:/?party=p10 "nginx:$nginx_port:/p10.json"; do
  IFS=: read -r name port target <<<"$entry"
  "$loadgen" --target "127.0.0.1:$port" --clients 64 --duration 1 \
    --request "GET $target HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" >/dev/null || true
  rps[$name]=0
done
for round in 1 2; do
  for entry in guestlist:8080:/?party=p10 "nginx:$nginx_port:/p10.json"; do
    IFS=: read -r name port target <<<"$entry"
    line=$("$loadgen" --target "127.0.0.1:$port" --clients 64 --duration 5 \
      --request "GET $target HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" | head -1 || true)
    printf 'throughput %-9s round %d: %s (load %s)\n' "$name" "$round" "$line" "$(load_now)" >&2
    if awk "BEGIN{exit !($(field "$line" rps) > ${rps[$name]})}"; then
      rps[$name]=$(field "$line" rps)
    fi
  done
done

echo
echo "legitimate GET every 200 ms for $duration s: answered %, p50 ms, max ms"
printf '%-14s %-24s %-24s\n' attack guestlist nginx
for attack in "${attacks[@]}"; do
  printf '%-14s %-24s %-24s\n' "$attack" "${result[$attack/guestlist]}" "${result[$attack/nginx]}"
done
ratio=$(awk "BEGIN{printf \"%.2f\", ${rps[guestlist]} / ${rps[nginx]}}")
echo "guestlist peak resident memory after the 10,000: $((peak_kib / 1024)) MiB (target <= 64)"
echo "GET throughput, 10 entries: guestlist ${rps[guestlist]}/s, nginx ${rps[nginx]}/s, ratio $ratio (target >= 0.5)"
echo "load average at the end: $(load_now)"

ok=1
for attack in "${attacks[@]}"; do
  read -r answered p50 max <<<"${result[$attack/guestlist]}"
  limit=50
  [ "$attack" = silent=10000 ] && limit=10
  awk "BEGIN{exit !($answered == 100 && $p50 <= 2 && $max <= $limit)}" || ok=0
done
[ "$peak_kib" -le $((64 * 1024)) ] || ok=0
awk "BEGIN{exit !($ratio >= 0.5)}" || ok=0
[ "$ok" = 1 ]
