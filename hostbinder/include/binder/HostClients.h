// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Host only: the client processes this process's server serves, for a
// service that keeps something for each of them (kivd's event pipes) and
// bounds it per process. A device's binder identifies callers its own way.
#pragma once

#include <stdint.h>
#include <sys/types.h>

namespace android {
namespace hostbinder {

// One client process. A pid alone could name a later process as well: once
// a process has gone (its descriptors perhaps still open in a child), the
// kernel may give its pid to another. The time it started tells them apart.
struct ClientProcess {
    pid_t pid = -1;
    // Clock ticks after boot (/proc/PID/stat, field 22); 0 when it could not
    // be read.
    uint64_t startTime = 0;

    bool operator==(const ClientProcess& other) const {
        return pid == other.pid && startTime == other.startTime;
    }
    bool operator!=(const ClientProcess& other) const { return !(*this == other); }
};

// The process whose transaction runs on the calling thread, as it was when
// it connected; outside a transaction, this process.
ClientProcess callingClientProcess();

}  // namespace hostbinder
}  // namespace android
