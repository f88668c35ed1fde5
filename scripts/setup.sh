#!/usr/bin/env bash
# Installs the Debian packages the build, tests and benchmarks need; does nothing when all are present.
set -euo pipefail

packages=(
  build-essential cmake make pkg-config
  clang lld libclang-rt-14-dev
  android-libutils-dev android-liblog-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  valgrind python3
  util-linux  # setpriv: tests run a server as another user
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
