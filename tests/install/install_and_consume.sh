#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

# Installs the build tree into a temporary prefix as `make install` does,
# builds a C and a C++ consumer with pkg-config and a C++ one with
# find_package(kivc), and runs them, and the installed kiv, against the
# installed kivd and without it; checks the man pages; then uninstalls and
# finds the prefix as it was.
#
# usage: install_and_consume.sh BINARY_DIR SOURCE_DIR C_COMPILER CXX_COMPILER CMAKE
set -euo pipefail

binary_dir=$1
source_dir=$2
cc=$3
cxx=$4
cmake=$5
deadline=30

work=$(mktemp -d "${TMPDIR:-/tmp}/kivc-install.XXXXXX")
prefix=$work/prefix
kivd_pid=""

cleanup() {
    if [ -n "$kivd_pid" ]; then
        kill -TERM "$kivd_pid" 2>/dev/null || true
        wait "$kivd_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Runs a command and shows its output and log when it fails.
step() {
    local what=$1 log
    shift
    log=$work/$(echo "$what" | tr -c 'a-zA-Z0-9\n' '_').log
    "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$what"; }
}

# The library prints parcel dumps on stdout too, so only whole lines count.
expect_lines() {
    local what=$1 output=$2 line
    shift 2
    for line in "$@"; do
        grep -qxF -- "$line" <<<"$output" || fail "$what: no line '$line' in:"$'\n'"$output"
    done
}

install=$source_dir/../../scripts/install.sh
manifest=$work/manifest.txt

# What the prefix holds before: files of others, and directories that the
# install must keep.
mkdir -p "$prefix/lib/other" "$prefix/share/doc"
touch "$prefix/lib/other/libother.so" "$prefix/share/doc/README.other"
snapshot() { (cd "$1" && find . -printf '%p %y %m\n' | sort); }
before=$(snapshot "$prefix")

step "install into $prefix" "$install" install "$binary_dir" "$prefix" "$manifest"

for page in kiv kivd; do
    man=$prefix/share/man/man1/$page.1
    [ -f "$man" ] || fail "no man page $man"
    for part in '.SH "EXIT STATUS"' '.SH ENVIRONMENT' '.SH FILES' '\-\-version' 'libkivc'; do
        grep -qF -- "$part" "$man" || fail "$man has no '$part'"
    done
    ! grep -q '@SERVICE_DIRECTORY@' "$man" || fail "$man names the build's service directory"
done
grep -qF -- '\-\-verbose' "$prefix/share/man/man1/kiv.1" || fail "kiv.1 lacks kiv's options"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
libdir=$(pkg-config --variable=libdir libkivc) || fail "pkg-config finds no libkivc"
# shellcheck disable=SC2046 # the flags are meant to split
step "C consumer with pkg-config" "$cc" -std=c99 -pedantic -Wall -Wextra -Werror \
    "$source_dir/c_consumer.c" -o "$work/c_consumer" \
    $(pkg-config --cflags --libs libkivc) -Wl,-rpath,"$libdir"

# The README's example, as a reader would build it.
awk '/^```c$/ { inside = 1; next } /^```$/ && inside { exit } inside' \
    "$source_dir/../../README.md" >"$work/readme_example.c"
grep -q thermal_client_register_callback "$work/readme_example.c" || fail "no C example in README.md"
# shellcheck disable=SC2046
step "README example with pkg-config" "$cc" -Wall -Wextra -Werror \
    "$work/readme_example.c" -o "$work/readme_example" \
    $(pkg-config --cflags --libs libkivc) -Wl,-rpath,"$libdir"

# shellcheck disable=SC2046
step "C++ consumer with pkg-config" "$cxx" -std=c++17 -Wall -Wextra -Werror -Wno-unused-parameter \
    "$source_dir/cmake-consumer/main.cpp" -o "$work/cxx_consumer" \
    $(pkg-config --cflags --libs libkivc) -Wl,-rpath,"$libdir"

step "CMake consumer: configure" "$cmake" -S "$source_dir/cmake-consumer" -B "$work/cmake-build" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx"
step "CMake consumer: build" "$cmake" --build "$work/cmake-build"
cmake_consumer=$work/cmake-build/cmake_consumer

export HOST_BINDER_DIR=$work/binder
mkdir -m 700 "$HOST_BINDER_DIR"

# No daemon yet: every call finds it unreachable.
expect_lines "C consumer, no kivd" "$("$work/c_consumer" thermal limit)" \
    "kiv_get 11 -" "kiv_exec 11 -"
for consumer in "$cmake_consumer" "$work/cxx_consumer"; do
    expect_lines "$(basename "$consumer"), no kivd" "$("$consumer")" "kiv_admin 11 -" "proxy none"
done

printf 'thermal.limit=42\nfan.speed=10\n' >"$work/props"
mkfifo "$work/ready"
"$prefix/bin/kivd" --props "$work/props" --ready-fd 3 3>"$work/ready" >"$work/kivd.log" 2>&1 &
kivd_pid=$!
ready=""
read -r -t "$deadline" -n 1 ready <"$work/ready" || true
[ "$ready" = R ] || { cat "$work/kivd.log" >&2; fail "installed kivd exited or was not ready within ${deadline} s"; }

expect_lines "C consumer" "$("$work/c_consumer" thermal limit)" "kiv_get 0 42" "kiv_exec 0 42"
expect_lines "C consumer, unknown property" "$("$work/c_consumer" thermal none)" \
    "kiv_get -1 -" "kiv_exec -1 -"
for consumer in "$cmake_consumer" "$work/cxx_consumer"; do
    expect_lines "$(basename "$consumer")" "$("$consumer")" "kiv_admin 0 pong" "proxy pong"
done
expect_lines "README example" "$("$work/readme_example")" \
    "fan.speed=10" "within 500 ms: 10" "event fan.speed = 43"
answer=$("$prefix/bin/kiv" get thermal limit)
[ "$answer" = 42 ] || fail "installed kiv answered '$answer', not just 42"

kill -TERM "$kivd_pid"
wait "$kivd_pid" || fail "installed kivd did not stop cleanly"
kivd_pid=""

step "uninstall from $prefix" "$install" uninstall "$binary_dir" "$prefix" "$manifest"
after=$(snapshot "$prefix")
[ "$after" = "$before" ] || fail "uninstall left the prefix changed:"$'\n'"$(diff <(echo "$before") <(echo "$after"))"
[ ! -e "$manifest" ] || fail "uninstall kept its manifest"

# A prefix that did not exist goes, with the parents the install made.
fresh=$work/fresh/prefix
step "install into $fresh" "$install" install "$binary_dir" "$fresh" "$manifest"
step "uninstall from $fresh" "$install" uninstall "$binary_dir" "$fresh" "$manifest"
[ ! -e "$work/fresh" ] || fail "uninstall left $(cd "$work" && find fresh | head -n 5)"

echo "install: consumers built with pkg-config (C, C++) and find_package(kivc) work against" \
    "the installed kivd; uninstall leaves the prefix as it was"
