#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

# make install / make uninstall: installs a build tree into PREFIX and keeps,
# inside the prefix, a manifest of every file it put there and every
# directory it created, so that uninstall removes exactly those (a directory
# only once it is empty), with or without the build tree.
#
# usage: scripts/install.sh install BUILD_DIR PREFIX
#        scripts/install.sh uninstall PREFIX
# A second install into the same prefix adds to the manifest.
set -euo pipefail

usage="usage: install.sh install BUILD_DIR PREFIX | install.sh uninstall PREFIX"
action=${1:?$usage}
case $action in
    install) [ $# -eq 3 ] || { echo "$usage" >&2; exit 1; }; build=$2 prefix=$3 ;;
    uninstall) [ $# -eq 2 ] || { echo "$usage" >&2; exit 1; }; prefix=$2 ;;
    *) echo "install.sh: unknown action '$action'; $usage" >&2; exit 1 ;;
esac
prefix=$(realpath -m -- "$prefix")
manifest=${prefix%/}/share/kivc/install-manifest.txt

# The directories from $1 up to / that do not exist, deepest first.
missing_dirs() {
    local dir=$1
    while [ "$dir" != / ] && [ -n "$dir" ] && [ ! -e "$dir" ]; do
        echo "$dir"
        dir=$(dirname "$dir")
    done
}

install_tree() {
    local stage
    stage=$(mktemp -d "${TMPDIR:-/tmp}/kivc-stage.XXXXXX")
    trap 'rm -rf "$stage"' RETURN
    # A staged install tells which paths the real one will write.
    DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null
    local files=() created=() path dir
    while IFS= read -r path; do
        files+=("${path#"$stage"}")
    done < <(find "$stage" ! -type d | sort)
    for path in "${files[@]}" "$manifest"; do
        while IFS= read -r dir; do created+=("$dir"); done < <(missing_dirs "$(dirname "$path")")
    done

    cmake --install "$build" --prefix "$prefix"

    mkdir -p "$(dirname "$manifest")"
    {
        echo "# What libkivc installed here; 'make uninstall PREFIX=$prefix' removes it."
        [ -f "$manifest" ] && grep -E '^[fd] ' "$manifest"
        for path in "${files[@]}"; do echo "f $path"; done
        for dir in "${created[@]}"; do echo "d $dir"; done
    } | sort -u >"$manifest.new"
    mv "$manifest.new" "$manifest"
    echo "install: ${#files[@]} files under $prefix; make uninstall PREFIX=$prefix removes them" \
        "(manifest: $manifest)"
}

# Whether a manifest's entry is this prefix's: a file inside it; a directory
# inside it, the prefix itself or one of its parents (which an install into
# a prefix that did not exist creates).
belongs_to_prefix() {
    local kind=$1 path=$2
    case $path in
        "$prefix"/*) return 0 ;;
    esac
    [ "$kind" = d ] || return 1
    case $prefix/ in
        "$path"/*) return 0 ;;
    esac
    return 1
}

uninstall_tree() {
    if [ ! -f "$manifest" ]; then
        echo "uninstall: no manifest $manifest: nothing of libkivc is installed in $prefix" >&2
        exit 1
    fi
    local kind path removed=0 dirs=0 removable=() created=() kept=()
    while read -r kind path; do
        case $kind in
            f) removable+=("$path") ;;
            d) created+=("$path") ;;
            *) continue ;;
        esac
        # A prefix moved or copied elsewhere keeps the manifest of the old
        # place, whose files are not this prefix's to remove.
        if ! belongs_to_prefix "$kind" "$path"; then
            echo "uninstall: $manifest lists $path, outside $prefix (was the prefix moved" \
                "or copied?); nothing removed" >&2
            exit 1
        fi
    done <"$manifest"
    for path in "${removable[@]}"; do
        if [ -e "$path" ] || [ -L "$path" ]; then
            rm -f -- "$path"
            removed=$((removed + 1))
        fi
    done
    rm -f -- "$manifest"
    # Deepest first, so that a parent is empty by the time it comes.
    while read -r path; do
        [ -d "$path" ] || continue
        if rmdir -- "$path" 2>/dev/null; then
            dirs=$((dirs + 1))
        else
            kept+=("$path")
        fi
    done < <(for path in "${created[@]}"; do echo "$path"; done |
        awk '{ print length($0) "\t" $0 }' | sort -rn | cut -f 2-)
    echo "uninstall: removed $removed files and $dirs directories from $prefix"
    for path in "${kept[@]}"; do
        echo "uninstall: kept $path: it holds files that libkivc did not install" >&2
    done
}

case $action in
    install) install_tree ;;
    uninstall) uninstall_tree ;;
esac
