/*
 * A scripted "kivd" binder service living in the test process. Each open that is not refused makes
 * a pipe: the read end travels to the client in the reply, and the write end queues until the test
 * collects it with takeWriter(). Binder threads and the test share all state under mLock, and
 * mChanged wakes both sides: calls held back until the test lets them go, and a test waiting for a
 * writer.
 */
#include "ScriptedKivd.h"

#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <fcntl.h>
#include <unistd.h>
#include <utils/String8.h>

namespace kivtest {

using android::NO_ERROR;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;

namespace {
enum : uint32_t { kAdmin = 1, kOpen = 4 };
}  // namespace

sp<ScriptedKivd> ScriptedKivd::publish() {
    sp<ScriptedKivd> daemon = new ScriptedKivd();
    sp<android::IServiceManager> sm = android::defaultServiceManager();
    if (sm == nullptr || sm->addService(String16("kivd"), daemon) != NO_ERROR) return nullptr;
    return daemon;
}

// Closes just the write ends nobody took; one handed out by takeWriter() belongs to its caller.
ScriptedKivd::~ScriptedKivd() {
    for (int fd : mWriters) close(fd);
}

// Writers come out in the order of the opens that made them; -1 when none arrived in time.
int ScriptedKivd::takeWriter(std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(mLock);
    if (!mChanged.wait_for(lock, deadline, [this] { return !mWriters.empty(); })) return -1;
    int fd = mWriters.front();
    mWriters.pop_front();
    return fd;
}

int ScriptedKivd::opens() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mOpens;
}

int ScriptedKivd::attempts() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mAttempts;
}

// Needs no wake-up, as no wait depends on mRefuse.
void ScriptedKivd::refuseOpens(bool refuse) {
    std::lock_guard<std::mutex> lock(mLock);
    mRefuse = refuse;
}

void ScriptedKivd::holdOpens(bool hold) {
    std::lock_guard<std::mutex> lock(mLock);
    mHoldOpens = hold;
    mChanged.notify_all();
}

int ScriptedKivd::heldOpens() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mHeldOpens;
}

// Stays released for good: a later "hold" command returns without blocking.
void ScriptedKivd::releaseAdmin() {
    std::lock_guard<std::mutex> lock(mLock);
    mAdminReleased = true;
    mChanged.notify_all();
}

int ScriptedKivd::heldAdmins() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mHeldAdmins;
}

status_t ScriptedKivd::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                  uint32_t flags) {
    // A call without a reply parcel is accepted but not acted on, so no counter moves.
    if (reply == nullptr) return NO_ERROR;
    switch (code) {
        case kAdmin:
            return admin(data, reply);
        case kOpen:
            return open(reply);
        default:
            return android::UNKNOWN_TRANSACTION;
    }
}

status_t ScriptedKivd::open(Parcel* reply) {
    std::unique_lock<std::mutex> lock(mLock);
    ++mAttempts;
    ++mHeldOpens;
    mChanged.notify_all();
    // The wait gives up mLock, so the test can see the held call and change the script. An open
    // that is not held keeps the lock throughout and never shows up in heldOpens().
    mChanged.wait(lock, [this] { return !mHoldOpens; });
    --mHeldOpens;
    // Checked after the hold, so a refusal set while the call was held still applies. The client
    // then gets a reply without a descriptor, and the call counts as an attempt but not as an
    // open.
    if (mRefuse) return reply->writeNoException();

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return reply->writeNoException();
    ++mOpens;
    mWriters.push_back(ends[1]);
    mChanged.notify_all();
    status_t err = reply->writeNoException();
    if (err != NO_ERROR) {
        close(ends[0]);
        return err;
    }
    // Passing true hands the read end to the parcel, which closes it.
    return reply->writeFileDescriptor(ends[0], true);
}

status_t ScriptedKivd::admin(const Parcel& data, Parcel* reply) {
    data.enforceInterface(String16("kivd"));
    android::String8 command(data.readString16());
    if (command == "hold") {
        std::unique_lock<std::mutex> lock(mLock);
        ++mHeldAdmins;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mAdminReleased; });
        --mHeldAdmins;
        reply->writeNoException();
        return reply->writeString16(String16("released"));
    }
    reply->writeNoException();
    return reply->writeString16(String16("pong"));
}

}  // namespace kivtest
