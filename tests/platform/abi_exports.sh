#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

# The export list gives the same interface on every Android ABI: the probe,
# built freestanding for each target and linked by ld.lld with the list (a
# quoted name that matches nothing fails the link), must export what the host
# build of libkivc.so exports (itself held to the interface by the exports
# test), with int64_t spelled as the target spells it.
#
# usage: abi_exports.sh CLANGXX LD_LLD LLVM_NM EXPORT_MAP PROBE INCLUDE_DIR LIBRARY WORK_DIR
set -uo pipefail

clangxx=$1 lld=$2 nm=$3 map=$4 probe=$5 include=$6 library=$7 work=$8
targets=(armv7a-linux-androideabi29 aarch64-linux-android29 i686-linux-android29
         x86_64-linux-android29)

mkdir -p "$work"
# Demangled names of the defined dynamic symbols, one a line; the absolute
# symbols are a version script's own nodes.
exported() {
    "$nm" -D --defined-only -C "$1" | awk '$2 != "A" { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
        sort -u
}

"$nm" --version >/dev/null || exit 1
exported "$library" >"$work/host.txt" || exit 1
if ! grep -q 'KIVClientThread::exec' "$work/host.txt"; then
    echo "FAIL: $library exports no KIVClientThread::exec"
    exit 1
fi

failed=0
for target in "${targets[@]}"; do
    object="$work/$target.o" shared="$work/$target.so"
    if ! "$clangxx" --target="$target" -ffreestanding -nostdlib -fno-rtti -fno-exceptions -fPIC \
        -Wall -Wextra -Werror -I "$include" -c "$probe" -o "$object"; then
        echo "FAIL $target: the probe does not compile"
        failed=1
        continue
    fi
    if ! "$lld" -shared --no-undefined-version --version-script "$map" -o "$shared" "$object"; then
        echo "FAIL $target: ld.lld refuses the export list"
        failed=1
        continue
    fi
    # int64_t is long on LP64 and long long on the 32-bit targets.
    case $target in
        armv7a-* | i686-*) sed -E 's/\<long\>/long long/g' "$work/host.txt" ;;
        *) cat "$work/host.txt" ;;
    esac >"$work/$target.expected"
    exported "$shared" >"$work/$target.txt"
    if diff -u "$work/$target.expected" "$work/$target.txt" >"$work/$target.diff"; then
        echo "ok $target: $(wc -l <"$work/$target.txt") symbols"
    else
        echo "FAIL $target: exported set differs from the host library's (- missing, + extra)"
        cat "$work/$target.diff"
        failed=1
    fi
done
exit $failed
