#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

# Lists the project's files that lack the licence line within their first
# five lines, and fails when there is one. LICENSE itself is the licence.
set -euo pipefail
cd "$(dirname "$0")/.."
tag='SPDX-License-Identifier: Apache-2.0'

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files)
else
    mapfile -t files < <(find . -path './build*' -prune -o -path ./.git -prune -o -type f -print)
fi

missing=()
for f in "${files[@]}"; do
    [ "$f" = LICENSE ] || [ "$f" = ./LICENSE ] && continue
    [ -f "$f" ] || continue
    head -n 5 "$f" | grep -qF "$tag" || missing+=("$f")
done
if [ ${#missing[@]} -gt 0 ]; then
    printf 'licence: %s has no "'"$tag"'" line at its top\n' "${missing[@]}"
    exit 1
fi
echo "licence: all ${#files[@]} files carry the licence line"
