// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// `kivd --parent-fd N`: N is the read end of a pipe whose write end only the
// process that started kivd holds. When that process ends, however it ends
// (SIGKILL included), the pipe reaches its end and kivd stops as on SIGTERM.
// PR_SET_PDEATHSIG cannot do this: it follows the thread that started kivd,
// not its process.
#pragma once

#include <sys/types.h>

namespace kivd {

// Starts a thread that reads `fd` (discarding whatever comes) until its end
// or an error, then sends SIGTERM to `stopped`. Call once the stop signals
// are blocked, so that the thread leaves them to the one that waits for them.
void stopAtEndOf(int fd, pid_t stopped);

}  // namespace kivd
