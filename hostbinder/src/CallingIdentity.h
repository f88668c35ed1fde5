// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Sets the caller's credentials that IPCThreadState reports while a
// transaction runs on the current thread, and restores them afterwards.
#pragma once

#include <binder/HostClients.h>
#include <binder/IPCThreadState.h>

namespace android {

class hostbinder_access {
public:
    class CallingScope {
    public:
        CallingScope(const hostbinder::ClientProcess& client, uid_t uid)
            : mState(IPCThreadState::self()) {
            mSavedInTransaction = mState->mInTransaction;
            mSaved = {mState->mCallingPid, mState->mCallingStartTime};
            mSavedUid = mState->mCallingUid;
            mState->mInTransaction = true;
            mState->mCallingPid = client.pid;
            mState->mCallingStartTime = client.startTime;
            mState->mCallingUid = uid;
        }
        ~CallingScope() {
            mState->mInTransaction = mSavedInTransaction;
            mState->mCallingPid = mSaved.pid;
            mState->mCallingStartTime = mSaved.startTime;
            mState->mCallingUid = mSavedUid;
        }
        CallingScope(const CallingScope&) = delete;
        CallingScope& operator=(const CallingScope&) = delete;

    private:
        IPCThreadState* mState;
        bool mSavedInTransaction;
        hostbinder::ClientProcess mSaved;
        uid_t mSavedUid;
    };

    // Inside a transaction, its caller in `*out`; false outside one.
    static bool callingClient(hostbinder::ClientProcess* out) {
        const IPCThreadState* state = IPCThreadState::self();
        if (!state->mInTransaction) return false;
        *out = {state->mCallingPid, state->mCallingStartTime};
        return true;
    }
};

}  // namespace android
