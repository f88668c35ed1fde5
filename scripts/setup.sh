#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

# Installs the Debian packages the build, tests and benchmarks need; does nothing when all are present.
set -euo pipefail

packages=(
  build-essential cmake make pkg-config
  clang lld llvm libclang-rt-14-dev
  android-libutils-dev android-liblog-dev
  libunistring-dev  # UTF-8 checks in kivd and kiv
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nlohmann-json3-dev  # the call log: kivd writes it, the test kit reads it
  valgrind python3 help2man lowdown groff-base clang-format-14
  util-linux  # setpriv: tests run a server as another user
  libsystemd-dev dbus-daemon  # the benchmarks' sd-bus peers (built by make bench only)
  gdb  # the stack of a forked child that hangs, in the fork-while-logging test
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The device-header check downloads this one without installing it
# (scripts/device-headers.sh): apt only has to know it.
known=true
apt-cache show android-platform-frameworks-native-headers >/dev/null 2>&1 || known=false

[ ${#missing[@]} -eq 0 ] && $known && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# Another apt run (a second checkout's set-up, an unattended upgrade) may hold
# the package lock for a while: wait for it instead of failing.
lock=(-o DPkg::Lock::Timeout=600)
echo "setup: updating the package lists"
$sudo apt-get "${lock[@]}" update -qq
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $sudo apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
