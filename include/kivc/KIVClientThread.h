// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The library's thread class, in one of two roles per object:
// - transaction mode (exec): runs one admin, get or set call on a fresh
//   thread for a caller that waits for it with a deadline;
// - listener mode (the object is started without a transaction): reads the
//   daemon's event pipe line by line until it is asked to end.
#pragma once

#include <kivc/kivc.h>
#include <pthread.h>
#include <utils/String8.h>
#include <utils/Thread.h>

#include <atomic>
#include <string>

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

    // The library's registry drives its listener through these (not exported).
    // Starts listener mode under `name`; the object counts as listening from
    // here on.
    void listen(const char* name);
    // Takes over a listener that is stopping but has not ended: true when it
    // listens on (also when it never stopped), false when it has ended.
    bool resumeListening();
    // Asks the listener to end without waiting; true when it was listening.
    bool beginStop();
    // Waits up to `ms` for a stopping listener to end; true when it has.
    bool awaitEnd(int ms);

private:
    KIV_EXPORT bool threadLoop() override;
    void runTransaction();
    void runListener();
    // True to make another pass; otherwise the listener has ended.
    bool keepListening();
    // Reads one stream until it ends or the listener is stopped.
    void readEvents(int fd);
    // Waits up to `ms` unless the listener is stopped; true when stopping.
    bool waitForStop(int ms);
    // Consumes pending wake-ups of mStopFd.
    void drainStop();
    void wakeListener();
    // Made in a parent process, whose threads do not exist in this one.
    bool inherited() const;

    std::atomic<bool> mListening;
    pthread_cond_t mDoneCond;
    pthread_mutex_t mDoneLock;
    kiv_transact_t* mTransact;

    // Transaction mode. The worker works on copies taken by exec, so that it
    // never touches the caller's record once exec has returned. Guarded by
    // mDoneLock: mInCall, mWaiting, mDone.
    int32_t mOp;
    std::string mName;
    std::string mProperty;
    std::string mValue;
    android::String8 mReply;
    bool mInCall;   // the worker has not yet returned from its call
    bool mWaiting;  // exec still waits: the reply may reach mTransact
    bool mDone;     // the reply of the current call has been delivered

    // Listener mode. Guarded by mDoneLock, with every change of mListening:
    bool mArmed;   // started by listen(), which set mListening itself
    bool mActive;  // from the start until the listener decided to end
    // Readable once the listener is asked to stop; closed by a first exec.
    // Guarded by mDoneLock where exec may close it. -1 when no eventfd could
    // be made: the listener then looks at mListening between bounded waits.
    int mStopFd;
    uint32_t mGeneration;  // kiv_fork_generation() at construction
};
