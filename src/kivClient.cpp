// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The service interface and its proxy, and the library's thread class in its
// two modes: one timed transaction, or the event listener.

#include <android/log.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/TextOutput.h>
#include <errno.h>
#include <fcntl.h>
#include <kivc/IKivService.h>
#include <kivc/KIVClientThread.h>
#include <kivc/KivProtocol.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "kivInternal.h"

using android::IBinder;
using android::IInterface;
using android::IServiceManager;
using android::Parcel;
using android::sp;
using android::String16;
using android::String8;

namespace {

const String16 service_name_string(kivc::kServiceName);

// A dump and its newline collected first and printed to aout at once: one
// print guards its writes once (room, SIGPIPE) instead of twice. Dumps of the
// usual size stay on the stack.
class DumpText : public android::TextOutput {
public:
    DumpText() = default;
    ~DumpText() { free(mHeap); }
    DumpText(const DumpText&) = delete;
    DumpText& operator=(const DumpText&) = delete;

    // No override markers: the device's TextOutput has bundle functions the
    // host's lacks, and these must compile against both.
    android::status_t print(const char* txt, size_t len) {
        if (mFailed) return android::NO_MEMORY;
        if (len > mCapacity - mLength) {
            size_t grown = std::max(mCapacity * 2, mLength + len);
            char* bigger =
                static_cast<char*>(mHeap != nullptr ? realloc(mHeap, grown) : malloc(grown));
            if (bigger == nullptr) {
                mFailed = true;
                return android::NO_MEMORY;
            }
            if (mHeap == nullptr) memcpy(bigger, mLocal, mLength);
            mHeap = bigger;
            mText = bigger;
            mCapacity = grown;
        }
        memcpy(mText + mLength, txt, len);
        mLength += len;
        return android::NO_ERROR;
    }
    void moveIndent(int) {}
    void pushBundle() {}
    void popBundle() {}

    // False when the text could not be kept whole.
    bool printTo(android::TextOutput& to) {
        if (mFailed) return false;
        to.print(mText, mLength);
        return true;
    }

private:
    char mLocal[1024];
    char* mText = mLocal;
    char* mHeap = nullptr;
    size_t mCapacity = sizeof mLocal;
    size_t mLength = 0;
    bool mFailed = false;
};

void printParcel(const Parcel& parcel) {
    DumpText text;
    parcel.print(text, 0);
    text.print("\n", 1);
    if (text.printTo(android::aout)) return;
    parcel.print(android::aout, 0);
    android::aout.print("\n", 1);
}

}  // namespace

const String16* service_name = &service_name_string;

const String16 IKivService::descriptor(service_name_string);

sp<IKivService> IKivService::asInterface(const sp<IBinder>& binder) {
    if (binder == nullptr) return nullptr;
    sp<IInterface> local = binder->queryLocalInterface(descriptor);
    if (local != nullptr) return static_cast<IKivService*>(local.get());
    return new KivClient(binder);
}

const String16& IKivService::getInterfaceDescriptor() const { return descriptor; }

KivClient::KivClient(const sp<IBinder>& remote) : BpInterface<IKivService>(remote) {}

KivClient::~KivClient() = default;

sp<IKivService> KivClient::bind() {
    sp<IServiceManager> sm = android::defaultServiceManager();
    if (sm == nullptr) return nullptr;
    sp<IBinder> binder = sm->getService(String16(*service_name));
    if (binder == nullptr) return nullptr;
    sp<IKivService> service = IKivService::asInterface(binder);
    // asInterface fails only for a null binder, which was ruled out above: a
    // null here means the binder layer broke its contract, and going on would
    // hand every caller a proxy that cannot be told apart from "no daemon".
    if (service == nullptr) abort();
    return service;
}

namespace {

// The frame of the two calls that answer with a text: sends `data` as
// transaction `code` and gives the reply text as a new String16, or null
// after `logException` has reported the exception code. A successful reply
// is printed to aout.
template <typename LogException>
String16* replyText(const sp<IBinder>& remote, uint32_t code, const Parcel& data,
                    LogException logException) {
    Parcel reply;
    remote->transact(code, data, &reply, 0);
    int32_t exception = reply.readExceptionCode();
    if (exception != 0) {
        logException(exception);
        return nullptr;
    }
    String16 text = reply.readString16();
    printParcel(reply);
    return new String16(text);
}

}  // namespace

String16* KivClient::admin(const String16& command) {
    Parcel data;
    data.writeInterfaceToken(descriptor);
    data.writeString16(command);
    printParcel(data);
    return replyText(remote(), kivc::kAdminTransaction, data, [&](int32_t code) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "KivClient::admin(%s) - Exception code: %d",
                            String8(command).string(), code);
    });
}

namespace {

// The open transaction on `remote`: the descriptor from the reply, copied by
// `copy` before the reply (which owns it) goes; -1 when it carried none.
template <typename Copy>
int openDescriptor(const sp<IBinder>& remote, const String16& name, int mode, Copy copy) {
    Parcel data, reply;
    data.writeInterfaceToken(IKivService::descriptor);
    data.writeString16(name);
    data.writeInt32(mode);
    remote->transact(kivc::kOpenTransaction, data, &reply, 0);
    reply.readExceptionCode();
    int fd = reply.readFileDescriptor();
    return fd < 0 ? -1 : copy(fd);
}

int libraryCopy(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

}  // namespace

int KivClient::open(const String16& name, int mode) {
    return openDescriptor(remote(), name, mode, [](int fd) { return dup(fd); });
}

int kiv_proxy_open_for_library(const sp<IKivService>& service, const String16& name, int mode) {
    sp<IBinder> binder = IInterface::asBinder(service);
    if (binder == nullptr) return -1;
    if (binder->queryLocalInterface(IKivService::descriptor) == nullptr) {
        // The library's own proxy: its descriptor is copied straight from the reply.
        return openDescriptor(binder, name, mode, libraryCopy);
    }
    // A service object of this process hands out a descriptor of its own.
    int fd = service->open(name, mode);
    if (fd < 0) return -1;
    int copy = libraryCopy(fd);
    close(fd);
    return copy;
}

String16* KivClient::get_property(const String16& name, const String16& property) {
    Parcel data;
    data.writeInterfaceToken(descriptor);
    data.writeString16(name);
    data.writeString16(property);
    return replyText(remote(), kivc::kGetPropertyTransaction, data, [&](int32_t code) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr,
                            "KivClient::get_property(%s.%s) - Exception code: %d",
                            String8(name).string(), String8(property).string(), code);
    });
}

void KivClient::set_property(const String16& name, const String16& property,
                             const String16& value) {
    Parcel data, reply;
    data.writeInterfaceToken(descriptor);
    data.writeString16(name);
    data.writeString16(property);
    data.writeString16(value);
    remote()->transact(kivc::kSetPropertyTransaction, data, &reply, IBinder::FLAG_ONEWAY);
}

int KivClient::dump(int, const android::Vector<String16>&) { return 0; }

// --- Descriptors and fork ----------------------------------------------------

namespace {

// `fd` itself, or a close-on-exec copy above 2 of it (the original closed)
// when the kernel handed out one of the standard descriptors, so that nothing
// written to standard output can ever reach it. -1 stays -1.
int kiv_above_stdio(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

// Descriptors that a child made by fork closes at once (in its fork handler,
// before its own code can reuse the numbers). Each entry holds a descriptor
// plus one, 0 when free: all free at load without any code running. More
// descriptors than entries stay open in a child, which costs it nothing but
// the descriptor. Untrack before closing.
constexpr int kTracked = 16;
std::atomic<int> tracked_for_fork[kTracked];

void kiv_track_for_fork(int fd) {
    if (fd < 0) return;
    for (auto& entry : tracked_for_fork) {
        int expected = 0;
        if (entry.compare_exchange_strong(expected, fd + 1)) return;
    }
}

void kiv_untrack_for_fork(int fd) {
    if (fd < 0) return;
    for (auto& entry : tracked_for_fork) {
        int expected = fd + 1;
        if (entry.compare_exchange_strong(expected, 0)) return;
    }
}

}  // namespace

// In the fork handler of the child: only close, which is safe there.
void kiv_close_tracked_for_fork() {
    for (auto& entry : tracked_for_fork) {
        int value = entry.exchange(0);
        if (value != 0) close(value - 1);
    }
}

// --- KIVClientThread -------------------------------------------------------

namespace {

constexpr char kNan[4] = {'N', 'A', 'N', '\0'};
constexpr int kRetryPauseMs = 2000;
// A line longer than this (its newline not counted) is dropped: it bounds the
// listener's buffer. Every line kivd can send is shorter: a request is at
// most 1 MiB of UTF-16, which is at most 1.5 MiB of UTF-8.
constexpr size_t kMaxLineBytes = 2 * 1024 * 1024;
// Without a stop descriptor nothing can wake a wait: the listener waits this
// long at a time and looks at its flag in between.
constexpr int kNoWakeupSliceMs = 50;

bool wantsReply(int32_t op) { return op == KIV_OP_ADMIN || op == KIV_OP_GET; }

// In a forked child the fork handler has closed the descriptor already, and
// its number may be the child's own by now.
void releaseStopFd(int* fd, bool inherited) {
    if (*fd < 0) return;
    if (!inherited) {
        kiv_untrack_for_fork(*fd);
        close(*fd);
    }
    *fd = -1;
}

}  // namespace

KIVClientThread::KIVClientThread()
    : Thread(true),
      mListening(false),
      mTransact(nullptr),
      mOp(0),
      mInCall(false),
      mWaiting(false),
      mDone(false),
      mArmed(false),
      mActive(false),
      mStopFd(kiv_above_stdio(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))),
      mGeneration(kiv_fork_generation()) {
    if (mStopFd < 0) {
        __android_log_print(ANDROID_LOG_WARN, KIV_THREAD_TAG,
                            "no stop descriptor (%s): the listener polls for stop()",
                            strerror(errno));
    }
    kiv_track_for_fork(mStopFd);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&mDoneCond, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_init(&mDoneLock, nullptr);
}

KIVClientThread::~KIVClientThread() {
    pthread_mutex_destroy(&mDoneLock);
    pthread_cond_destroy(&mDoneCond);
    releaseStopFd(&mStopFd, inherited());
}

bool KIVClientThread::inherited() const { return mGeneration != kiv_fork_generation(); }

void KIVClientThread::exec(kiv_transact_t* transact, int64_t timeout_ns) {
    pthread_mutex_lock(&mDoneLock);
    releaseStopFd(&mStopFd, inherited());  // a worker never listens: it keeps no descriptor
    if (mInCall && isRunning()) {
        // Still inside a call that ran out of time: no call, and no buffer
        // left looking like a reply.
        if (wantsReply(transact->op)) memcpy(transact->value, kNan, sizeof kNan);
        if (transact->op == KIV_OP_SET) transact->result = -1;
        pthread_mutex_unlock(&mDoneLock);
        return;
    }
    // A thread that has delivered its reply ends at once; wait for it so that
    // this start is not refused as "already running". It takes no lock on
    // its way out.
    if (isRunning()) join();

    mTransact = transact;
    mOp = transact->op;
    mName = transact->name != nullptr ? transact->name : "";
    mProperty = transact->property != nullptr ? transact->property : "";
    mValue = transact->op == KIV_OP_SET && transact->value != nullptr ? transact->value : "";
    mInCall = true;
    mWaiting = true;
    mDone = false;
    if (run("KIVClientThread", 0, 0) != android::NO_ERROR) mInCall = false;

    if (timeout_ns != 0) {
        timespec deadline = kiv_deadline_after(timeout_ns);
        // Only a wake-up can bring completion. ETIMEDOUT ends the wait, and so
        // does EINVAL: a negative timeout can leave the deadline's nanoseconds
        // negative, and retrying such a wait would spin without ever unlocking.
        int rc = 0;
        while (!mDone && rc == 0) {
            rc = pthread_cond_timedwait(&mDoneCond, &mDoneLock, &deadline);
        }
        if (!mDone) {
            __android_log_print(ANDROID_LOG_ERROR, KIV_THREAD_TAG, "transaction timeout!");
            requestExit();
            if (wantsReply(transact->op)) memcpy(transact->value, kNan, sizeof kNan);
        }
    }
    // From here on the worker's result and reply are dropped.
    mWaiting = false;
    pthread_mutex_unlock(&mDoneLock);
}

bool KIVClientThread::threadLoop() {
    if (mTransact == nullptr) {
        runListener();
    } else {
        runTransaction();
    }
    return false;
}

void KIVClientThread::runTransaction() {
    int32_t result = 0;
    bool called = true;
    mReply.clear();
    switch (mOp) {
        case KIV_OP_ADMIN:
            result = kiv_admin_text(mName.c_str(), &mReply);
            break;
        case KIV_OP_GET:
            result = kiv_get_text(mName.c_str(), mProperty.c_str(), &mReply);
            break;
        case KIV_OP_SET:
            result = kiv_set_text(mName.c_str(), mProperty.c_str(), mValue.c_str());
            break;
        default:
            called = false;
            break;
    }

    pthread_mutex_lock(&mDoneLock);
    mInCall = false;
    if (mWaiting) {
        if (called) mTransact->result = result;
        if (called && result == 0 && wantsReply(mOp)) strcpy(mTransact->value, mReply.string());
        mDone = true;
        pthread_cond_signal(&mDoneCond);
    }
    pthread_mutex_unlock(&mDoneLock);
}

// --- Listener mode -----------------------------------------------------------
//
// mListening says whether the listener goes on; every change of it happens
// under mDoneLock, and so does the listener's decision to end (mActive false),
// so that a registration either takes a stopping listener over or finds it
// ended, never one in between. Whoever clears mListening then wakes mStopFd;
// the listener consumes the wake-up before it looks at mListening again.

void KIVClientThread::listen(const char* name) {
    pthread_mutex_lock(&mDoneLock);
    mArmed = true;
    mActive = true;
    mListening = true;
    pthread_mutex_unlock(&mDoneLock);
    if (run(name, 0, 0) != android::NO_ERROR) {
        pthread_mutex_lock(&mDoneLock);
        mArmed = false;
        mActive = false;
        mListening = false;
        pthread_mutex_unlock(&mDoneLock);
    }
}

bool KIVClientThread::resumeListening() {
    if (inherited()) return false;
    pthread_mutex_lock(&mDoneLock);
    bool active = mActive;
    if (active) mListening = true;
    pthread_mutex_unlock(&mDoneLock);
    return active;
}

bool KIVClientThread::beginStop() {
    if (inherited()) return false;
    pthread_mutex_lock(&mDoneLock);
    bool listening = mActive && mListening;
    mListening = false;
    if (listening) wakeListener();
    pthread_mutex_unlock(&mDoneLock);
    return listening;
}

bool KIVClientThread::awaitEnd(int ms) {
    timespec deadline = kiv_deadline_after(int64_t{ms} * 1000000);
    pthread_mutex_lock(&mDoneLock);
    int rc = 0;
    // Taken over meanwhile (mListening again): nothing more to wait for.
    while (mActive && !mListening && rc == 0) {
        rc = pthread_cond_timedwait(&mDoneCond, &mDoneLock, &deadline);
    }
    bool ended = !mActive;
    pthread_mutex_unlock(&mDoneLock);
    return ended;
}

void KIVClientThread::stop() {
    if (inherited() || !isRunning()) return;
    pthread_mutex_lock(&mDoneLock);
    // Marked before the flag is cleared: a loop about to begin sees one or
    // the other, and stays stopped.
    requestExit();
    mListening = false;
    wakeListener();
    pthread_mutex_unlock(&mDoneLock);
    requestExitAndWait();
}

// REQUIRES: mDoneLock held (exec may close mStopFd).
void KIVClientThread::wakeListener() {
    if (mStopFd < 0) return;
    uint64_t one = 1;
    ssize_t n = write(mStopFd, &one, sizeof one);
    (void)n;  // the counter cannot overflow from a handful of stops
}

void KIVClientThread::drainStop() {
    if (mStopFd < 0) return;
    uint64_t pending;
    ssize_t n = read(mStopFd, &pending, sizeof pending);
    (void)n;  // EAGAIN: nothing pending
}

bool KIVClientThread::keepListening() {
    pthread_mutex_lock(&mDoneLock);
    bool more = mListening;
    if (!more) {
        mActive = false;
        pthread_cond_broadcast(&mDoneCond);
    }
    pthread_mutex_unlock(&mDoneLock);
    return more;
}

bool KIVClientThread::waitForStop(int ms) {
    timespec deadline = kiv_deadline_after(int64_t{ms} * 1000000);
    for (;;) {
        if (!mListening) return true;
        int64_t left = kiv_nanos_until(deadline) / 1000000;
        if (left <= 0) return false;
        if (mStopFd < 0 && left > kNoWakeupSliceMs) left = kNoWakeupSliceMs;
        pollfd pfd{mStopFd, POLLIN, 0};
        int rc = poll(&pfd, 1, static_cast<int>(left));
        if (rc > 0) drainStop();
    }
}

void KIVClientThread::runListener() {
    pthread_mutex_lock(&mDoneLock);
    if (!mArmed) {
        // Started by run(): listening, unless a stop() came first.
        mActive = true;
        mListening = !exitPending();
    }
    mArmed = false;
    pthread_mutex_unlock(&mDoneLock);
    // Wake-ups left from an earlier life of this object.
    drainStop();
    signal(SIGPIPE, SIG_IGN);
    while (keepListening()) {
        int fd = -1;
        int rc = kiv_open_event_pipe(&fd);
        if (rc == KIV_UNREACHABLE) {
            __android_log_print(ANDROID_LOG_ERROR, KIV_THREAD_TAG,
                                "threadLoop: kivd is not up, retrying...");
            waitForStop(kRetryPauseMs);
            continue;
        }
        if (rc != 0) {
            __android_log_print(ANDROID_LOG_ERROR, KIV_THREAD_TAG,
                                "threadLoop: kivd gave no event pipe, retrying...");
            waitForStop(kRetryPauseMs);
            continue;
        }
        if (!mListening) {
            // Came after a stop: closed unread.
            close(fd);
            continue;
        }
        kiv_track_for_fork(fd);
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY ||
            fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            __android_log_print(ANDROID_LOG_ERROR, KIV_THREAD_TAG,
                                "threadLoop: failed to open pipe to kivd.");
        } else {
            readEvents(fd);
        }
        kiv_untrack_for_fork(fd);
        close(fd);
    }
}

void KIVClientThread::readEvents(int fd) {
    // Lines are dispatched where they were read, each NUL-terminated in place
    // for its dispatch (the byte behind its newline is put back after), and
    // all lines of one read under one hold of api_lock. An unfinished line
    // moves to the buffer's start and the next read appends to it; one longer
    // than kMaxLineBytes is counted, not kept.
    constexpr size_t kReadBytes = 4096;
    char* buffer = nullptr;
    size_t capacity = 0;
    size_t have = 0;  // bytes of an unfinished line at the start of buffer
    bool dropping = false;
    size_t dropped = 0;
    bool drained = false;  // the last read found the pipe empty or emptied it
    pollfd pfds[2] = {{fd, POLLIN, 0}, {mStopFd, POLLIN, 0}};

    auto logDropped = [&] {
        __android_log_print(ANDROID_LOG_ERROR, KIV_THREAD_TAG,
                            "threadLoop: dropped a line of %zu bytes (the limit is %zu)", dropped,
                            kMaxLineBytes);
    };

    while (mListening) {
        // Room for a read and the NUL behind it.
        if (capacity - have < kReadBytes + 1) {
            size_t grown = capacity == 0 ? kReadBytes + 1 : capacity * 2;
            char* bigger = static_cast<char*>(realloc(buffer, grown));
            if (bigger == nullptr) break;
            buffer = bigger;
            capacity = grown;
        }
        ssize_t n = 0;
        if (!drained) {
            n = read(fd, buffer + have, kReadBytes);
            if (n < 0 && errno == EINTR) continue;
            drained = n < 0 && errno == EAGAIN;
        }
        if (drained) {
            drained = false;
            const int wait = mStopFd < 0 ? kNoWakeupSliceMs : -1;
            if (poll(pfds, 2, wait) < 0 && errno != EINTR) break;
            if (pfds[1].revents != 0) {
                // A stop, or one that a registration has taken back since.
                drainStop();
                if (!mListening) break;
            }
            continue;
        }
        if (n <= 0) {
            // End of the stream: a last line without a newline goes out as it is.
            if (dropping) {
                logDropped();
            } else if (have > 0 && mListening) {
                buffer[have] = '\0';
                thermal_client_invoke(buffer);
            }
            break;
        }
        // A short read took all there was: wait before reading again.
        drained = static_cast<size_t>(n) < kReadBytes;
        char* const end = buffer + have + static_cast<size_t>(n);
        char* line = buffer;
        bool scan = true;  // for lines that lie within this read
        KivDispatchBatch batch(this);
        if (dropping || have > 0) {
            // The line begun by an earlier read: what came before has no newline.
            char* newline = static_cast<char*>(memchr(buffer + have, '\n', end - buffer - have));
            if (newline == nullptr) {
                if (dropping) dropped += static_cast<size_t>(n);
                if (dropping) line = end;
                scan = false;
            } else {
                const size_t text = newline - buffer;
                if (dropping || text > kMaxLineBytes) {
                    dropped = dropping ? dropped + text : text;
                    dropping = false;
                    logDropped();
                } else {
                    char after = newline[1];
                    newline[1] = '\0';
                    batch.dispatch(buffer);
                    newline[1] = after;
                }
                line = newline + 1;
            }
        }
        // Far shorter than the limit, each of them.
        if (scan && mListening) line = batch.dispatchLines(line, end, mListening);
        batch.end();
        if (!mListening) break;
        const size_t rest = end - line;
        if (dropping) {
            have = 0;
        } else if (rest > kMaxLineBytes) {
            dropping = true;
            dropped = rest;
            have = 0;
        } else {
            if (line != buffer) memmove(buffer, line, rest);
            have = rest;
        }
    }
    free(buffer);
}
