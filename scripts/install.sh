#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

# make install / make uninstall: installs a build tree into PREFIX and keeps
# a manifest of every file it put there and every directory it created, so
# that uninstall removes exactly those (a directory only once it is empty).
#
# usage: scripts/install.sh install|uninstall BUILD_DIR PREFIX [MANIFEST]
# MANIFEST defaults to BUILD_DIR/install-manifests/PREFIX.txt; a second
# install into the same prefix adds to it.
set -euo pipefail

action=${1:?usage: install.sh install|uninstall BUILD_DIR PREFIX [MANIFEST]}
build=${2:?missing BUILD_DIR}
prefix=${3:?missing PREFIX}
prefix=$(realpath -m -- "$prefix")
name=${prefix#/}
manifest=${4:-$build/install-manifests/${name:-root}.txt}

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
    for path in "${files[@]}"; do
        while IFS= read -r dir; do created+=("$dir"); done < <(missing_dirs "$(dirname "$path")")
    done

    cmake --install "$build" --prefix "$prefix"

    mkdir -p "$(dirname "$manifest")"
    {
        [ -f "$manifest" ] && grep -E '^[fd] ' "$manifest"
        for path in "${files[@]}"; do echo "f $path"; done
        for dir in "${created[@]}"; do echo "d $dir"; done
    } | sort -u >"$manifest.new"
    mv "$manifest.new" "$manifest"
    echo "install: ${#files[@]} files under $prefix; make uninstall PREFIX=$prefix removes them" \
        "(manifest: $manifest)"
}

uninstall_tree() {
    if [ ! -f "$manifest" ]; then
        echo "uninstall: no manifest $manifest: nothing was installed into $prefix from $build" >&2
        exit 1
    fi
    local kind path files=0 dirs=0 kept=()
    while read -r kind path; do
        [ "$kind" = f ] || continue
        if [ -e "$path" ] || [ -L "$path" ]; then
            rm -f -- "$path"
            files=$((files + 1))
        fi
    done <"$manifest"
    # Deepest first, so that a parent is empty by the time it comes.
    while read -r path; do
        [ -d "$path" ] || continue
        if rmdir -- "$path" 2>/dev/null; then
            dirs=$((dirs + 1))
        else
            kept+=("$path")
        fi
    done < <(sed -n 's/^d //p' "$manifest" | awk '{ print length($0) "\t" $0 }' | sort -rn | cut -f 2-)
    rm -f -- "$manifest"
    echo "uninstall: removed $files files and $dirs directories from $prefix"
    for path in "${kept[@]}"; do
        echo "uninstall: kept $path: it holds files that were not installed from $build" >&2
    done
}

case $action in
    install) install_tree ;;
    uninstall) uninstall_tree ;;
    *) echo "install.sh: unknown action '$action'" >&2; exit 1 ;;
esac
