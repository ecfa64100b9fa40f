#!/usr/bin/env bash
# Load run of the guestlist service under hostile clients, side by side with nginx.
#
#   bench/hostile_clients.sh [BUILD_DIR]
#
# A legitimate client sends GET /?party=p10 (nginx: the same bytes from a file) every 200 ms
# for DURATION seconds (default 30) while each attack below is held by `loadgen --hold`, in
# turn against guestlist and against nginx (five workers, keep-alive off, its own time limits):
#
#   none                 nothing else
#   silent=10000         10,000 connections that send nothing
#   silent=500           500 that send nothing
#   slow-head=500        500 that send a head without its end, then a byte every 5 s
#   slow-body=500        500 that send a POST head declaring 60,000 body bytes, then a byte
#                        every 5 s
#   read-none=50         50 that GET a party of 4,816 entries with 1 KB comments (a 5.48 MB
#                        file in the service's own form, a 5.26 MB answer, which nginx serves
#                        from a file) and read nothing
#   read-1k=50           the same, reading 1 KiB every 2 s
#   read-4k=5            5 of them reading 4 KiB every 2 s (twice the service's minimum send
#                        rate of 1 KiB/s), and the rest at full speed once the row's time, here
#                        DURATION + 10 s, is over
#   upgrade-body=8       8 that send POST / with "Upgrade: x" declaring 60,000 body bytes, then
#                        1,100 body bytes a second
#   long-head=5000       5,000 that send a request line and 99 header lines of 1,000 bytes,
#                        without the head's end
#   short-body=5000      5,000 that send a POST head declaring 65,536 body bytes, and 65,000
#   fds1024-silent=2000  2,000 that send nothing, each server limited to 1,024 descriptors
#                        (soft and hard): guestlist started anew so, nginx's workers by a
#                        reload under a master lowered with prlimit
#
# Each attacker is reopened whenever the server closes it or answers, except the readers, which
# GET once. Reports each row's share of answered requests, p50 and maximum latency; the peak
# resident memory of each server during the row (VmHWM, reset before the row by writing 5 to
# /proc/PID/clear_refs; nginx's is the sum over its master and workers); guestlist's resident
# memory (VmRSS) 15 s after the long-head and short-body attackers have gone; what the readers
# received; and, measured before the attacks, the GET throughput of the 10- and 10,000-entry
# parties (64 clients, better of two alternating rounds). The long-head, short-body and fds1024
# rows each meet a service started afresh.
#
# guestlist runs with the usual soft descriptor limit of 1024, as a service would start; it
# raises it itself. nginx gets the limit of this script. Set LOADGEN to run another build's
# service with this build's generator:
#
#   LOADGEN=build/release/bench/loadgen bench/hostile_clients.sh /path/to/other/build
#
# Ends with status 1 when guestlist misses a target, each named on stderr: under every row every
# request answered, p50 at most 2 ms (5 ms under fds1024) and maximum at most 50 ms (10 ms with
# the 10,000 silent; under the readers, the time five workers need to compute the readers' own
# answers plus one second, from the measured time of one such GET); a peak resident memory of
# at most 160 MiB under every row (64 MiB with the 10,000 silent) and of at most 32 MiB 15 s
# after the long-head and short-body attackers have gone; all 5 readers at 4 KiB every 2 s
# receive their whole answers; GET throughput of the 10-entry party at least 0.6 times nginx's.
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
require_executables "build the loadgen and guestlist targets; install nginx, util-linux" \
  "$loadgen" "$guestlist" "$nginx" "$(command -v prlimit)"

require_free_port 8080
# The attacking side holds more than 10,000 connections at once.
ulimit -n "$(ulimit -Hn)"

# The service's worker count, over which the readers' answers are computed.
workers=5
# The readers' party has long comments, so that its answer is about as large as its file: an
# answer of 3 MB (a 5.48 MB file of short entries) still fits in what the socket buffers on
# loopback take at once, and then no worker waits for its reader at all.
mkdir -p "$work/guestlist/data"
python3 - "$work/guestlist/data" <<'EOF'
import json, sys
short = "Looking forward to it!"
for party, count, comment in (("p10", 10, short), ("p10k", 10000, short),
                              ("p5m", 4816, " ".join([short] * 46))):
    entries = [{"comment": comment, "name": "Guest %d" % i} for i in range(count)]
    with open("%s/%s.json" % (sys.argv[1], party), "w") as file:
        file.write(json.dumps({"entries": entries}, indent=4, sort_keys=True))
EOF

# start_guestlist [fixed]: starts the service in its folder with a soft descriptor limit of
# 1024 (with "fixed", the hard limit too, so that it cannot raise it) and puts its process id
# in `guestlist_pid`.
start_guestlist() {
  local limit=(-Sn 1024)
  [ "${1:-}" != fixed ] || limit=(-n 1024)
  (cd "$work/guestlist" && ulimit "${limit[@]}" && exec "$guestlist" >>server.log 2>&1) &
  pids+=($!)
  guestlist_pid=$!
  wait_until_listening 8080
}
stop_guestlist() {
  kill "$guestlist_pid"
  wait "$guestlist_pid" || true
  local pid kept=()
  for pid in "${pids[@]}"; do [ "$pid" = "$guestlist_pid" ] || kept+=("$pid"); done
  pids=("${kept[@]}")
}
start_guestlist
mkdir -p "$work/www"
for party in p10 p10k p5m; do
  curl --silent --fail --max-time 30 "http://127.0.0.1:8080/?party=$party" >"$work/www/$party.json"
done
start_nginx "$work/www" application/json
nginx_master=${pids[-1]}

field() { sed -n "s/.*\b$2=\([0-9.]*\).*/\1/p" <<<"$1"; }
load_now() { cut -d' ' -f1-3 /proc/loadavg; }
mib() { awk "BEGIN{printf \"%.1f\", $1 / 1024}"; }

# The processes whose memory counts for a server: guestlist, or nginx's master and workers.
server_pids() {
  if [ "$1" = guestlist ]; then
    echo "$guestlist_pid"
  else
    echo "$nginx_master" $(pgrep -P "$nginx_master")
  fi
}
# reset_peak PID...: starts each process's peak resident memory afresh from its current size.
reset_peak() {
  local pid
  for pid; do echo 5 >"/proc/$pid/clear_refs"; done
}
# memory_kib FIELD PID...: the processes' VmHWM or VmRSS, summed, in KiB.
memory_kib() {
  local name=$1 pid sum=0
  shift
  for pid; do
    sum=$((sum + $(sed -n "s/^$name:\s*\([0-9]*\) kB/\1/p" "/proc/$pid/status")))
  done
  echo "$sum"
}

# One GET of the large party read at full speed, median of five: what a worker spends on each
# reader's answer. The readers' rows allow the legitimate client that much per reader spread
# over the workers, plus one second.
get_ms=$(for _ in 1 2 3 4 5; do
  curl --silent --fail --max-time 30 -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:8080/?party=p5m"
done | sort -n | sed -n 3p | awk '{printf "%.1f", $1 * 1000}')
reader_bound_ms() { awk "BEGIN{printf \"%.0f\", $1 * $get_ms / $workers + 1000}"; }
big_answer_bytes=$(curl --silent --fail --max-time 30 -D - -o /dev/null "http://127.0.0.1:8080/?party=p5m" |
  wc -c | awk -v body="$(stat -c %s "$work/www/p5m.json")" '{print $1 + body}')

# legitimate PORT TARGET SECONDS [LOADGEN_OPTION...]: the paced client's figures, with the
# holder's.
legitimate() {
  local port=$1 target=$2 seconds=$3
  shift 3
  "$loadgen" --target "127.0.0.1:$port" \
    --request "GET $target HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" \
    --clients 1 --interval 0.2 --duration "$seconds" --timeout 10 "$@" | tr '\n' ' ' || true
}

# hold_options ATTACK BIG_TARGET: sets `hold` to loadgen's options playing ATTACK, BIG_TARGET
# being the large party's path on the server at hand, and `seconds` to the row's time.
hold_options() {
  local attack=$1 big=$2 count=${1#*=}
  seconds=$duration
  # A send limit that gives up on one stalled send cut such readers off about 31 s after their
  # first byte here: their row is longer, so that its end, when they read the rest, is not first.
  [[ "$attack" != read-4k=* ]] || seconds=$((duration + 10))
  case "$attack" in
    none) hold=() ;;
    read-none=*) hold=(--hold "reader=$count" --reader-target "$big") ;;
    read-1k=*) hold=(--hold "reader=$count" --reader-target "$big" --read 1024/2) ;;
    read-4k=*) hold=(--hold "reader=$count" --reader-target "$big" --read 4096/2 --read-rest 10) ;;
    fds1024-*) hold=(--hold "${attack#fds1024-}") ;;
    *) hold=(--hold "$attack") ;;
  esac
}

# Throughput without attackers, before them: two alternating rounds, each server judged by its
# better one.
declare -A rps
for party in p10 p10k; do
  for entry in "guestlist:8080:/?party=$party" "nginx:$nginx_port:/$party.json"; do
    IFS=: read -r name port target <<<"$entry"
    "$loadgen" --target "127.0.0.1:$port" --clients 64 --duration 1 \
      --request "GET $target HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" >/dev/null || true
    rps[$party/$name]=0
  done
  for round in 1 2; do
    for entry in "guestlist:8080:/?party=$party" "nginx:$nginx_port:/$party.json"; do
      IFS=: read -r name port target <<<"$entry"
      line=$("$loadgen" --target "127.0.0.1:$port" --clients 64 --duration 5 \
        --request "GET $target HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" | head -1 || true)
      printf 'throughput %-4s %-9s round %d: %s (load %s)\n' "$party" "$name" "$round" "$line" "$(load_now)" >&2
      if awk "BEGIN{exit !($(field "$line" rps) > ${rps[$party/$name]})}"; then
        rps[$party/$name]=$(field "$line" rps)
      fi
    done
  done
done

declare -A result peak after line_of
# run_row ATTACK: the legitimate client's figures under ATTACK, against each server in turn.
run_row() {
  local attack=$1 entry name port target big line answered requests errors rss_pid='' processes
  local hold seconds
  for entry in "guestlist:8080:/?party=p10:/?party=p5m" "nginx:$nginx_port:/p10.json:/p5m.json"; do
    IFS=: read -r name port target big <<<"$entry"
    hold_options "$attack" "$big"
    read -ra processes <<<"$(server_pids "$name")"
    reset_peak "${processes[@]}"
    line=$(legitimate "$port" "$target" "$seconds" "${hold[@]}")
    peak[$attack/$name]=$(memory_kib VmHWM "${processes[@]}")
    requests=$(field "$line" requests) errors=$(field "$line" errors)
    answered=$(awk "BEGIN{printf \"%.1f\", 100 * $requests / (($requests + $errors) ? ($requests + $errors) : 1)}")
    result[$attack/$name]="$answered $(field "$line" p50_ms) $(field "$line" max_ms)"
    line_of[$attack/$name]=$line
    printf '%-19s %-9s %s (load %s)\n' "$attack" "$name" "$line" "$(load_now)" >&2
    # The service's memory once the attackers have gone, read while nginx takes its turn.
    if [ "$name" = guestlist ] && [[ "$attack" == long-head=* || "$attack" == short-body=* ]]; then
      (sleep 15 && memory_kib VmRSS "$guestlist_pid" >"$work/after") &
      rss_pid=$!
    fi
  done
  if [ -n "$rss_pid" ]; then
    wait "$rss_pid"
    after[$attack]=$(cat "$work/after")
  fi
}

fd_limits() { sed -n 's/^Max open files\s*\([0-9]*\)\s*\([0-9]*\).*/\1:\2/p' "/proc/$1/limits"; }
# limit_descriptors: guestlist started anew with a limit it cannot raise, and nginx's workers
# started anew by a reload under a master lowered to the same (the workers run as another user,
# whose limits only CAP_SYS_RESOURCE could change).
limit_descriptors() {
  local pid unlimited
  stop_guestlist
  start_guestlist fixed
  prlimit --pid "$nginx_master" --nofile=1024:1024
  kill -HUP "$nginx_master"
  for _ in $(seq 100); do
    unlimited=0
    for pid in $(server_pids nginx); do [ "$(fd_limits "$pid")" = 1024:1024 ] || unlimited=1; done
    [ "$unlimited" = 1 ] || break
    sleep 0.1
  done
  [ "$unlimited" = 0 ] || { echo "nginx's workers kept their descriptor limit" >&2; exit 1; }
}

# The rows in the order they run. The last three each meet a service started afresh: the
# long-head and short-body rows so that the memory they are judged by is their own (memory an
# earlier row left with the service, or the symbols a logged stack trace loads, would count in
# it, and theirs in every later row), the descriptor row for its limit.
attacks=("none" "silent=10000" "silent=500" "slow-head=500" "slow-body=500" "read-none=50"
  "read-1k=50" "read-4k=5" "upgrade-body=8" "long-head=5000" "short-body=5000"
  "fds1024-silent=2000")
for attack in "${attacks[@]}"; do
  case "$attack" in
    long-head=* | short-body=*) stop_guestlist && start_guestlist ;;
    fds1024-*) limit_descriptors ;;
  esac
  run_row "$attack"
done

echo
echo "legitimate GET every 200 ms for $duration s under each attack ($((duration + 10)) s under read-4k):" \
  "answered %, p50 ms, max ms;"
echo "peak resident memory during the row, MiB (guestlist's 15 s after the attackers, MiB)"
printf '%-19s %-26s %-26s %-14s %s\n' attack guestlist nginx "guestlist mem" "nginx mem"
for attack in "${attacks[@]}"; do
  memory="$(mib "${peak[$attack/guestlist]}")"
  [ -z "${after[$attack]:-}" ] || memory="$memory ($(mib "${after[$attack]}"))"
  printf '%-19s %-26s %-26s %-14s %s\n' "$attack" "${result[$attack/guestlist]}" \
    "${result[$attack/nginx]}" "$memory" "$(mib "${peak[$attack/nginx]}")"
done
echo
echo "one GET of the large party ($big_answer_bytes bytes with its head) takes $get_ms ms (median of 5);"
echo "the readers' rows allow the legitimate client a maximum of $(reader_bound_ms 50) ms (50 readers)" \
  "and $(reader_bound_ms 5) ms (5 readers)"
echo "readers: still connected at the end, as they see it / readers; bytes received each (min median" \
  "max); whole answers"
for attack in "${attacks[@]}"; do
  [[ "$attack" == read-* ]] || continue
  for name in guestlist nginx; do
    line=${line_of[$attack/$name]}
    printf '%-19s %-9s %s/%s, %s %s %s, %s\n' "$attack" "$name" "$(field "$line" open_at_end)" \
      "$(field "$line" readers)" "$(field "$line" reader_bytes_min)" \
      "$(field "$line" reader_bytes_median)" "$(field "$line" reader_bytes_max)" \
      "$(field "$line" whole_answers)"
  done
done
echo "attackers sent: whole openings, MB, connected at the end"
for attack in "${attacks[@]}"; do
  [ "$attack" != none ] || continue
  for name in guestlist nginx; do
    line=${line_of[$attack/$name]}
    printf '%-19s %-9s %s, %s, %s/%s\n' "$attack" "$name" "$(field "$line" openings_sent)" \
      "$(awk "BEGIN{printf \"%.1f\", $(field "$line" bytes_sent) / 1e6}")" \
      "$(field "$line" open_at_end)" "$(field "$line" held)"
  done
done
echo "descriptor limits in fds1024 (soft:hard): guestlist $(fd_limits "$guestlist_pid")," \
  "nginx's first worker $(fd_limits "$(pgrep -P "$nginx_master" | head -1)")"
ratio=$(awk "BEGIN{printf \"%.2f\", ${rps[p10/guestlist]} / ${rps[p10/nginx]}}")
ratio_10k=$(awk "BEGIN{printf \"%.2f\", ${rps[p10k/guestlist]} / ${rps[p10k/nginx]}}")
echo "GET throughput, 10 entries: guestlist ${rps[p10/guestlist]}/s, nginx ${rps[p10/nginx]}/s, ratio $ratio (target >= 0.6)"
echo "GET throughput, 10,000 entries: guestlist ${rps[p10k/guestlist]}/s, nginx ${rps[p10k/nginx]}/s, ratio $ratio_10k"
echo "load average at the end: $(load_now)"

ok=1
miss() { echo "missed: $*" >&2; ok=0; }
for attack in "${attacks[@]}"; do
  read -r answered p50 max <<<"${result[$attack/guestlist]}"
  p50_limit=2 max_limit=50 peak_limit=160
  case "$attack" in
    silent=10000) max_limit=10 peak_limit=64 ;;
    fds1024-*) p50_limit=5 ;;
    read-*) max_limit=$(reader_bound_ms "${attack#*=}") ;;
  esac
  awk "BEGIN{exit !($answered == 100 && $p50 <= $p50_limit && $max <= $max_limit)}" ||
    miss "$attack: $answered% answered, p50 $p50 ms, max $max ms (100%, $p50_limit ms, $max_limit ms)"
  [ "${peak[$attack/guestlist]}" -le $((peak_limit * 1024)) ] ||
    miss "$attack: peak memory $(mib "${peak[$attack/guestlist]}") MiB (at most $peak_limit)"
  [ -z "${after[$attack]:-}" ] || [ "${after[$attack]}" -le $((32 * 1024)) ] ||
    miss "$attack: memory 15 s after $(mib "${after[$attack]}") MiB (at most 32)"
done
whole=$(field "${line_of[read-4k=5/guestlist]}" whole_answers)
[ "${whole:-0}" = 5 ] || miss "read-4k=5: ${whole:-0} of 5 whole answers"
awk "BEGIN{exit !($ratio >= 0.6)}" || miss "GET throughput of 10 entries: $ratio times nginx's (at least 0.6)"
[ "$ok" = 1 ]
