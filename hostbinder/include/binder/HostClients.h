// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Host only: the client processes this process's server serves, for a
// service that keeps something for each of them (kivd's event pipes) and
// bounds it per process. A device's binder identifies callers its own way.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace android {
namespace hostbinder {

// The most descriptors the server holds for one client process: its
// connections and what services keep for it together. Above what a process
// of the library opens by itself: up to 64 pooled connections, the watch
// and one-way connections, and up to 16 event pipes. A connection beyond it
// is closed at once, and that call fails.
constexpr size_t kMaxDescriptorsPerClient = 128;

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

// One descriptor a service keeps for a client process, such as kivd's event
// pipe, counted against that client's bound and against what all clients
// may hold, until the hold is destroyed.
class ClientHold {
public:
    virtual ~ClientHold() = default;
};

// A hold for the calling client process; null, with `*why` saying why, when
// that client or this process has no room for it (the server first closes
// idle connections to make room, see kMaxDescriptorsPerClient).
std::unique_ptr<ClientHold> holdForCallingClient(std::string* why);

}  // namespace hostbinder
}  // namespace android
