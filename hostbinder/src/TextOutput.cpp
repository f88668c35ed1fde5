// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include <binder/TextOutput.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "AoutDestination.h"
#include "PerProcess.h"
#include "Sys.h"

namespace android {

TextOutput::TextOutput() = default;
TextOutput::~TextOutput() = default;

TextOutput& operator<<(TextOutput& to, const char* str) {
    to.print(str, strlen(str));
    return to;
}

TextOutput& operator<<(TextOutput& to, char c) {
    to.print(&c, 1);
    return to;
}

TextOutput& operator<<(TextOutput& to, int32_t val) {
    char buf[16];
    int n = snprintf(buf, sizeof(buf), "%d", val);
    to.print(buf, static_cast<size_t>(n));
    return to;
}

TextOutput& operator<<(TextOutput& to, uint32_t val) {
    char buf[16];
    int n = snprintf(buf, sizeof(buf), "%u", val);
    to.print(buf, static_cast<size_t>(n));
    return to;
}

TextOutput& operator<<(TextOutput& to, const String8& val) {
    to.print(val.string(), val.size());
    return to;
}

TextOutput& operator<<(TextOutput& to, const String16& val) { return to << String8(val); }

namespace {

// How long one print waits for room on its descriptor before it is dropped.
// Prints come from the library's calls (kiv_get prints on every call): a
// reader that stopped draining must not stall them.
constexpr int kRoomWaitMs = 50;

int msUntil(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Standard output (or the descriptor HOST_BINDER_AOUT chose, or nowhere),
// or the sink a test or tool installed. One lock keeps every print whole,
// whichever thread makes it. A sink is an object of this process that never
// blocks: prints of at most PIPE_BUF bytes share the lock there, so that
// threads whose calls all print (every kiv_get prints its reply) do not
// queue for it; a longer print holds it alone. Installing a sink waits until
// no print is inside the old one.
//
// A descriptor that never blocks and never raises SIGPIPE (a regular file,
// /dev/null and the other memory devices) takes each print in one write,
// which the kernel keeps whole, with the lock shared. What the descriptor is
// is asked at every print, since anything may be put in its place at any
// moment (dup2). A print whose descriptor is replaced between that question
// and its write goes out unguarded: it may wait for room, or raise SIGPIPE.
//
// Any other descriptor (a pipe, a socket, a terminal) is written by one
// thread at a time. Writes never block: each waits for room with poll and
// writes at most PIPE_BUF bytes, which a pipe or socket that polls writable
// takes at once - but only while no other thread writes between the poll and
// the write, so the lock is held alone across both. The descriptor may be
// shared with other processes, so it stays as it is (no O_NONBLOCK). After a
// print was dropped, the next ones are dropped at once until the descriptor
// polls writable again.
class StandardOutput : public TextOutput {
public:
    status_t print(const char* txt, size_t len) override {
        if (mFd.load(std::memory_order_relaxed) < 0 &&
            mSink.load(std::memory_order_acquire) == nullptr) {
            return NO_ERROR;  // nowhere: no lock to take
        }
        State& state = mState.get();
        for (;;) {
            if (mSink.load(std::memory_order_acquire) == nullptr) {
                {
                    Locked shared(&state.lock, false);
                    if (mSink.load(std::memory_order_acquire) != nullptr) continue;
                    const int fd = mFd.load(std::memory_order_relaxed);
                    if (fd < 0) return NO_ERROR;
                    if (neverBlocks(fd)) return writeWhole(fd, txt, len);
                }
                Locked alone(&state.lock, true);
                if (mSink.load(std::memory_order_acquire) != nullptr) continue;
                return writeToDescriptor(state, txt, len);
            }
            Locked locked(&state.lock, len > PIPE_BUF);
            if (TextOutput* sink = mSink.load(std::memory_order_acquire)) {
                return sink->print(txt, len);
            }
            // The sink went while this print chose: the descriptor's way, then.
        }
    }

    void moveIndent(int) override {}

    void setSink(TextOutput* sink) {
        Locked locked(&mState.get().lock, true);
        mSink.store(sink, std::memory_order_release);
    }

    // Waits, as setSink does, until no print is inside the old descriptor.
    void setDescriptor(int fd) {
        Locked locked(&mState.get().lock, true);
        mFd.store(fd, std::memory_order_relaxed);
    }

private:
    // A forked child gets its own: a thread of the parent may have held the
    // lock at the fork.
    struct State {
        State() {
            // A long print or a new sink waits only for the prints already
            // inside, not for every one that starts meanwhile.
            pthread_rwlockattr_t attr;
            pthread_rwlockattr_init(&attr);
            pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
            pthread_rwlock_init(&lock, &attr);
            pthread_rwlockattr_destroy(&attr);
        }
        pthread_rwlock_t lock;
        bool dropping = false;  // under the lock, held alone
    };

    class Locked {
    public:
        Locked(pthread_rwlock_t* lock, bool exclusive) : mLock(lock) {
            if (exclusive) {
                pthread_rwlock_wrlock(mLock);
            } else {
                pthread_rwlock_rdlock(mLock);
            }
        }
        ~Locked() { pthread_rwlock_unlock(mLock); }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        pthread_rwlock_t* const mLock;
    };

    // A regular file or a memory device (major 1: /dev/null, /dev/zero...).
    static bool neverBlocks(int fd);
    // Every byte, in as few writes as the kernel takes. REQUIRES: state.lock held.
    static status_t writeWhole(int fd, const char* txt, size_t len);
    // REQUIRES: state.lock held alone.
    status_t writeToDescriptor(State& state, const char* txt, size_t len);

    hostbinder::PerProcess<State> mState;
    std::atomic<TextOutput*> mSink{nullptr};
    // Where prints go without a sink; -1: nowhere. Changed under the lock held alone.
    std::atomic<int> mFd{STDOUT_FILENO};
};

bool StandardOutput::neverBlocks(int fd) {
    struct stat st;
    if (hostbinder::sys::statFd(fd, &st) != 0) return false;
    return S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1);
}

status_t StandardOutput::writeWhole(int fd, const char* txt, size_t len) {
    while (len > 0) {
        iovec piece = {const_cast<char*>(txt), len};
        ssize_t n = hostbinder::sys::writeGathered(fd, &piece, 1);
        if (n < 0) return static_cast<status_t>(n);
        txt += n;
        len -= static_cast<size_t>(n);
    }
    return NO_ERROR;
}

status_t StandardOutput::writeToDescriptor(State& state, const char* txt, size_t len) {
    const int fd = mFd.load(std::memory_order_relaxed);
    if (fd < 0) return NO_ERROR;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(state.dropping ? 0 : kRoomWaitMs);
    while (len > 0) {
        int room = hostbinder::sys::pollForRoom(fd, msUntil(deadline));
        if (room < 0) return room;
        if (room == 0) {
            state.dropping = true;
            return WOULD_BLOCK;
        }
        state.dropping = false;
        ssize_t n = hostbinder::sys::writeWithoutSigpipe(fd, txt, std::min<size_t>(len, PIPE_BUF));
        if (n < 0) {
            if (n == -EAGAIN) continue;  // made non-blocking by its owner
            return static_cast<status_t>(n);
        }
        txt += n;
        len -= static_cast<size_t>(n);
    }
    return NO_ERROR;
}

StandardOutput& standardOutput() {
    // Never destroyed: threads may still print while the process exits.
    static StandardOutput* out = new StandardOutput;
    return *out;
}

}  // namespace

TextOutput& aout = standardOutput();

void setAoutSinkForHost(TextOutput* sink) { standardOutput().setSink(sink); }

namespace hostbinder {

void setAoutDescriptor(int fd) { standardOutput().setDescriptor(fd); }

}  // namespace hostbinder

}  // namespace android
