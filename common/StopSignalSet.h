// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The signals that stop kivd and kiv cleanly: SIGTERM and SIGINT. Each
// program blocks them before its first thread starts and takes them in one
// place, so that no work runs in a signal handler.
#pragma once

#include <signal.h>

namespace common {

// A set that holds exactly the stop signals.
sigset_t stopSignals();

// Whether `signal` is one of them.
bool isStopSignal(int signal);

}  // namespace common
