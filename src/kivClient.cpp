// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The service interface and its proxy, and the library's thread class with its
// transaction mode (its listener mode is in kivListener.cpp).

#include <android/log.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/TextOutput.h>
#include <errno.h>
#include <fcntl.h>
#include <kivc/IKivService.h>
#include <kivc/KIVClientThread.h>
#include <kivc/KivProtocol.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <new>
#include <string>
#include <type_traits>

#include "kivBinding.h"
#include "kivDumpText.h"
#include "kivFork.h"
#include "kivInternal.h"
#include "kivThreadState.h"

using android::IBinder;
using android::IInterface;
using android::IServiceManager;
using android::Parcel;
using android::sp;
using android::String16;
using android::String8;

namespace {

const String16 service_name_string(kivc::kServiceName);

// A dump and its newline, printed to aout at once; straight to aout when they
// could not be kept whole.
void printParcel(const Parcel& parcel) {
    kivc::DumpText text;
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

// Text arguments go into the request as the caller has them: the exported
// operations' String16, or the library's own callers' UTF-8, converted on
// the way in.
void writeText(Parcel* data, const String16& text) { data->writeString16(text); }
void writeText(Parcel* data, const char* text) { data->writeUtf8AsUtf16(text); }

// For the log lines.
String8 utf8(const String16& text) { return String8(text); }
String8 utf8(const char* text) { return String8(text); }

// The frame of the two calls that answer with a text: sends `data` as
// transaction `code` and hands the reply text to `deliver` while the reply
// lives, giving true; false after `logException` has reported the exception
// code. A successful reply is printed to aout.
template <typename Deliver, typename LogException>
bool replyText(IBinder* remote, uint32_t code, const Parcel& data, Deliver deliver,
               LogException logException) {
    Parcel reply;
    remote->transact(code, data, &reply, 0);
    int32_t exception = reply.readExceptionCode();
    if (exception != 0) {
        logException(exception);
        return false;
    }
    size_t length = 0;
    const char16_t* text = reply.readString16Inplace(&length);
    printParcel(reply);
    // A null or malformed string reads as the empty one.
    deliver(text != nullptr ? text : u"", text != nullptr ? length : 0);
    return true;
}

template <typename Text, typename Deliver>
bool adminCall(IBinder* remote, const Text& command, Deliver deliver) {
    Parcel data;
    data.writeInterfaceToken(IKivService::descriptor);
    writeText(&data, command);
    printParcel(data);
    return replyText(remote, kivc::kAdminTransaction, data, deliver, [&](int32_t code) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "KivClient::admin(%s) - Exception code: %d",
                            utf8(command).string(), code);
    });
}

template <typename Text, typename Deliver>
bool getCall(IBinder* remote, const Text& name, const Text& property, Deliver deliver) {
    Parcel data;
    data.writeInterfaceToken(IKivService::descriptor);
    writeText(&data, name);
    writeText(&data, property);
    return replyText(remote, kivc::kGetPropertyTransaction, data, deliver, [&](int32_t code) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr,
                            "KivClient::get_property(%s.%s) - Exception code: %d",
                            utf8(name).string(), utf8(property).string(), code);
    });
}

template <typename Text>
void setCall(IBinder* remote, const Text& name, const Text& property, const Text& value) {
    Parcel data, reply;
    data.writeInterfaceToken(IKivService::descriptor);
    writeText(&data, name);
    writeText(&data, property);
    writeText(&data, value);
    remote->transact(kivc::kSetPropertyTransaction, data, &reply, IBinder::FLAG_ONEWAY);
}

// The open transaction on `remote`: the descriptor from the reply, copied by
// `copy` before the reply (which owns it) goes; -1 when it carried none.
template <typename Text, typename Copy>
int openCall(IBinder* remote, const Text& name, int mode, Copy copy) {
    Parcel data, reply;
    data.writeInterfaceToken(IKivService::descriptor);
    writeText(&data, name);
    data.writeInt32(mode);
    remote->transact(kivc::kOpenTransaction, data, &reply, 0);
    reply.readExceptionCode();
    int fd = reply.readFileDescriptor();
    return fd < 0 ? -1 : copy(fd);
}

int callerCopy(int fd) { return dup(fd); }

int libraryCopy(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// A reply text as the exported operations return it.
struct NewString16 {
    String16* text = nullptr;
    void operator()(const char16_t* units, size_t length) { text = new String16(units, length); }
};

}  // namespace

String16* KivClient::admin(const String16& command) {
    NewString16 reply;
    adminCall(remote(), command, std::ref(reply));
    return reply.text;
}

int KivClient::open(const String16& name, int mode) {
    return openCall(remote(), name, mode, callerCopy);
}

String16* KivClient::get_property(const String16& name, const String16& property) {
    NewString16 value;
    getCall(remote(), name, property, std::ref(value));
    return value.text;
}

void KivClient::set_property(const String16& name, const String16& property,
                             const String16& value) {
    setCall(remote(), name, property, value);
}

namespace {
auto deliverTo(kivc::ReplyText& out) {
    return [&out](const char16_t* text, size_t length) { out.take(text, length); };
}
}  // namespace

int kiv_proxy_admin(IBinder* remote, const char* command, kivc::ReplyText& out) {
    return adminCall(remote, command, deliverTo(out)) ? 0 : -1;
}

int kiv_proxy_get(IBinder* remote, const char* name, const char* property, kivc::ReplyText& out) {
    return getCall(remote, name, property, deliverTo(out)) ? 0 : -1;
}

void kiv_proxy_set(IBinder* remote, const char* name, const char* property, const char* value) {
    setCall(remote, name, property, value);
}

int kiv_proxy_open(IBinder* remote, const char* name, int mode) {
    return openCall(remote, name, mode, callerCopy);
}

int kiv_proxy_open_for_library(const kivc::Binding& bound, const char* name, int mode) {
    if (!bound.local()) return openCall(bound.binder(), name, mode, libraryCopy);
    // A service object of this process hands out a descriptor of its own.
    int fd = bound.service()->open(String16(name), mode);
    if (fd < 0) return -1;
    int copy = libraryCopy(fd);
    close(fd);
    return copy;
}

int KivClient::dump(int, const android::Vector<String16>&) { return 0; }

// --- KIVClientThread ----------------------------------------------------------

namespace {

// The class as callers compiled against it before its state moved into the
// reserved bytes: its size, alignment and listed fields' offsets stay.
struct LegacyLayout : android::Thread {
    std::atomic<bool> mListening;
    pthread_cond_t mDoneCond;
    pthread_mutex_t mDoneLock;
    kiv_transact_t* mTransact;
    int32_t mOp;
    std::string mName;
    std::string mProperty;
    std::string mValue;
    String8 mReply;
    bool mInCall, mWaiting, mDone, mArmed, mActive;
    int mStopFd;
    uint32_t mGeneration;
};

// `fd` itself, or a close-on-exec copy above 2 of it (the original closed)
// when the kernel handed out one of the standard descriptors, so that nothing
// written to standard output can ever reach it. -1 stays -1.
int aboveStdio(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

constexpr char kNan[4] = {'N', 'A', 'N', '\0'};

bool wantsReply(int32_t op) { return op == KIV_OP_ADMIN || op == KIV_OP_GET; }

}  // namespace

KIVClientThread::KIVClientThread() : Thread(true), mListening(false), mTransact(nullptr) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&mDoneCond, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_init(mDoneLock.native(), nullptr);
    ::new (static_cast<void*>(mOwn)) KivThreadState(*this);
}

KIVClientThread::~KIVClientThread() {
    KivThreadState::of(*this).~KivThreadState();
    pthread_mutex_destroy(mDoneLock.native());
    pthread_cond_destroy(&mDoneCond);
}

void KIVClientThread::exec(kiv_transact_t* transact, int64_t timeout_ns) {
    KivThreadState::of(*this).exec(transact, timeout_ns);
}

void KIVClientThread::stop() { KivThreadState::of(*this).stop(); }

bool KIVClientThread::threadLoop() {
    KivThreadState& state = KivThreadState::of(*this);
    if (mTransact == nullptr) {
        state.runListener();
    } else {
        state.runTransaction();
    }
    return false;
}

// --- The state behind the reserved bytes, and transaction mode -----------------

#pragma GCC diagnostic push
// The offsets of fields of a class with a virtual base: the compilers give
// them for the class's own fields, which is all this asks.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
KivThreadState::KivThreadState(KIVClientThread& thread)
    : mThread(thread),
      mStopFd(aboveStdio(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))),
      mGeneration(kivc::forkGeneration()) {
    using Thread = KIVClientThread;
    static_assert(sizeof(Thread) == sizeof(LegacyLayout), "the class's size stays");
    static_assert(alignof(Thread) == alignof(LegacyLayout), "the class's alignment stays");
    static_assert(offsetof(Thread, mListening) == offsetof(LegacyLayout, mListening), "");
    static_assert(offsetof(Thread, mDoneCond) == offsetof(LegacyLayout, mDoneCond), "");
    static_assert(offsetof(Thread, mDoneLock) == offsetof(LegacyLayout, mDoneLock), "");
    static_assert(offsetof(Thread, mTransact) == offsetof(LegacyLayout, mTransact), "");
    static_assert(
        sizeof(DoneLock) == sizeof(pthread_mutex_t) && std::is_standard_layout<DoneLock>::value,
        "mDoneLock is laid out as the mutex it wraps");
    static_assert(sizeof(KivThreadState) <= sizeof(Thread::mOwn) &&
                      alignof(KivThreadState) <= alignof(Thread::Reserved),
                  "the state fits the reserved bytes");
    if (mStopFd < 0) {
        __android_log_print(ANDROID_LOG_WARN, KIV_THREAD_TAG,
                            "no stop descriptor (%s): the listener polls for stop()",
                            strerror(errno));
    }
    kivc::trackForFork(mStopFd);
}
#pragma GCC diagnostic pop

KivThreadState::~KivThreadState() { releaseStopFd(); }

KivThreadState& KivThreadState::of(KIVClientThread& thread) {
    return *std::launder(reinterpret_cast<KivThreadState*>(thread.mOwn));
}

bool KivThreadState::inherited() const { return mGeneration != kivc::forkGeneration(); }

// In a forked child the fork handler has closed it already, and its number
// may be the child's own by now.
void KivThreadState::releaseStopFd() {
    if (mStopFd < 0) return;
    if (!inherited()) {
        kivc::untrackForFork(mStopFd);
        close(mStopFd);
    }
    mStopFd = -1;
}

void KivThreadState::exec(kiv_transact_t* transact, int64_t timeout_ns) {
    Hold hold(mThread.mDoneLock);
    releaseStopFd();
    if (mInCall && mThread.isRunning()) {
        // Still inside a call that ran out of time: no call, and no buffer
        // left looking like a reply.
        if (wantsReply(transact->op)) memcpy(transact->value, kNan, sizeof kNan);
        if (transact->op == KIV_OP_SET) transact->result = -1;
        return;
    }
    // A thread that has delivered its reply ends at once; wait for it so that
    // this start is not refused as "already running". It takes no lock on
    // its way out.
    if (mThread.isRunning()) mThread.join();

    mThread.mTransact = transact;
    takeCopies(transact);
    mInCall = true;
    mWaiting = true;
    mDone = false;
    if (mThread.run("KIVClientThread", 0, 0) != android::NO_ERROR) mInCall = false;
    if (timeout_ns != 0) waitForReply(transact, timeout_ns);
    // From here on the worker's result and reply are dropped.
    mWaiting = false;
}

void KivThreadState::takeCopies(const kiv_transact_t* transact) {
    mOp = transact->op;
    mName = transact->name != nullptr ? transact->name : "";
    mProperty = transact->property != nullptr ? transact->property : "";
    mValue = transact->op == KIV_OP_SET && transact->value != nullptr ? transact->value : "";
}

void KivThreadState::waitForReply(kiv_transact_t* transact, int64_t timeout_ns) {
    timespec deadline = kiv_deadline_after(timeout_ns);
    // Only a wake-up can bring completion. ETIMEDOUT ends the wait, and so
    // does EINVAL: a negative timeout can leave the deadline's nanoseconds
    // negative, and retrying such a wait would spin without ever unlocking.
    int rc = 0;
    while (!mDone && rc == 0) {
        rc = pthread_cond_timedwait(&mThread.mDoneCond, mThread.mDoneLock.native(), &deadline);
    }
    if (mDone) return;
    __android_log_print(ANDROID_LOG_ERROR, KIV_THREAD_TAG, "transaction timeout!");
    mThread.requestExit();
    if (wantsReply(transact->op)) memcpy(transact->value, kNan, sizeof kNan);
}

void KivThreadState::runTransaction() {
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

    Hold hold(mThread.mDoneLock);
    mInCall = false;
    if (!mWaiting) return;
    kiv_transact_t* transact = mThread.mTransact;
    if (called) transact->result = result;
    if (called && result == 0 && wantsReply(mOp)) strcpy(transact->value, mReply.string());
    mDone = true;
    pthread_cond_signal(&mThread.mDoneCond);
}
