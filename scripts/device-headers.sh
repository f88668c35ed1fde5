#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

# Fetches Debian's android-platform-frameworks-native-headers (the device's
# binder headers) and unpacks it under DEST, for the device-header check only:
# never install it, its <binder/...> would shadow the host layer's headers.
# Prints the include directory; does nothing when DEST already holds it.
#
# usage: device-headers.sh DEST
set -euo pipefail

package=android-platform-frameworks-native-headers
dest=$1
include=$dest/root/usr/include/android

if [ -f "$dest/fetched" ] && [ -f "$include/binder/IBinder.h" ]; then
    echo "$include"
    exit 0
fi

rm -rf "$dest/deb" "$dest/root"
mkdir -p "$dest/deb"
# apt-get download needs no root; scripts/setup.sh has made the package known.
if ! (cd "$dest/deb" && apt-get download -q "$package") >"$dest/apt.log" 2>&1; then
    echo "device-headers: apt-get download $package failed:" >&2
    cat "$dest/apt.log" >&2
    exit 1
fi
dpkg-deb -x "$dest"/deb/*.deb "$dest/root"
if [ ! -f "$include/binder/IBinder.h" ]; then
    echo "device-headers: $package holds no binder/IBinder.h under $include" >&2
    exit 1
fi
touch "$dest/fetched"
echo "$include"
