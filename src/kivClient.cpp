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
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "kivInternal.h"

using android::IBinder;
using android::IInterface;
using android::IServiceManager;
using android::Parcel;
using android::sp;
using android::String16;
using android::String8;

namespace {

const String16 service_name_string("kivd");

enum : uint32_t {
    ADMIN_TRANSACTION = IBinder::FIRST_CALL_TRANSACTION,
    GET_PROPERTY_TRANSACTION,
    SET_PROPERTY_TRANSACTION,
    OPEN_TRANSACTION,
};

void printParcel(const Parcel& parcel) {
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
    if (service == nullptr) abort();
    return service;
}

String16* KivClient::admin(const String16& command) {
    Parcel data, reply;
    data.writeInterfaceToken(descriptor);
    data.writeString16(command);
    printParcel(data);
    remote()->transact(ADMIN_TRANSACTION, data, &reply, 0);
    int32_t code = reply.readExceptionCode();
    if (code != 0) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "KivClient::admin(%s) - Exception code: %d",
                            String8(command).string(), code);
        return nullptr;
    }
    String16 text = reply.readString16();
    printParcel(reply);
    return new String16(text);
}

int KivClient::open(const String16& name, int mode) {
    Parcel data, reply;
    data.writeInterfaceToken(descriptor);
    data.writeString16(name);
    data.writeInt32(mode);
    remote()->transact(OPEN_TRANSACTION, data, &reply, 0);
    reply.readExceptionCode();
    int fd = reply.readFileDescriptor();
    return fd < 0 ? -1 : dup(fd);
}

String16* KivClient::get_property(const String16& name, const String16& property) {
    Parcel data, reply;
    data.writeInterfaceToken(descriptor);
    data.writeString16(name);
    data.writeString16(property);
    remote()->transact(GET_PROPERTY_TRANSACTION, data, &reply, 0);
    int32_t code = reply.readExceptionCode();
    if (code != 0) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr,
                            "KivClient::get_property(%s.%s) - Exception code: %d",
                            String8(name).string(), String8(property).string(), code);
        return nullptr;
    }
    String16 text = reply.readString16();
    printParcel(reply);
    return new String16(text);
}

void KivClient::set_property(const String16& name, const String16& property,
                             const String16& value) {
    Parcel data, reply;
    data.writeInterfaceToken(descriptor);
    data.writeString16(name);
    data.writeString16(property);
    data.writeString16(value);
    remote()->transact(SET_PROPERTY_TRANSACTION, data, &reply, IBinder::FLAG_ONEWAY);
}

int KivClient::dump(int, const android::Vector<String16>&) { return 0; }

// --- KIVClientThread -------------------------------------------------------

namespace {

constexpr char kNan[4] = {'N', 'A', 'N', '\0'};
constexpr int kNotUpPauseMs = 2000;
constexpr int kEventMode = 0777;

bool wantsReply(int32_t op) { return op == KIV_OP_ADMIN || op == KIV_OP_GET; }

}  // namespace

KIVClientThread::KIVClientThread()
    : Thread(true),
      mListening(false),
      mTransact(nullptr),
      mPipeFd(-1),
      mOp(0),
      mInCall(false),
      mWaiting(false),
      mDone(false),
      mStopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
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
    if (mStopFd >= 0) close(mStopFd);
}

void KIVClientThread::exec(kiv_transact_t* transact, int64_t timeout_ns) {
    pthread_mutex_lock(&mDoneLock);
    if (mInCall && isRunning()) {
        // Still inside a call that ran out of time: no call, and no buffer
        // left looking like a reply.
        if (wantsReply(transact->op)) memcpy(transact->value, kNan, sizeof kNan);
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
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec deadline = kiv_deadline(static_cast<int32_t>(now.tv_sec),
                                         static_cast<int32_t>(now.tv_nsec), timeout_ns);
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
            result = kiv_set(mName.c_str(), mProperty.c_str(), mValue.c_str());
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

void KIVClientThread::listen(const char* name) {
    mListening = true;
    run(name, 0, 0);
}

void KIVClientThread::stop() {
    if (!isRunning()) return;
    mListening = false;
    uint64_t one = 1;
    ssize_t n = write(mStopFd, &one, sizeof one);
    (void)n;  // the counter cannot overflow from a handful of stops
    requestExitAndWait();
    pthread_cond_broadcast(&mDoneCond);
}

bool KIVClientThread::waitForStop(int ms) {
    if (!mListening) return true;
    pollfd pfd{mStopFd, POLLIN, 0};
    int rc;
    do {
        rc = poll(&pfd, 1, ms);
    } while (rc < 0 && errno == EINTR);
    return !mListening;
}

void KIVClientThread::runListener() {
    // listen() has set mListening before the thread started; a stop() since
    // then has cleared it again, and its wake-up stays pending unless this
    // object was stopped before and is listening anew.
    uint64_t pending;
    if (mListening && read(mStopFd, &pending, sizeof pending) < 0) pending = 0;
    signal(SIGPIPE, SIG_IGN);
    while (mListening) {
        int fd = kiv_open("*", kEventMode);
        if (fd == -1) continue;
        if (fd == KIV_UNREACHABLE) {
            __android_log_print(ANDROID_LOG_ERROR, KIV_THREAD_TAG,
                                "threadLoop: kivd is not up, retrying...");
            waitForStop(kNotUpPauseMs);
            continue;
        }
        mPipeFd = fd;
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY ||
            fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            __android_log_print(ANDROID_LOG_ERROR, KIV_THREAD_TAG,
                                "threadLoop: failed to open pipe to kivd.");
        } else {
            readEvents(fd);
        }
        close(fd);
        mPipeFd = -1;
    }
    pthread_cond_broadcast(&mDoneCond);
}

void KIVClientThread::readEvents(int fd) {
    // Lines are handed over one at a time, newline kept, each NUL-terminated
    // in a buffer that grows to the longest line and is reused.
    char chunk[4096];
    char* line = nullptr;
    size_t capacity = 0;
    size_t length = 0;
    pollfd pfds[2] = {{fd, POLLIN, 0}, {mStopFd, POLLIN, 0}};

    auto append = [&](const char* p, size_t n) {
        if (length + n + 1 > capacity) {
            size_t grown = capacity == 0 ? 128 : capacity;
            while (grown < length + n + 1) grown *= 2;
            char* bigger = static_cast<char*>(realloc(line, grown));
            if (bigger == nullptr) return false;
            line = bigger;
            capacity = grown;
        }
        memcpy(line + length, p, n);
        length += n;
        line[length] = '\0';
        return true;
    };

    bool ok = true;
    while (ok && mListening) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            if (poll(pfds, 2, -1) < 0 && errno != EINTR) break;
            if (pfds[1].revents != 0) break;
            continue;
        }
        if (n <= 0) {
            // End of the stream: a last line without a newline goes out as it is.
            if (length > 0 && mListening) thermal_client_invoke(line);
            break;
        }
        const char* p = chunk;
        const char* end = chunk + n;
        while (p < end) {
            const char* newline = static_cast<const char*>(memchr(p, '\n', end - p));
            const char* stop = newline != nullptr ? newline + 1 : end;
            ok = append(p, stop - p);
            if (!ok) break;
            p = stop;
            if (newline != nullptr) {
                thermal_client_invoke(line);
                length = 0;
                if (!mListening) break;
            }
        }
    }
    free(line);
}
