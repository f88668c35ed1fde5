#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

# A short tour of kiv, the command-line client, against a private kivd.
# Usage: scripts/demo.sh BUILD_DIR [JOBS]   (run by `make demo` with BUILD_DIR=build)
#
# Builds only what the tour needs (the library, kivd and kiv) into the
# configured BUILD_DIR, with its output in a log that is shown when the build
# fails. kiv prints only its answers on standard output, so the tour shows
# them as they are.
set -euo pipefail

build=${1:?usage: scripts/demo.sh BUILD_DIR [JOBS]}
jobs=${2:-$(nproc)}
kiv_bin="$build/bin/kiv"
kivd_bin="$build/bin/kivd"
build_log="$build/demo-build.log"

echo "demo: building the library, kivd and kiv (log: $build_log)"
if ! cmake --build "$build" -j "$jobs" --target kivc kivd kiv >"$build_log" 2>&1; then
  cat "$build_log" >&2
  echo "demo: the build failed (log above: $build_log)" >&2
  exit 1
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/kiv-demo.XXXXXX")
export HOST_BINDER_DIR="$dir/services"
log="$dir/log"  # standard error of every program, shown when a step fails
kivd_pid="" batch_pid="" listen_pid=""

cleanup() {
  local pid
  for pid in "$batch_pid" "$listen_pid" "$kivd_pid"; do
    if [[ -n $pid ]]; then kill -TERM "$pid" 2>/dev/null || true; fi
  done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "demo: $*" >&2
  echo "--- log:" >&2
  tail -n 20 "$log" >&2 || true
  exit 1
}

# wait_for SECONDS WHAT COMMAND...: polls COMMAND until it succeeds.
wait_for() {
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  until "$@"; do
    ((SECONDS < deadline)) || fail "$what did not happen within the deadline"
    sleep 0.05
  done
}

running() { kill -0 "$1" 2>/dev/null; }
stopped() { ! running "$1"; }

step() { printf '\n== %s\n' "$*"; }

# kiv ARGS...: shows the command, runs it, shows its answer and any exit
# status other than 0.
kiv() {
  echo "\$ kiv $*"
  local status=0
  "$kiv_bin" "$@" 2>>"$log" || status=$?
  ((status == 0)) || echo "  (exit status $status)"
}

# what TEXT...: what the answer above means.
what() { printf '  -> %s\n' "$*"; }

start_kivd() {
  echo "\$ kivd --props props &"
  "$kivd_bin" --props "$dir/props" >"$dir/kivd.out" 2>>"$log" &
  kivd_pid=$!
  wait_for 10 "kivd's start" grep -qx 'kivd: ready' "$dir/kivd.out"
  echo "kivd: ready (pid $kivd_pid)"
}

printf 'fan.speed=10\nfan.mode=auto\n' >"$dir/props"
: >"$log"

step "Start kivd; it and kiv find each other through HOST_BINDER_DIR, here a fresh directory"
start_kivd
what "kivd serves a socket named kivd in $HOST_BINDER_DIR; its properties come from the file"

step "Ask kivd whether it is there"
kiv admin ping
what "\"pong\": kivd answered; standard output carries only the answer, so \$(kiv ...) is it"

step "Write a property"
kiv set fan speed 42
what "\"ok\": the request went out; set is one-way, kivd does not answer it"

step "Read it back"
# One-way: kivd may still take a later call first, so wait until it shows.
shows_42() { [[ $("$kiv_bin" get fan speed 2>>"$log") == 42 ]]; }
wait_for 10 "the write" shows_42
kiv get fan speed
what "the value kivd now holds for fan.speed"

step "Ask for a property kivd does not have"
kiv get fan colour
what "kivd answered with an exception (-3: an unknown property), so there is no value: exit status 2"

# --- One batch session: a single kiv process reads commands from a
# coprocess pipe, so it keeps its binding while kivd dies and comes back.
step "Start one batch session: kiv - reads commands from its standard input"
echo "\$ kiv -"
coproc BATCH { exec "$kiv_bin" - 2>>"$log"; }
batch_pid=${BATCH_PID:?}

# batch LINE: sends LINE to the session and shows its answer line.
batch() {
  echo "kiv> $1"
  printf '%s\n' "$1" >&"${BATCH[1]}"
  local line
  IFS= read -r -t 10 -u "${BATCH[0]}" line || fail "the batch gave no answer to '$1' in time"
  echo "$line"
}

batch "admin ping"
batch "get fan speed"
what "one answer line per command line, from one process and one binding"

step "Kill kivd (SIGKILL) under the running session"
echo "\$ kill -KILL $kivd_pid"
kill -KILL "$kivd_pid"
wait "$kivd_pid" 2>/dev/null || true
batch "get fan speed"
what "no kivd answers in the directory any more (result 11); the session goes on"

step "Restart kivd; the session waits until it answers, then goes on"
start_kivd
batch "wait-up 10"
what "wait-up retried admin ping until the new kivd answered"
batch "get fan speed"
what "10 again: a new kivd starts from its properties file; the library bound to it by itself"

to_batch=${BATCH[1]}
exec {to_batch}>&-
wait_for 10 "the batch's end" stopped "$batch_pid"
status=0
wait "$batch_pid" || status=$?
batch_pid=""
echo "end of input: the session exits with the status of its last command ($status)"

step "Timed calls through kiv exec: one that answers in time"
kiv exec admin ping
what "the call ran on the library's worker thread and came back within the 1000 ms allowed"

step "And one that runs out: kivd sleeps 2000 ms, kiv gives up after 300 ms"
kiv exec -t 300 admin sleep 2000
what "the library answered \"NAN\" at the deadline: exit status 4"

# --- Events: a listener in the background, fed by two other kiv calls.
step "Listen for two events of \"fan\" in the background"
echo "\$ kiv listen -n 2 fan &"
"$kiv_bin" listen -n 2 fan >"$dir/listen.out" 2>>"$log" &
listen_pid=$!
pipe_open() { "$kiv_bin" admin stats 2>>"$log" | grep -q 'pipes\.open=1'; }
wait_for 10 "the listener's connection" pipe_open
what "the library's listener thread holds one event pipe of kivd open"

step "Two other calls make events: a set, and an event line sent through kivd"
kiv set fan speed 42
what "every set also goes out as the event fan.speed=42"
kiv admin emit fan.rpm=1200
what "1: the number of event pipes that took the line (the listener's)"

wait_for 10 "the listener's end" stopped "$listen_pid"
status=0
wait "$listen_pid" || status=$?
listen_pid=""
echo "the listener printed, then exited with status $status:"
sed 's/^/  /' "$dir/listen.out"

step "Stop kivd (SIGTERM)"
echo "\$ kill -TERM $kivd_pid"
kill -TERM "$kivd_pid"
wait_for 10 "kivd's stop" stopped "$kivd_pid"
status=0
wait "$kivd_pid" || status=$?
kivd_pid=""
echo "kivd exited with status $status"

# --- A scenario: kivd plays a fixed timeline of events, here 4 times faster.
step "Play a scenario: a CPU heats up and is throttled (kivd/scenarios/thermal-ramp.scenario, 4x)"
scenario="$(dirname "$0")/../kivd/scenarios/thermal-ramp.scenario"
echo "\$ kivd --scenario thermal-ramp.scenario --speed 4 --start-on-open &"
"$kivd_bin" --scenario "$scenario" --speed 4 --start-on-open >"$dir/kivd.out" 2>>"$log" &
kivd_pid=$!
wait_for 10 "kivd's start" grep -qx 'kivd: ready' "$dir/kivd.out"
echo "\$ kiv listen --timestamps throttle &    (its open starts the timeline)"
"$kiv_bin" listen --timestamps throttle >"$dir/listen.out" 2>>"$log" &
listen_pid=$!
wait_for 30 "the scenario's end step" stopped "$kivd_pid"
wait "$kivd_pid" 2>/dev/null || true
kivd_pid=""
kill -TERM "$listen_pid"
wait "$listen_pid" 2>/dev/null || true
listen_pid=""
echo "kivd ended at the scenario's end step (the demo then removes its directory); the listener printed:"
sed 's/^/  /' "$dir/listen.out"
