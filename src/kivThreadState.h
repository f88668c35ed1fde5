// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// What a KIVClientThread keeps beyond the fields its public header lists,
// built in the bytes that header reserves, and the two roles working on it:
// transaction mode (kivClient.cpp) and listener mode (kivListener.cpp).
#pragma once

#include <kivc/KIVClientThread.h>
#include <stdint.h>
#include <utils/String8.h>

#include <string>

// The listener's life. Each change goes through setState(), under
// mDoneLock, which also keeps the thread's mListening (what the loops read
// without the lock) true exactly while the state is kListening.
//
// Take-over: a registration takes a stopping listener back (kStopping to
// kListening) unless the listener has already decided to end (kStopping to
// kEnded at its loop's test). Both happen under mDoneLock, so a registration
// finds the listener listening on, or ended, and never one in between.
enum class ListenerState : uint8_t {
    kIdle,       // never started, or its start failed
    kListening,  // reads on (or is about to begin)
    kStopping,   // asked to end; ends at its loop's next test
    kEnded,      // its loop is over: it never listens again unless run anew
};

class KivThreadState {
public:
    explicit KivThreadState(KIVClientThread& thread);
    ~KivThreadState();
    KivThreadState(const KivThreadState&) = delete;
    KivThreadState& operator=(const KivThreadState&) = delete;

    static KivThreadState& of(KIVClientThread& thread);

    // Made in a parent process, whose threads do not exist in this one.
    bool inherited() const;

    // --- Transaction mode ---
    void exec(kiv_transact_t* transact, int64_t timeout_ns);
    void runTransaction();

    // --- Listener mode: how the library's registry drives its listener ---
    // Starts listener mode under `name`; the object counts as listening from
    // here on.
    void listen(const char* name);
    // Takes over a listener that is stopping but has not ended: true when it
    // listens on (also when it never stopped), false when it has ended.
    bool takeOver();
    // Asks the listener to end without waiting; true when it was listening.
    bool beginStop();
    // Waits up to `ms` for a stopping listener to end; true when it has.
    bool awaitEnd(int ms);
    // KIVClientThread::stop.
    void stop();
    // The thread's whole life in listener mode.
    void runListener();

private:
    using DoneLock = KIVClientThread::DoneLock;

    class SCOPED_CAPABILITY Hold {
    public:
        explicit Hold(DoneLock& lock) ACQUIRE(lock) : mLock(lock) { mLock.lock(); }
        ~Hold() RELEASE() { mLock.unlock(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        DoneLock& mLock;
    };

    // Transaction mode.
    void takeCopies(const kiv_transact_t* transact) REQUIRES(mThread.mDoneLock);
    void waitForReply(kiv_transact_t* transact, int64_t timeout_ns) REQUIRES(mThread.mDoneLock);

    // Listener mode.
    void setState(ListenerState state) REQUIRES(mThread.mDoneLock);
    // Under way from here: kListening, or kStopping when a stop came first.
    void begin();
    // True to make another pass; otherwise the listener has ended.
    bool keepListening();
    // One attempt: open the event pipe and read it until it ends.
    void listenOnce();
    // Reads one stream until it ends or the listener is stopped.
    void readStream(int fd);
    // Waits until the pipe has something or the listener is stopped; false
    // when the wait failed.
    bool waitReadable(int fd);
    // Waits up to `ms` unless the listener is stopped.
    void waitForStop(int ms);
    // Consumes pending wake-ups of mStopFd.
    void drainStop();
    void wake() REQUIRES(mThread.mDoneLock);
    void releaseStopFd();

    KIVClientThread& mThread;
    // What the worker works on (mOp, and the texts at the end): copies taken
    // by exec, so that it never touches the caller's record once exec has
    // returned. The fields are in the order that packs them into the
    // reserved bytes.
    int32_t mOp = 0;
    // Readable once the listener is asked to stop. -1 when no eventfd could
    // be made: the listener then looks at mListening between bounded waits.
    // A first exec closes it, under mDoneLock: a worker never listens.
    int mStopFd;
    const uint32_t mGeneration;  // the fork generation at construction
    ListenerState mState GUARDED_BY(mThread.mDoneLock) = ListenerState::kIdle;
    bool mInCall GUARDED_BY(mThread.mDoneLock) = false;   // the worker is inside its call
    bool mWaiting GUARDED_BY(mThread.mDoneLock) = false;  // exec waits: the reply may reach it
    bool mDone GUARDED_BY(mThread.mDoneLock) = false;     // the reply has been delivered
    std::string mName;
    std::string mProperty;
    std::string mValue;
    android::String8 mReply;
};
