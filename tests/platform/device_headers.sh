#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

# The sources stay faithful to the device's binder headers: the library, the
# daemon and a probe of the host headers' offer compile against Debian's
# android-platform-frameworks-native-headers with -Werror, and the objects
# built against those and against the host's headers need the same android::
# functions (demangled, undefined; vtables, typeinfo and thunks left out). The
# daemon's binder object inherits more virtual functions on the device, so
# there the host objects' needs only have to be among the device objects'.
#
# usage: device_headers.sh CLANGXX LLVM_NM SOURCE_DIR ANDROID_INCLUDE_DIR HEADERS_DIR WORK_DIR
set -uo pipefail

clangxx=$1 nm=$2 src=$3 sysinc=$4 headers=$5 work=$6
mkdir -p "$work"

# Fetched at configure time; fetching again fails with apt's own message when
# the archive cannot be reached.
if ! devinc=$("$src/scripts/device-headers.sh" "$headers"); then
    echo "FAIL: the device's headers are not available (see above)"
    exit 1
fi

common=(-std=c++17 -fPIC -Wall -Wextra -Werror)
host=(-I "$src/hostbinder/include" -isystem "$sysinc")
# The package's headers expect the platform tree's implicit includes.
device=(-include memory -include limits -I "$devinc" -isystem "$sysinc")

# Demangled undefined android:: symbols of the given objects, one a line.
needs() {
    "$nm" -u -C "$@" | awk '$1 == "U" && $2 ~ /^android::/ { $1 = ""; sub(/^ /, ""); print }' |
        sort -u
}

failed=0

# check NAME same|within FLAGS... -- SOURCES...
check() {
    local name=$1 mode=$2
    shift 2
    local -a flags=()
    while [ "$1" != "--" ]; do
        flags+=("$1")
        shift
    done
    shift
    local side
    for side in host device; do
        local -a objects=() side_flags=()
        if [ $side = host ]; then side_flags=("${host[@]}"); else side_flags=("${device[@]}"); fi
        local source
        for source in "$@"; do
            local object="$work/$name.$side.$(basename "$source" .cpp).o"
            if ! "$clangxx" "${common[@]}" "${flags[@]}" "${side_flags[@]}" -c "$source" -o "$object"; then
                echo "FAIL $name: $(basename "$source") does not compile against the $side headers"
                failed=1
                return
            fi
            objects+=("$object")
        done
        needs "${objects[@]}" >"$work/$name.$side.txt"
    done
    local only_host only_device
    only_host=$(comm -23 "$work/$name.host.txt" "$work/$name.device.txt")
    only_device=$(comm -13 "$work/$name.host.txt" "$work/$name.device.txt")
    if [ -n "$only_host" ] || { [ "$mode" = same ] && [ -n "$only_device" ]; }; then
        echo "FAIL $name: the host and device objects need different android:: functions"
        [ -z "$only_host" ] || printf '  host only:   %s\n' "${only_host//$'\n'/$'\n'  host only:   }"
        [ -z "$only_device" ] || printf '  device only: %s\n' "${only_device//$'\n'/$'\n'  device only: }"
        failed=1
        return
    fi
    echo "ok $name: $(wc -l <"$work/$name.host.txt") android:: functions needed on both sides"
    [ -z "$only_device" ] || printf '  device only: %s\n' "${only_device//$'\n'/$'\n'  device only: }"
}

check libkivc same -I "$src/include" -DKIVC_BUILDING_LIBRARY -fvisibility=hidden \
    -fvisibility-inlines-hidden -- "$src/src/kivAPI.cpp" "$src/src/kivClient.cpp" \
    "$src/src/kivListener.cpp" "$src/src/kivRegistry.cpp" "$src/src/kivFork.cpp" \
    "$src/src/kivBinding.cpp" \
    "$src/src/kivText.cpp" "$src/src/kivLineBuffer.cpp" "$src/src/kivDumpText.cpp"
# kivd/ServiceDirectory.cpp and HostServing.cpp ask the host layer about its
# service directory and its server, which a device does not have.
check kivd within -I "$src/kivd" -I "$src/common" -I "$src/include" -Wno-unused-parameter -- \
    $(ls "$src"/kivd/*.cpp | grep -v -e '/ServiceDirectory\.cpp$' -e '/HostServing\.cpp$')
check host-headers same -- "$src/tests/platform/HeaderProbe.cpp"
exit $failed
