#!/usr/bin/env bash
# Installs every Debian package the project needs. "run" installs what building and running
# the service takes; "test" (the default) adds the test peers, the libraries the benchmarks
# build against, and clang 14 with libFuzzer and the symbolizer for the fuzz targets; "bench"
# adds what the load runs compare with (Node.js for the reference peers, unless a node is
# already on the PATH).
# It only calls apt-get when something is missing, so a second run is quick.
set -euo pipefail

build_packages=(
  g++ cmake ninja-build pkg-config make
  libre2-dev libsimdjson-dev libssl-dev uuid-dev
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
  curl python3 python3-websockets chromium nginx-light iproute2
  clang-14 libclang-rt-14-dev llvm-14
)

profile=${1:-test}
case "$profile" in
  run) wanted=("${build_packages[@]}") ;;
  test) wanted=("${build_packages[@]}" "${test_packages[@]}") ;;
  bench)
    wanted=("${build_packages[@]}" "${test_packages[@]}")
    command -v node >/dev/null || wanted+=(nodejs)
    ;;
  *) echo "usage: $0 [run|test|bench]" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
# nginx-light starts a system service on install; the benchmarks run their own instances.
if [[ " ${missing[*]} " == *" nginx-light "* ]]; then
  $sudo systemctl disable --now nginx >/dev/null 2>&1 || $sudo service nginx stop >/dev/null 2>&1 || true
fi
