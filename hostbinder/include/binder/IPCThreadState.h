// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Host binder: per-thread state; who is calling, and joining the pool.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <utils/Errors.h>

namespace android {

class IPCThreadState {
public:
    static IPCThreadState* self();

    // Inside onTransact: the peer's credentials, from the socket. Outside a
    // transaction: this process.
    pid_t getCallingPid() const;
    uid_t getCallingUid() const;

    // The calling thread serves transactions until the process exits or
    // stopProcess is called.
    void joinThreadPool(bool isMain = true);

    // Closes every published service socket of this process (removing its
    // file) and makes joinThreadPool return. The host always stops at once,
    // whatever `immediate` says.
    void stopProcess(bool immediate = true);

private:
    IPCThreadState();
    // Set only while a transaction runs: a forked child's first thread
    // inherits this state from the thread that forked.
    bool mInTransaction = false;
    pid_t mCallingPid = -1;
    uint64_t mCallingStartTime = 0;  // see hostbinder::ClientProcess
    uid_t mCallingUid = static_cast<uid_t>(-1);
    friend class hostbinder_access;
};

}  // namespace android
