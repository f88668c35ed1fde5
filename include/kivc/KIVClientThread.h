// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The library's thread class, in one of two roles per object:
// - transaction mode (exec): runs one admin, get or set call on a fresh
//   thread for a caller that waits for it with a deadline;
// - listener mode (the object is started without a transaction): reads the
//   daemon's event pipe line by line until it is asked to end.
//
// Callers use the constructor (objects live in android::sp), exec, run() and
// stop() for listener mode, and what android::Thread offers. Everything
// private is the library's. Its own state of either role lives in bytes
// reserved here, which the library lays out itself: the class keeps its size
// and the offsets of its fields whatever changes inside the library.
#pragma once

#include <kivc/kivc.h>
#include <pthread.h>
#include <utils/Mutex.h>
#include <utils/String8.h>
#include <utils/Thread.h>

#include <atomic>
#include <string>

class KivThreadState;

class KIVClientThread : public android::Thread {
public:
    KIV_EXPORT KIVClientThread();
    KIV_EXPORT ~KIVClientThread() override;

    // Runs `transact` on a new thread named "KIVClientThread" and waits for it
    // for at most `timeout_ns` (0: no wait). The call's result and reply reach
    // the record only while exec waits; on a time-out `value` of an admin or
    // get record receives "NAN". While the thread is still inside an earlier
    // call that ran out of time, exec makes no call: an admin or get record
    // receives "NAN" likewise, a set record the result -1.
    // REQUIRES: calls of exec on one object never overlap.
    KIV_EXPORT void exec(kiv_transact_t* transact, int64_t timeout_ns);

    // Ends listener mode: wakes a read or pause under way and returns once the
    // thread has ended. Does nothing when the thread is not running, and is
    // honoured also when it comes before the thread's loop has begun. An
    // object started with run() and never given exec runs listener mode.
    KIV_EXPORT void stop();

private:
    friend class KivThreadState;

    KIV_EXPORT bool threadLoop() override;

    // A mutex that the compiler's thread-safety analysis knows as a
    // capability, with the size and layout of the mutex alone.
    class CAPABILITY("mutex") DoneLock {
    public:
        void lock() ACQUIRE() { pthread_mutex_lock(&mMutex); }
        void unlock() RELEASE() { pthread_mutex_unlock(&mMutex); }
        pthread_mutex_t* native() { return &mMutex; }

    private:
        pthread_mutex_t mMutex;
    };

    // The fields that the reserved bytes replaced, for their size and
    // alignment only: nothing is ever built as one of these.
    struct Reserved {
        int32_t op;
        std::string texts[3];
        android::String8 reply;
        bool flags[5];
        int fd;
        uint32_t generation;
    };

    std::atomic<bool> mListening;  // listener mode: whether the listener goes on
    pthread_cond_t mDoneCond;
    DoneLock mDoneLock;
    kiv_transact_t* mTransact;  // the latest transaction; null in listener mode
    alignas(Reserved) unsigned char mOwn[sizeof(Reserved)];
};
