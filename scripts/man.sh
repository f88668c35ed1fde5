#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

# Writes the man page of PROGRAM from its own --help and --version (help2man)
# and the hand-written sections of INCLUDE.
# usage: scripts/man.sh PROGRAM INCLUDE NAME_LINE OUTPUT
set -euo pipefail
program=$1 include=$2 name=$3 output=$4

# --help names the directory this process would use: a build machine's is
# no one else's, so that line stays out of the page.
placeholder=@SERVICE_DIRECTORY@
HOST_BINDER_DIR=$placeholder help2man --no-info --section=1 --name="$name" \
    --include="$include" --output="$output.tmp" "$program"
grep -v -- "$placeholder" "$output.tmp" >"$output"
rm -f "$output.tmp"
