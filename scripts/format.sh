#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

# Formats the project's C and C++ sources with the pinned clang-format, or
# with --check lists the files that differ and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
format=clang-format-14
command -v "$format" >/dev/null || { echo "format: $format is missing (scripts/setup.sh installs it)"; exit 1; }

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
else
    mapfile -t files < <(find . -path './build*' -prune -o -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print)
fi

if [ "${1:-}" != --check ]; then
    "$format" -i "${files[@]}"
    exit 0
fi
differ=()
for f in "${files[@]}"; do
    "$format" --dry-run --Werror "$f" >/dev/null 2>&1 || differ+=("$f")
done
if [ ${#differ[@]} -gt 0 ]; then
    printf 'format: %s differs from .clang-format (make format fixes it)\n' "${differ[@]}"
    exit 1
fi
echo "format: ${#files[@]} sources match .clang-format"
