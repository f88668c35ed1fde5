// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Listener mode of the library's thread class: the listener's life, the
// stop descriptor that wakes it, and the loop that asks the daemon for the
// event pipe and reads it, handing each read's lines to the registry.

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <unistd.h>

#include "kivFork.h"
#include "kivInternal.h"
#include "kivLineBuffer.h"
#include "kivThreadState.h"

namespace {

constexpr int kRetryPauseMs = 2000;
// A line longer than this (its newline not counted) is dropped: it bounds the
// listener's buffer. Every line kivd can send is shorter: a request is at
// most 1 MiB of UTF-16, which is at most 1.5 MiB of UTF-8.
constexpr size_t kMaxLineBytes = 2 * 1024 * 1024;
// Without a stop descriptor nothing can wake a wait: the listener waits this
// long at a time and looks at its flag in between.
constexpr int kNoWakeupSliceMs = 50;

bool active(ListenerState state) {
    return state == ListenerState::kListening || state == ListenerState::kStopping;
}

}  // namespace

// --- The listener's life ----------------------------------------------------------
//
// Whoever moves the listener to kStopping then wakes mStopFd; the listener
// consumes the wake-up before it looks at mListening again.

void KivThreadState::setState(ListenerState state) {
    mState = state;
    mThread.mListening.store(state == ListenerState::kListening);
}

void KivThreadState::listen(const char* name) {
    {
        Hold hold(mThread.mDoneLock);
        setState(ListenerState::kListening);
    }
    if (mThread.run(name, 0, 0) != android::NO_ERROR) {
        Hold hold(mThread.mDoneLock);
        setState(ListenerState::kIdle);
    }
}

bool KivThreadState::takeOver() {
    Hold hold(mThread.mDoneLock);
    if (!active(mState)) return false;
    setState(ListenerState::kListening);
    return true;
}

bool KivThreadState::beginStop() {
    Hold hold(mThread.mDoneLock);
    if (mState != ListenerState::kListening) return false;
    setState(ListenerState::kStopping);
    wake();
    return true;
}

bool KivThreadState::awaitEnd(int ms) {
    timespec deadline = kiv_deadline_after(int64_t{ms} * 1000000);
    Hold hold(mThread.mDoneLock);
    int rc = 0;
    // Taken over meanwhile (kListening again): nothing more to wait for.
    while (mState == ListenerState::kStopping && rc == 0) {
        rc = pthread_cond_timedwait(&mThread.mDoneCond, mThread.mDoneLock.native(), &deadline);
    }
    return !active(mState);
}

void KivThreadState::stop() {
    if (inherited() || !mThread.isRunning()) return;
    {
        Hold hold(mThread.mDoneLock);
        // Marked before the state changes: a loop about to begin sees one or
        // the other, and stays stopped.
        mThread.requestExit();
        if (mState == ListenerState::kListening) setState(ListenerState::kStopping);
        wake();
    }
    mThread.requestExitAndWait();
}

void KivThreadState::begin() {
    Hold hold(mThread.mDoneLock);
    // Started by run() rather than listen(): listening, unless a stop() came
    // first.
    if (!active(mState)) {
        setState(mThread.exitPending() ? ListenerState::kStopping : ListenerState::kListening);
    }
}

bool KivThreadState::keepListening() {
    Hold hold(mThread.mDoneLock);
    if (mState == ListenerState::kListening) return true;
    setState(ListenerState::kEnded);
    pthread_cond_broadcast(&mThread.mDoneCond);
    return false;
}

void KivThreadState::wake() {
    if (mStopFd < 0) return;
    uint64_t one = 1;
    ssize_t n = write(mStopFd, &one, sizeof one);
    (void)n;  // the counter cannot overflow from a handful of stops
}

void KivThreadState::drainStop() {
    if (mStopFd < 0) return;
    uint64_t pending;
    ssize_t n = read(mStopFd, &pending, sizeof pending);
    (void)n;  // EAGAIN: nothing pending
}

// --- The loop ------------------------------------------------------------------------

void KivThreadState::runListener() {
    begin();
    // Wake-ups left from an earlier life of this object.
    drainStop();
    signal(SIGPIPE, SIG_IGN);
    while (keepListening()) listenOnce();
}

void KivThreadState::listenOnce() {
    int fd = -1;
    const int rc = kiv_open_event_pipe(&fd);
    if (rc != 0) {
        __android_log_print(ANDROID_LOG_ERROR, KIV_THREAD_TAG,
                            rc == KIV_UNREACHABLE
                                ? "threadLoop: kivd is not up, retrying..."
                                : "threadLoop: kivd gave no event pipe, retrying...");
        waitForStop(kRetryPauseMs);
        return;
    }
    if (!mThread.mListening) {
        // Came after a stop: closed unread.
        close(fd);
        return;
    }
    kivc::trackForFork(fd);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY ||
        fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        __android_log_print(ANDROID_LOG_ERROR, KIV_THREAD_TAG,
                            "threadLoop: failed to open pipe to kivd.");
    } else {
        readStream(fd);
    }
    kivc::untrackForFork(fd);
    close(fd);
}

void KivThreadState::readStream(int fd) {
    kivc::LineBuffer lines(kMaxLineBytes);
    bool drained = false;  // the last read found the pipe empty or emptied it
    while (mThread.mListening) {
        if (drained) {
            if (!waitReadable(fd)) break;
            drained = false;
            continue;
        }
        if (!lines.reserve()) break;
        const ssize_t n = read(fd, lines.space(), kivc::LineBuffer::kReadBytes);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            drained = true;
            continue;
        }
        if (n <= 0) {
            // The end of the stream: a last line without a newline goes out as it is.
            if (lines.endOfStream()) kiv_dispatch_read(lines, mThread.mListening, &mThread);
            break;
        }
        // A short read took all there was: wait before reading again.
        drained = static_cast<size_t>(n) < kivc::LineBuffer::kReadBytes;
        if (lines.append(static_cast<size_t>(n))) {
            kiv_dispatch_read(lines, mThread.mListening, &mThread);
        }
    }
}

bool KivThreadState::waitReadable(int fd) {
    pollfd pfds[2] = {{fd, POLLIN, 0}, {mStopFd, POLLIN, 0}};
    const int wait = mStopFd < 0 ? kNoWakeupSliceMs : -1;
    if (poll(pfds, 2, wait) < 0 && errno != EINTR) return false;
    // A stop, or one that a registration has taken back since.
    if (pfds[1].revents != 0) drainStop();
    return true;
}

void KivThreadState::waitForStop(int ms) {
    timespec deadline = kiv_deadline_after(int64_t{ms} * 1000000);
    for (;;) {
        if (!mThread.mListening) return;
        int64_t left = kiv_nanos_until(deadline) / 1000000;
        if (left <= 0) return;
        if (mStopFd < 0 && left > kNoWakeupSliceMs) left = kNoWakeupSliceMs;
        pollfd pfd{mStopFd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) > 0) drainStop();
    }
}
