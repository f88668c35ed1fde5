#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

# Installs the build tree into a temporary prefix as `make install` does,
# builds a C and a C++ consumer with pkg-config and a C++ one with
# find_package(kivc), each testing the headers' KIVC_VERSION with #if against
# the package's version, and runs them, and the installed kiv, against the
# installed kivd and without it; checks the man pages and the example
# scenarios; builds the test kit's example both ways and runs it, passing and
# failing; then uninstalls with `make uninstall`, which needs nothing but
# the prefix, and finds the prefix as it was.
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

source_root=$(cd "$source_dir/../.." && pwd)
install=$source_root/scripts/install.sh

# What the prefix holds before: files of others, and directories that the
# install must keep.
mkdir -p "$prefix/lib/other" "$prefix/share/doc"
touch "$prefix/lib/other/libother.so" "$prefix/share/doc/README.other"
snapshot() { (cd "$1" && find . -printf '%p %y %m\n' | sort); }
before=$(snapshot "$prefix")

step "install into $prefix" "$install" install "$binary_dir" "$prefix"
[ -f "$prefix/share/kivc/install-manifest.txt" ] || fail "no install manifest inside $prefix"

for page in kiv kivd; do
    man=$prefix/share/man/man1/$page.1
    [ -f "$man" ] || fail "no man page $man"
    for part in '.SH "EXIT STATUS"' '.SH ENVIRONMENT' '.SH FILES' '\-\-version' 'libkivc' \
        '.BR kivd-scenario (5)'; do
        grep -qF -- "$part" "$man" || fail "$man has no '$part'"
    done
    ! grep -q '@SERVICE_DIRECTORY@' "$man" || fail "$man names the build's service directory"
done
grep -qF -- '\-\-verbose' "$prefix/share/man/man1/kiv.1" || fail "kiv.1 lacks kiv's options"

# kivd-scenario(5): troff without a warning, and every section its frame
# names with all of it that a reader copies: each heading and each line of
# each example, as in kivd/README.md.
scenario_page=$prefix/share/man/man5/kivd-scenario.5
[ -f "$scenario_page" ] || fail "no man page $scenario_page"
warnings=$(groff -t -man -Tutf8 -ww -z "$scenario_page" 2>&1) ||
    fail "groff cannot render $scenario_page"
[ -z "$warnings" ] || fail "groff warns about $scenario_page:"$'\n'"$warnings"
groff -t -man -Tutf8 -P-cbou "$scenario_page" >"$work/kivd-scenario.txt" 2>&1
python3 - "$source_root/kivd/kivd-scenario.5.md" "$source_root/kivd/README.md" \
    "$work/kivd-scenario.txt" <<'CHECK' || fail "$scenario_page lacks what kivd/README.md says"
import re, sys
frame, readme, page = (open(p, encoding="utf-8").read() for p in sys.argv[1:])
rendered = [" ".join(line.split()) for line in page.splitlines()]
wanted = re.findall(r"^@section (.+)$", frame, re.M)
missing = []
inside = fence = indented = False
previous = ""
for line in readme.splitlines():
    heading = None if fence else re.match(r"^(##+) (.+)$", line)
    if heading and len(heading.group(1)) == 2:
        inside = heading.group(2) in wanted
    # An indented example begins after a blank line; a nested list item is none.
    if line.strip() and not line.startswith("    "):
        indented = False
    elif not previous.strip() and re.match(r"^ {4,}(?![-*+] |\d+[.)] )\S", line):
        indented = True
    previous = line
    if not inside:
        continue
    if heading:
        title = heading.group(2).upper() if len(heading.group(1)) == 2 else heading.group(2)
        if title not in rendered:
            missing.append(f"heading {title}")
    elif re.match(r"^\s*(```|~~~)", line):
        fence = not fence
    elif (fence or indented) and line.strip():
        example = " ".join(line.replace("\\|", "|").split())
        if example not in rendered:
            missing.append(f"example line '{example}'")
for what in missing:
    print(f"FAIL: {what}", file=sys.stderr)
sys.exit(1 if missing else 0)
CHECK
grep -qF -e 'KIVCESCAPEDPIPE' -e '\|' "$work/kivd-scenario.txt" &&
    fail "$scenario_page shows the escape of a '|' in a table"
# A section the README no longer has stops the page's build.
printf '@section No such section\n' >"$work/frame.md"
python3 "$source_root/scripts/readme_man.py" "$work/frame.md" "$source_root/kivd/README.md" \
    "$work/nothing.5" "libkivc" 2>"$work/frame.log" && fail "a page was made without its section"
grep -qF "no section '## No such section'" "$work/frame.log" ||
    fail "a missing section is reported as:"$'\n'"$(cat "$work/frame.log")"
for scenario in "$source_root"/kivd/scenarios/*.scenario; do
    cmp -s "$scenario" "$prefix/share/kivc/scenarios/$(basename "$scenario")" ||
        fail "$(basename "$scenario") is not installed in $prefix/share/kivc/scenarios"
done

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
libdir=$(pkg-config --variable=libdir libkivc) || fail "pkg-config finds no libkivc"
version=$(pkg-config --modversion libkivc)
IFS=. read -r major minor patch <<<"$version"
version_number=$((major * 10000 + minor * 100 + patch))
[ -f "$libdir/libkivc.so.$version" ] || fail "no $libdir/libkivc.so.$version"
readelf -d "$libdir/libkivc.so" | grep -qF "Library soname: [libkivc.so.$major]" ||
    fail "libkivc.so's soname is not libkivc.so.$major"
# shellcheck disable=SC2046 # the flags are meant to split
step "C consumer with pkg-config" "$cc" -std=c99 -pedantic -Wall -Wextra -Werror \
    -DKIVC_EXPECTED_VERSION="$version_number" "$source_dir/c_consumer.c" -o "$work/c_consumer" \
    $(pkg-config --cflags --libs libkivc) -Wl,-rpath,"$libdir"

# The README's example, as a reader would build it.
awk '/^```c$/ { inside = 1; next } /^```$/ && inside { exit } inside' \
    "$source_root/README.md" >"$work/readme_example.c"
grep -q thermal_client_register_callback "$work/readme_example.c" || fail "no C example in README.md"
grep -q '^#if KIVC_VERSION' "$work/readme_example.c" || fail "README's C example tests no KIVC_VERSION"
# shellcheck disable=SC2046
step "README example with pkg-config" "$cc" -Wall -Wextra -Werror \
    "$work/readme_example.c" -o "$work/readme_example" \
    $(pkg-config --cflags --libs libkivc) -Wl,-rpath,"$libdir"

# shellcheck disable=SC2046
step "C++ consumer with pkg-config" "$cxx" -std=c++17 -Wall -Wextra -Werror -Wno-unused-parameter \
    -DKIVC_EXPECTED_VERSION="$version_number" "$source_dir/cmake-consumer/main.cpp" \
    -o "$work/cxx_consumer" \
    $(pkg-config --cflags --libs libkivc) -Wl,-rpath,"$libdir"

# KivClient's constructor is not exported: a program that makes a proxy
# itself is stopped by the compiler, not by an undefined reference.
printf '%s\n' '#include <kivc/IKivService.h>' \
    'int main() { android::sp<IKivService> p = new KivClient(nullptr); }' >"$work/own_proxy.cpp"
# shellcheck disable=SC2046
"$cxx" -std=c++17 -fsyntax-only "$work/own_proxy.cpp" $(pkg-config --cflags libkivc) \
    >"$work/own_proxy.log" 2>&1 && fail "a program can construct KivClient, which is not exported"
grep -q private "$work/own_proxy.log" ||
    fail "constructing KivClient fails otherwise than as private:"$'\n'"$(cat "$work/own_proxy.log")"

step "CMake consumer: configure" "$cmake" -S "$source_dir/cmake-consumer" -B "$work/cmake-build" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
    -DKIVC_WANTED="$version" -DKIVC_WANTED_NUMBER="$version_number"
step "CMake consumer: build" "$cmake" --build "$work/cmake-build"
cmake_consumer=$work/cmake-build/cmake_consumer

export HOST_BINDER_DIR=$work/binder
mkdir -m 700 "$HOST_BINDER_DIR"

# No daemon yet: every call finds it unreachable.
expect_lines "C consumer, no kivd" "$("$work/c_consumer" thermal limit)" \
    "version $version_number $version" "kiv_get 11 -" "kiv_exec 11 -"
for consumer in "$cmake_consumer" "$work/cxx_consumer"; do
    expect_lines "$(basename "$consumer"), no kivd" "$("$consumer")" \
        "version $version_number $version" "kiv_admin 11 -" "proxy none"
done
for program in kiv kivd; do
    answer=$("$prefix/bin/$program" --version)
    [ "$answer" = "$program (libkivc) $version" ] ||
        fail "$program --version says '$answer', not the package's $version"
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

# The test kit: its header keeps its JSON reader to itself, and the example
# client's test builds with find_package(kivc) (as it is, and with the
# client's bug) and with pkg-config, and runs.
grep -q nlohmann "$prefix/include/kivc/testkit.h" && fail "testkit.h exposes nlohmann's JSON"
example=$source_root/examples/throttle
# The README shows the example's test as it stands, from its first #include.
awk '/^## Testing your client$/ { section = 1 } section && /^```cpp$/ { inside = 1; next }
    inside && /^```$/ { exit } inside' "$source_root/README.md" >"$work/readme_kit_example.cpp"
sed -n '/^#include/,$p' "$example/throttle_test.cpp" | cmp -s - "$work/readme_kit_example.cpp" ||
    fail "README.md's test kit example is not examples/throttle/throttle_test.cpp"
for bug in OFF ON; do
    step "example with THROTTLE_FORGETS_THE_SET=$bug: configure" "$cmake" -S "$example" \
        -B "$work/example-$bug" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
        -DCMAKE_CXX_COMPILER="$cxx" -DTHROTTLE_FORGETS_THE_SET="$bug"
    step "example with THROTTLE_FORGETS_THE_SET=$bug: build" "$cmake" --build "$work/example-$bug"
done
# shellcheck disable=SC2046
step "example with pkg-config: the client" "$cc" -Wall -Wextra -Werror -c "$example/throttle.c" \
    -o "$work/throttle.o" $(pkg-config --cflags libkivc)
# shellcheck disable=SC2046
step "example with pkg-config: its test" "$cxx" -std=c++17 -Wall -Wextra -Werror \
    "$example/throttle_test.cpp" "$work/throttle.o" -o "$work/example-pkg-config" \
    $(pkg-config --cflags --libs libkivc-testkit gtest_main) -Wl,-rpath,"$libdir"
# Each starts the kivd installed beside the kit: the client as it is passes,
# the one that forgets its set fails and the verdict says what it missed.
for test in "$work/example-OFF/throttle_test" "$work/example-pkg-config"; do
    run=$("$test" 2>&1) || fail "$test fails for a client that sets throttle.level:"$'\n'"$run"
done
run=$("$work/example-ON/throttle_test" 2>&1) &&
    fail "the example's test passes a client that never sets throttle.level:"$'\n'"$run"
grep -qE '^kivd: expect .*:2 missed: set throttle.level=2 within 500ms$' <<<"$run" ||
    fail "the failing example's verdict does not say what the client missed:"$'\n'"$run"

# As after `make clean`: the uninstall reads the manifest in the prefix and
# nothing of the build tree.
uninstall() { env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -C "$source_root" uninstall PREFIX="$1"; }
step "make uninstall PREFIX=$prefix" uninstall "$prefix"
after=$(snapshot "$prefix")
[ "$after" = "$before" ] || fail "uninstall left the prefix changed:"$'\n'"$(diff <(echo "$before") <(echo "$after"))"

# A prefix that did not exist goes, with the parents the install made.
fresh=$work/fresh/prefix
step "install into $fresh" "$install" install "$binary_dir" "$fresh"
step "uninstall from $fresh" uninstall "$fresh"
[ ! -e "$work/fresh" ] || fail "uninstall left $(cd "$work" && find fresh | head -n 5)"

# A file of someone else's in a directory the install made stays, and so do
# that directory and its parents; nothing else does.
step "install into $fresh" "$install" install "$binary_dir" "$fresh"
touch "$fresh/share/kivc/scenarios/mine.scenario"
step "uninstall from $fresh" uninstall "$fresh"
left=$(cd "$work" && { find fresh 2>/dev/null || true; } | sort)
[ "$left" = "$(printf '%s\n' fresh fresh/prefix fresh/prefix/share fresh/prefix/share/kivc \
    fresh/prefix/share/kivc/scenarios fresh/prefix/share/kivc/scenarios/mine.scenario)" ] ||
    fail "uninstall from $fresh should have left mine.scenario and its directories, left:" \
        $'\n'"$left"
rm -r "$work/fresh"

# A copy of an installed prefix carries the original's manifest: its
# uninstall removes nothing, of the copy or of the original.
copied=$work/copied
step "install into $fresh" "$install" install "$binary_dir" "$fresh"
cp -a "$fresh" "$copied"
original=$(snapshot "$fresh")
copy=$(snapshot "$copied")
uninstall "$copied" >"$work/copied.log" 2>&1 && fail "the copy's uninstall removed the original's files"
grep -qF "outside $copied" "$work/copied.log" || fail "the copy's uninstall says:"$'\n'"$(cat "$work/copied.log")"
if [ "$(snapshot "$fresh")" != "$original" ] || [ "$(snapshot "$copied")" != "$copy" ]; then
    fail "the refused uninstall of a copy changed a prefix"
fi
step "uninstall from $fresh" uninstall "$fresh"

echo "install: consumers built with pkg-config (C, C++) and find_package(kivc) work against" \
    "the installed kivd; uninstall leaves the prefix as it was"
