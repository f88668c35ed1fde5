// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include <binder/IPCThreadState.h>

#include "CallingIdentity.h"
#include "Server.h"
#include "Sys.h"

namespace android {

// Gives each thread its own state, which names the caller's ids inside a transaction and this
// process's own outside one, and hands the thread pool calls on to the server.
IPCThreadState::IPCThreadState() = default;

IPCThreadState* IPCThreadState::self() {
    static thread_local IPCThreadState state;
    return &state;
}

pid_t IPCThreadState::getCallingPid() const {
    return mInTransaction ? mCallingPid : hostbinder::sys::processId();
}

uid_t IPCThreadState::getCallingUid() const {
    return mInTransaction ? mCallingUid : hostbinder::sys::realUid();
}

namespace hostbinder {

ClientProcess callingClientProcess() {
    ClientProcess client;
    if (hostbinder_access::callingClient(&client)) return client;
    // With no calling client the process names itself, by pid and start time together, because a
    // pid alone can be reused.
    const pid_t self = sys::processId();
    return {self, sys::processStartTime(self)};
}

}  // namespace hostbinder

void IPCThreadState::joinThreadPool(bool) { hostbinder::Server::instance().joinPool(); }

void IPCThreadState::stopProcess(bool) { hostbinder::Server::stopExisting(); }

}  // namespace android
