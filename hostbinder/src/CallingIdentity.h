// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Sets the caller's credentials that IPCThreadState reports while a
// transaction runs on the current thread, and restores them afterwards.
#pragma once

#include <binder/IPCThreadState.h>

namespace android {

class hostbinder_access {
public:
    class CallingScope {
    public:
        CallingScope(pid_t pid, uid_t uid) : mState(IPCThreadState::self()) {
            mSavedInTransaction = mState->mInTransaction;
            mSavedPid = mState->mCallingPid;
            mSavedUid = mState->mCallingUid;
            mState->mInTransaction = true;
            mState->mCallingPid = pid;
            mState->mCallingUid = uid;
        }
        ~CallingScope() {
            mState->mInTransaction = mSavedInTransaction;
            mState->mCallingPid = mSavedPid;
            mState->mCallingUid = mSavedUid;
        }
        CallingScope(const CallingScope&) = delete;
        CallingScope& operator=(const CallingScope&) = delete;

    private:
        IPCThreadState* mState;
        bool mSavedInTransaction;
        pid_t mSavedPid;
        uid_t mSavedUid;
    };
};

}  // namespace android
