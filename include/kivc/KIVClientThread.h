// The library's thread class, in one of two roles per object:
// - transaction mode (exec): runs one admin, get or set call on a fresh
//   thread for a caller that waits for it with a deadline;
// - listener mode (the object is started without a transaction): reads the
//   daemon's event pipe line by line until stop().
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
    // call that ran out of time, exec makes no call and writes "NAN" likewise.
    // REQUIRES: calls of exec on one object never overlap.
    KIV_EXPORT void exec(kiv_transact_t* transact, int64_t timeout_ns);

    // Ends listener mode: wakes a read or pause under way and returns once the
    // thread has ended. Does nothing when the thread is not running.
    KIV_EXPORT void stop();

    // Starts listener mode under `name`. The object counts as listening from
    // here on, so a stop() that follows at once is never undone.
    void listen(const char* name);

private:
    KIV_EXPORT bool threadLoop() override;
    void runTransaction();
    void runListener();
    // Reads one stream until it ends or stop() is called.
    void readEvents(int fd);
    // Waits up to `ms` for stop(); true when stopping.
    bool waitForStop(int ms);

    std::atomic<bool> mListening;
    pthread_cond_t mDoneCond;
    pthread_mutex_t mDoneLock;
    kiv_transact_t* mTransact;
    int32_t mPipeFd;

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

    // Listener mode: readable once stop() has been called.
    int mStopFd;
};
