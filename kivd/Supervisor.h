// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// `kivd --restart-after MS`: a supervisor in kivd's own process that starts
// the daemon again after its scenario ran an exit step.
#pragma once

#include <cstdint>

#include "Timeline.h"

namespace kivd {

class Expectations;

// Call before any thread starts. Forks the daemon and returns in it, with a
// resume point in memory shared with the supervisor, so that a restarted
// daemon goes on behind the exit step and its clock counts from the first
// start. The calling process stays the supervisor and never returns: it
// passes SIGTERM and SIGINT on to the daemon, starts it again `restartAfterMs`
// after an exit step, and otherwise ends with the daemon's status. Only the
// first daemon gets `*readyFd`; the supervisor closes its own copy.
// `expectations` (made before, so that every daemon judges into the same
// memory) have their verdict printed by the supervisor when it stops
// cleanly, over every start; the daemons leave that to it.
ResumePoint* superviseRestarts(uint32_t restartAfterMs, int* readyFd, Expectations* expectations);

}  // namespace kivd
