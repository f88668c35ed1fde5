#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, builds a C consumer with
# pkg-config and a C++ one with find_package(kivc), and runs both, and the
# installed kiv, against the installed kivd and without it.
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

step "install into $prefix" "$cmake" --install "$binary_dir" --prefix "$prefix"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
libdir=$(pkg-config --variable=libdir libkivc) || fail "pkg-config finds no libkivc"
# shellcheck disable=SC2046 # the flags are meant to split
step "C consumer with pkg-config" "$cc" -std=c99 -pedantic -Wall -Wextra -Werror \
    "$source_dir/c_consumer.c" -o "$work/c_consumer" \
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
expect_lines "CMake consumer, no kivd" "$("$cmake_consumer")" "kiv_admin 11 -" "proxy none"

printf 'thermal.limit=42\n' >"$work/props"
mkfifo "$work/ready"
"$prefix/bin/kivd" --props "$work/props" --ready-fd 3 3>"$work/ready" >"$work/kivd.log" 2>&1 &
kivd_pid=$!
ready=""
read -r -t "$deadline" -n 1 ready <"$work/ready" || true
[ "$ready" = R ] || { cat "$work/kivd.log" >&2; fail "installed kivd exited or was not ready within ${deadline} s"; }

expect_lines "C consumer" "$("$work/c_consumer" thermal limit)" "kiv_get 0 42" "kiv_exec 0 42"
expect_lines "C consumer, unknown property" "$("$work/c_consumer" thermal none)" \
    "kiv_get -1 -" "kiv_exec -1 -"
expect_lines "CMake consumer" "$("$cmake_consumer")" "kiv_admin 0 pong" "proxy pong"
expect_lines "installed kiv" "$("$prefix/bin/kiv" get thermal limit)" "42"

echo "install: consumers built with pkg-config and find_package(kivc) work against the installed kivd"
