// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "StopSignalSet.h"

namespace common {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

bool isStopSignal(int signal) {
    const sigset_t set = stopSignals();
    return sigismember(&set, signal) == 1;
}

}  // namespace common
