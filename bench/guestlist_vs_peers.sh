#!/usr/bin/env bash
# Load run of the guestlist service against nginx and the reference peers, side by side.
#
#   bench/guestlist_vs_peers.sh [BUILD_DIR]
#
# GET: the party of 10 entries and the one of 10,000 entries, 64 clients, one request per
# connection, and the party of 10,000 entries from a single client (its median latency), against
# guestlist (127.0.0.1:8080), nginx serving the same body bytes from a file (five workers,
# keep-alive off), and the Node.js (plain and --sync) and Python peers of ../shared/peers (or
# PEERS). POST: 5,000 entries from 16 clients to one new party, against guestlist and the
# Node.js peer, each checked afterwards for all 5,000 entries in the file (every one synced
# before its answer). Every server runs in a fresh temporary directory and is stopped by its
# process id. The load comes from bench/loadgen, which nginx cannot saturate here (see its
# header comment).
#
# The peers live outside the repository: one that cannot be found, or whose runtime (node) is
# missing, is skipped with a line saying so, nginx and guestlist are measured all the same, and
# a target that compares with a skipped peer is reported as not checked.
#
# Ends with status 1 when guestlist misses a target that was checked: GET of 10 entries at least
# 0.6 times nginx's requests per second, GET of 10,000 entries at least 0.35 times nginx's and a
# median of at most 1.0 ms from one client, POST at least 3 times the faster Node.js peer's
# rate, every POSTed entry stored, no failed request, and a peak resident memory of at most
# 32 MiB through all of it. Each figure is the better of two rounds.
#
# PROFILE=FILE also records a call-graph profile of guestlist (perf record -g) during its first
# 64-client round of the 10,000-entry GET; `perf report -i FILE --no-children` shows it.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
peers="$(realpath -m "${PEERS:-$root/../shared/peers}")"
duration=${DURATION:-5}

"$root/scripts/install-deps.sh" bench
# guestlist's port is fixed: run where no other listener can hold it.
[ "${KORVO_IN_PRIVATE_NETWORK:-}" = 1 ] || exec "$root/scripts/private_network.sh" "$0" "$@"
loadgen="$build/bench/loadgen"
guestlist="$build/source/guestlist"
nginx=${NGINX:-/usr/sbin/nginx}
source "$root/bench/common.sh"
require_executables "build the loadgen and guestlist targets; install nginx, python3" \
  "$loadgen" "$guestlist" "$nginx" "$(command -v python3)"
[ -z "${PROFILE:-}" ] || command -v perf >/dev/null || { echo "PROFILE needs perf" >&2; exit 2; }

# The peers that can run here; why each other one is skipped.
peer_names=()
declare -A skipped
if ! command -v node >/dev/null; then
  skipped[node]="no node on the PATH"
elif [ ! -f "$peers/node_guestlist.js" ]; then
  skipped[node]="no $peers/node_guestlist.js (set PEERS)"
else
  peer_names+=(node node_sync)
fi
[ -z "${skipped[node]:-}" ] || skipped[node_sync]=${skipped[node]}
if [ -f "$peers/py_guestlist.py" ]; then
  peer_names+=(python)
else
  skipped[python]="no $peers/py_guestlist.py (set PEERS)"
fi
for name in node node_sync python; do
  [ -z "${skipped[$name]:-}" ] || echo "skipped: the $name peer, ${skipped[$name]}" >&2
done

require_free_port 8080

# The party files every server reads, in the service's own file form.
mkdir -p "$work/parties"
python3 - "$work/parties" <<'EOF'
import json, sys
for party, count in (("p10", 10), ("p10k", 10000)):
    entries = [{"comment": "Looking forward to it!", "name": "Guest %d" % i} for i in range(count)]
    with open("%s/%s.json" % (sys.argv[1], party), "w") as file:
        file.write(json.dumps({"entries": entries}, indent=4, sort_keys=True))
EOF

# start NAME DIRECTORY COMMAND...: runs a server in a fresh directory holding the parties.
start() {
  local name=$1 directory=$2
  shift 2
  mkdir -p "$directory/data"
  cp "$work/parties/"*.json "$directory/data/"
  (cd "$directory" && exec "$@" >"$directory/server.log" 2>&1) &
  pids+=($!)
  eval "pid_$name=$!"
}

start guestlist "$work/guestlist" "$guestlist"
declare -A port=([guestlist]=8080)
for name in "${peer_names[@]}"; do
  port[$name]=$(free_port)
  case "$name" in
    node) start node "$work/node" node "$peers/node_guestlist.js" "${port[node]}" ;;
    node_sync) start node_sync "$work/node_sync" node "$peers/node_guestlist.js" "${port[node_sync]}" --sync ;;
    python) start python "$work/python" python3 "$peers/py_guestlist.py" "${port[python]}" ;;
  esac
done
for name in guestlist "${peer_names[@]}"; do
  wait_until_listening "${port[$name]}"
done

# nginx serves exactly the bodies that guestlist answers.
mkdir -p "$work/www"
for party in p10 p10k; do
  curl --silent --fail --max-time 30 "http://127.0.0.1:8080/?party=$party" >"$work/www/$party.json"
done
start_nginx "$work/www" application/json
port[nginx]=$nginx_port

field() { sed -n "s/.*\b$2=\([0-9.]*\).*/\1/p" <<<"$1"; }

# load PORT TARGET [loadgen options...]: one line of loadgen figures. Requests say
# "Connection: close": every server answers one request per connection, and the Node.js peer
# would otherwise keep the socket open until its keep-alive time-out.
load() {
  local port=$1 target=$2
  shift 2
  "$loadgen" --target "127.0.0.1:$port" \
    --request "GET $target HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" \
    "$@" | head -1 || true
}

# profile_during SECONDS: records guestlist's profile for that long, in the background, once.
profile_during() {
  [ -n "${PROFILE:-}" ] && [ -z "${profiled:-}" ] || return 0
  profiled=1
  perf record -g -p "$pid_guestlist" -o "$PROFILE" -- sleep "$1" >/dev/null 2>&1 &
  profile_pid=$!
}

declare -A best
servers=(guestlist nginx "${peer_names[@]}")
# rounds PARTY CLIENTS KEY BETTER: two alternating rounds for every server; each is judged by
# its better one, BETTER telling whether a line beats another (requests per second or latency).
rounds() {
  local party=$1 clients=$2 key_suffix=$3 better=$4
  for round in 1 2; do
    for name in "${servers[@]}"; do
      target="/?party=$party"
      [ "$name" = nginx ] && target="/$party.json"
      [ "$name" = guestlist ] && [ "$party" = p10k ] && [ "$clients" = 64 ] && profile_during "$duration"
      line=$(load "${port[$name]}" "$target" --clients "$clients" --duration "$duration")
      printf 'GET %-5s %2d clients %-10s round %d: %s\n' "$party" "$clients" "$name" "$round" "$line" >&2
      key="$party$key_suffix/$name"
      if [ -z "${best[$key]:-}" ] || "$better" "$line" "${best[$key]}"; then
        best[$key]=$line
      fi
    done
  done
}
more_rps() { awk "BEGIN{exit !($(field "$1" rps) > $(field "$2" rps))}"; }
lower_p50() { awk "BEGIN{exit !($(field "$1" p50_ms) < $(field "$2" p50_ms))}"; }
for party in p10 p10k; do
  for name in "${servers[@]}"; do
    target="/?party=$party"
    [ "$name" = nginx ] && target="/$party.json"
    load "${port[$name]}" "$target" --clients 64 --duration 1 >/dev/null # warm-up
  done
  rounds "$party" 64 "" more_rps
done
rounds p10k 1 "@1" lower_p50

# POST: a new party in fresh directories, so that every server starts from nothing.
post_request="$work/post_request"
python3 - "$post_request" <<'EOF'
import json, sys
body = json.dumps({"partyName": "posted", "name": "Guest", "comment": "Benchmark entry"}).encode()
head = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body))
open(sys.argv[1], "wb").write(head + body)
EOF
declare -A post_line
for name in guestlist "${peer_names[@]}"; do
  [ "$name" = python ] && continue
  line=$("$loadgen" --target "127.0.0.1:${port[$name]}" --request-file "$post_request" \
           --clients 16 --requests 5000 --timeout 60 | head -1 || true)
  stored=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["entries"]))' \
             "$work/$name/data/posted.json" 2>/dev/null || echo 0)
  printf 'POST %-10s: %s stored=%s\n' "$name" "$line" "$stored" >&2
  post_line[$name]="$line stored=$stored"
done

peak_kib=$(sed -n 's/^VmHWM:\s*\([0-9]*\) kB/\1/p' "/proc/$pid_guestlist/status")
[ -n "${profile_pid:-}" ] && wait "$profile_pid"

rps() { field "$1" rps; }
ratio() { awk "BEGIN{printf \"%.2f\", $1 / $2}"; }
g10=$(rps "${best[p10/guestlist]}") n10=$(rps "${best[p10/nginx]}")
g10k=$(rps "${best[p10k/guestlist]}") n10k=$(rps "${best[p10k/nginx]}")
g10k_p50=$(field "${best[p10k@1/guestlist]}" p50_ms) n10k_p50=$(field "${best[p10k@1/nginx]}" p50_ms)
post_guestlist=$(rps "${post_line[guestlist]}")
stored_guestlist=$(field "${post_line[guestlist]}" stored)
errors=0
for key in "${!best[@]}"; do
  [[ $key == */guestlist ]] && errors=$((errors + $(field "${best[$key]}" errors)))
done
errors=$((errors + $(field "${post_line[guestlist]}" errors)))

echo
echo "requests per second (better of two rounds, 64 clients; POST: 5,000 requests, 16 clients),"
echo "and the median latency of GET 10,000 from 1 client (better of two rounds)"
printf '%-10s %12s %12s %16s %12s\n' server "GET 10" "GET 10,000" "1 client p50 ms" "POST"
for name in guestlist nginx node node_sync python; do
  if [ -n "${skipped[$name]:-}" ]; then
    printf '%-10s skipped: %s\n' "$name" "${skipped[$name]}"
    continue
  fi
  post="-"
  [ -n "${post_line[$name]:-}" ] && post=$(rps "${post_line[$name]}")
  printf '%-10s %12s %12s %16s %12s\n' "$name" "$(rps "${best[p10/$name]}")" "$(rps "${best[p10k/$name]}")" \
    "$(field "${best[p10k@1/$name]}" p50_ms)" "$post"
done

# judge TEXT CONDITION: TEXT and whether the awk CONDITION holds; a miss ends the script with 1.
misses=0
judge() {
  if awk "BEGIN{exit !($2)}"; then
    echo "$1: met"
  else
    echo "$1: MISSED"
    misses=$((misses + 1))
  fi
}
judge "GET 10 entries:     guestlist/nginx = $(ratio "$g10" "$n10") (target >= 0.6)" "$g10 >= 0.6 * $n10"
judge "GET 10,000 entries: guestlist/nginx = $(ratio "$g10k" "$n10k") (target >= 0.35)" "$g10k >= 0.35 * $n10k"
judge "GET 10,000, 1 client: guestlist p50 = $g10k_p50 ms, nginx $n10k_p50 ms (target <= 1.0 ms)" "$g10k_p50 <= 1.0"
if [ -n "${post_line[node]:-}" ]; then
  post_node=$(rps "${post_line[node]}") post_node_sync=$(rps "${post_line[node_sync]}")
  post_node_best=$(awk "BEGIN{print ($post_node > $post_node_sync) ? $post_node : $post_node_sync}")
  judge "POST:               guestlist/node  = $(ratio "$post_guestlist" "$post_node_best") (target >= 3)" \
    "$post_guestlist >= 3 * $post_node_best"
else
  echo "POST:               guestlist $post_guestlist req/s (target >= 3 times node's): not checked, the Node.js peer was skipped"
fi
judge "POST entries stored: $stored_guestlist of 5000" "$stored_guestlist == 5000"
judge "guestlist peak resident memory: $((peak_kib / 1024)) MiB (target <= 32)" "$peak_kib <= 32 * 1024"
judge "guestlist failed requests: $errors (target 0)" "$errors == 0"
[ -n "${PROFILE:-}" ] && echo "profile of guestlist: perf report -i $PROFILE --no-children"
[ "$misses" -eq 0 ]
