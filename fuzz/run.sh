#!/usr/bin/env bash
# Builds the fuzz targets with clang 14 in build/fuzz and runs each for a given time, side by
# side, starting from its committed seeds (fuzz/corpus/<target>) and the inputs earlier runs
# found (build/fuzz/corpus/<target>).
#
#     fuzz/run.sh [-s] [-j PARALLEL] SECONDS [TARGET...]
#
# -s starts from the seeds alone and keeps nothing for later runs, so that a run does not
# depend on what earlier runs found (the test command uses it).
# FUZZ_OPTIONS adds libFuzzer options to every run (for example -use_value_profile=1).
#
# PARALLEL is how many targets run at once (default: all of them); the targets are
# request_head, request_body, request_scanner, uri_decoder, chunked_decoder, websocket_frames,
# json_record and party_file (default: all). Exits non-zero when any target reports a finding:
# a crash, a sanitizer report, a leak, a broken property (the harness aborts), a run over the
# memory limit, or one input taking longer than 10 seconds. The input is then kept under
# build/fuzz/findings/<target>/; replay it with build/fuzz/fuzz/<target>_fuzzer <file>.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(request_head request_body request_scanner uri_decoder chunked_decoder websocket_frames
  json_record party_file)
parallel=0
seeds_only=0
while getopts "sj:" option; do
  case "$option" in
    s) seeds_only=1 ;;
    j) parallel=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [-s] [-j PARALLEL] SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")
[ "$parallel" -gt 0 ] || parallel=${#targets[@]}
for target in "${targets[@]}"; do
  if [ ! -d "fuzz/corpus/$target" ]; then
    echo "unknown fuzz target: $target" >&2
    exit 2
  fi
done

build=build/fuzz
corpora=$build/corpus
[ "$seeds_only" -eq 0 ] || corpora=$build/scratch-corpus
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DKORVO_FUZZ=ON -DKORVO_WERROR=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j 8 --target "${targets[@]/%/_fuzzer}"

# A quarantine of 64 MiB instead of 256 keeps each run near 150 MiB instead of 450, so that
# all targets side by side fit a small machine; the inputs are small enough for it to still
# catch a use after free.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-14 || true)}

# The options of one target. Inputs longer than the 8192-byte buffer behind every connection
# reach its refills; the JSON readers get the tokens of JSON.
options_of() {
  case "$1" in
    request_head | request_body | request_scanner | websocket_frames) echo "-max_len=16384" ;;
    json_record | party_file) echo "-max_len=4096 -dict=fuzz/json.dict" ;;
    *) echo "-max_len=4096" ;;
  esac
}

run_target() {
  local target=$1
  local corpus=$corpora/$target findings=$build/findings/$target log=$build/logs/$target.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  # The first directory receives what the run finds; the seeds are only read.
  local status=0
  # shellcheck disable=SC2046,SC2086 # both are lists of options
  "$build/fuzz/${target}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    $(options_of "$target") -print_final_stats=1 -artifact_prefix="$findings/" \
    ${FUZZ_OPTIONS:-} "$corpus" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  echo "$status" >"$build/logs/$target.status"
}

echo "=== fuzzing ${targets[*]} for ${seconds} s each, $parallel at a time"
running=0
for target in "${targets[@]}"; do
  rm -rf "$build/findings/$target" "$build/logs/$target.status"
  [ "$seeds_only" -eq 0 ] || rm -rf "${corpora:?}/$target"
  run_target "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

declare -A status
for target in "${targets[@]}"; do
  status[$target]=$(cat "$build/logs/$target.status" 2>/dev/null || echo "none")
done

failed=0
printf '%-18s %10s %8s %8s %8s  %s\n' target runs cov ft corpus result
for target in "${targets[@]}"; do
  log=$build/logs/$target.log
  line=$(grep -E '^#[0-9]+[[:space:]]+(DONE|INITED|NEW|REDUCE|pulse)' "$log" | tail -n 1 || true)
  runs=$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$line")
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$line")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$line")
  size=$(find "$corpora/$target" -type f | wc -l)
  finding=$(find "$build/findings/$target" -type f | head -n 1)
  result=ok
  if [ "${status[$target]}" != 0 ] || [ -n "$finding" ]; then
    result="FINDING (exit ${status[$target]}) ${finding:-}"
    failed=1
  fi
  printf '%-18s %10s %8s %8s %8s  %s\n' "$target" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$size" "$result"
done
if [ "$failed" -ne 0 ]; then
  for target in "${targets[@]}"; do
    if [ "${status[$target]}" != 0 ] || [ -n "$(find "$build/findings/$target" -type f)" ]; then
      echo "=== $target ($build/logs/$target.log)"
      grep -v -E '^#[0-9]+[[:space:]]' "$build/logs/$target.log" | tail -n 60
    fi
  done
fi
exit "$failed"
