#!/usr/bin/env bash
# Builds the project and runs the whole test suite three times: a plain build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, and the concurrency tests under
# ThreadSanitizer; then runs every fuzz target for 20 seconds, side by side. Exits non-zero
# when any build or test fails or a fuzz target reports a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

jobs=$(nproc)
run_suite() {
  local dir=$1 sanitize=$2 selection=$3
  echo "=== build $dir (sanitizers: ${sanitize:-none})"
  cmake -S . -B "$dir" -G Ninja -DKORVO_WERROR=ON -DKORVO_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== test $dir"
  # shellcheck disable=SC2086
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" $selection
}

run_suite build/release "" ""
run_suite build/asan "address,undefined" ""
run_suite build/tsan "thread" "-L concurrency"
echo "=== fuzz (clang, libFuzzer)"
fuzz/run.sh -s 20
