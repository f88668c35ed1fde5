// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "ConnectionPool.h"

#include <binder/IBinder.h>
#include <errno.h>

#include "Log.h"
#include "ReservedCodes.h"
#include "Sys.h"

namespace android {
namespace hostbinder {

namespace {

// The slot where this thread's search for an idle connection starts.
size_t homeSlot() {
    static std::atomic<size_t> next{0};
    // Drawn once per thread and used for every pool; take() and giveBack() reduce it modulo the
    // slot count, so number 70 starts at slot 6 of 64.
    thread_local const size_t home = next++;
    return home;
}

// Errors of a send that mean the peer had closed the connection: nothing of
// the frame can have been read whole.
bool peerGone(status_t err) { return err == -EPIPE || err == -ECONNRESET || err == -ENOTCONN; }

}  // namespace

// Returns a descriptor the caller must close, or a negative errno with nothing left open. `*pid`
// and `*uid` are meaningful only on success.
int ConnectionPool::connectTo(const ServiceDirectory& dir, const std::string& path,
                              bool nonBlocking, pid_t* pid, uid_t* uid) {
    if (!dir.unchanged()) return -ESTALE;
    int fd = sys::socketSeqpacket(nonBlocking);
    if (fd < 0) return fd;
    int err = sys::connectPath(fd, path.c_str());
    if (err == 0) err = sys::peerCredentials(fd, pid, uid);
    if (err != 0) {
        sys::closeFd(fd);
        return err;
    }
    return fd;
}

std::unique_ptr<ConnectionPool> ConnectionPool::open(std::shared_ptr<const ServiceDirectory> dir,
                                                     const std::string& name) {
    std::string path = dir->socketPath(name);
    pid_t pid;
    uid_t uid;
    int fd = connectTo(*dir, path, true, &pid, &uid);
    if (fd < 0) return nullptr;
    if (!trustedServerUid(uid)) {
        HB_LOGE(
            "refused the service %s: its server (pid %d) runs as uid %u, neither this user "
            "(uid %u) nor root",
            dir->displayPath(name).c_str(), static_cast<int>(pid), static_cast<unsigned>(uid),
            static_cast<unsigned>(sys::effectiveUid()));
        // No pool owns the descriptor yet, so it has to be closed here.
        sys::closeFd(fd);
        return nullptr;
    }
    return std::unique_ptr<ConnectionPool>(
        new ConnectionPool(std::move(dir), std::move(path), fd, pid));
}

ConnectionPool::ConnectionPool(std::shared_ptr<const ServiceDirectory> dir, std::string path,
                               int watchFd, pid_t serverPid)
    : mDir(std::move(dir)), mPath(std::move(path)), mWatchFd(watchFd), mServerPid(serverPid) {}

ConnectionPool::~ConnectionPool() {
    // Empty slots hold null, which delete ignores. No call may still be running on the pool, as a
    // connection taken by one is not in the slots.
    for (IdleSlot& slot : mIdle) delete slot.connection.load();
    sys::closeFd(mWatchFd);
}

bool ConnectionPool::isAlive() {
    if (inherited() || mDead.load(std::memory_order_acquire)) return false;
    const int64_t answered = mAnswerNs.load(std::memory_order_relaxed);
    // A reply 30 microseconds old answers without asking the watch connection; one 60 microseconds
    // old does not. Zero means no reply vouches.
    if (answered != 0 && sys::monotonicNs() - answered < kFreshAnswerNs) return true;
    return watchStands();
}

void ConnectionPool::noteAnswer() {
    const int64_t now = sys::monotonicNs();
    // The stored time is replaced only once it is 12.5 microseconds old, so it may lag the latest
    // reply by that much. This shortens the period a reply vouches for, never lengthens it.
    if (now - mAnswerNs.load(std::memory_order_relaxed) >= kFreshAnswerNs / 4) {
        mAnswerNs.store(now, std::memory_order_relaxed);
    }
}

bool ConnectionPool::watchStands() {
    if (inherited() || mDead.load(std::memory_order_acquire)) return false;
    if (sys::peerHungUp(mWatchFd)) {
        // Death is final: mDead is never cleared, so later calls fail without asking the kernel.
        mDead.store(true, std::memory_order_release);
        return false;
    }
    return true;
}

status_t ConnectionPool::markDead() {
    mDead.store(true, std::memory_order_release);
    return DEAD_OBJECT;
}

status_t ConnectionPool::refusedOrDead() {
    if (!watchStands()) return DEAD_OBJECT;
    HB_LOGW(
        "the server (pid %d) refused a new connection, closing it unread (this process, or "
        "all its clients, at a bound on its descriptors); the call fails",
        static_cast<int>(mServerPid));
    // mDead stays unset, so the next call tries the server again.
    return FAILED_TRANSACTION;
}

std::unique_ptr<Connection> ConnectionPool::openConnection() {
    // A service that has gone may already have a successor under the same
    // name; the watch connection shows the death before any successor exists.
    if (!watchStands()) return nullptr;
    pid_t pid;
    uid_t uid;
    // Blocking, unlike the watch connection, because a synchronous call waits on it for its reply.
    int fd = connectTo(*mDir, mPath, false, &pid, &uid);
    if (fd < 0) return nullptr;
    // Checked after connecting, since the server may have been replaced between the look at the
    // watch connection and the connect.
    if (pid != mServerPid || !trustedServerUid(uid)) {
        sys::closeFd(fd);
        return nullptr;
    }
    return std::make_unique<Connection>(fd);
}

std::unique_ptr<Connection> ConnectionPool::take() {
    const size_t home = homeSlot();
    for (size_t i = 0; i < kIdleSlots; ++i) {
        std::atomic<Connection*>& slot = mIdle[(home + i) % kIdleSlots].connection;
        // A plain load first avoids writing to the cache line of an empty slot. A stale null only
        // means that a connection is overlooked.
        if (slot.load(std::memory_order_relaxed) == nullptr) continue;
        // Another thread may have emptied the slot since the load, so the exchange decides who
        // owns the connection. Its acquire pairs with the release in giveBack(), making the
        // previous user's changes to the connection visible here.
        if (Connection* c = slot.exchange(nullptr, std::memory_order_acquire)) {
            return std::unique_ptr<Connection>(c);
        }
    }
    return openConnection();
}

void ConnectionPool::giveBack(std::unique_ptr<Connection> connection) {
    const size_t home = homeSlot();
    for (size_t i = 0; i < kIdleSlots; ++i) {
        std::atomic<Connection*>& slot = mIdle[(home + i) % kIdleSlots].connection;
        // Set afresh for each slot, because a failed compare_exchange_strong overwrites it with
        // the slot's current value.
        Connection* empty = nullptr;
        if (slot.load(std::memory_order_relaxed) == nullptr &&
            slot.compare_exchange_strong(empty, connection.get(), std::memory_order_release,
                                         std::memory_order_relaxed)) {
            // The slot owns the connection from the exchange on, and another thread may already be
            // using it; release() only forgets the pointer.
            connection.release();
            return;
        }
    }
    // Every slot is full: this one closes.
}

status_t ConnectionPool::transactOneway(const FrameHeader& header, const Parcel& data) {
    // Held through the send and its retry, so no other one-way call can slip in between.
    std::lock_guard<std::mutex> lock(mOnewayLock);
    for (bool retried = false;; retried = true) {
        if (mOneway == nullptr) {
            mOneway = openConnection();
            if (mOneway == nullptr) return markDead();
        }
        status_t err = mOneway->sendFrame(header, data);
        // FAILED_TRANSACTION from sendFrame means that nothing was sent, so the connection stays
        // usable for the next call.
        if (err == NO_ERROR || err == FAILED_TRANSACTION) return err;
        mOneway.reset();
        // After any other error it is not certain that the server got nothing, so the call is not
        // sent again.
        if (!peerGone(err)) return FAILED_TRANSACTION;
        mAnswerNs.store(0, std::memory_order_relaxed);
        // The earlier calls on it were all read: the server closes a
        // connection that carries one-way calls only when it stops or
        // refuses it at once. So this one cannot overtake them.
        if (retried) return refusedOrDead();
    }
}

ConnectionPool::Delivery ConnectionPool::deliver(Connection& connection, const FrameHeader& header,
                                                 const Parcel& data, Parcel* reply,
                                                 FrameHeader* answer) {
    status_t err = connection.sendFrame(header, data);
    if (err == FAILED_TRANSACTION) return Delivery::kTooLarge;
    // Only kUnread lets transact() send the request again, so it is reserved for errors that prove
    // the request was not read whole.
    if (err != NO_ERROR) return peerGone(err) ? Delivery::kUnread : Delivery::kFailed;
    switch (connection.readFrame(Connection::Wait::kForFrame, answer, reply)) {
        case Connection::ReadResult::kFrame:
            return answer->kind == kFrameReply ? Delivery::kAnswered : Delivery::kFailed;
        case Connection::ReadResult::kUnreadReset:
            return Delivery::kUnread;
        case Connection::ReadResult::kClosed:
            // An orderly end of stream does not show whether the request was read; repeating it
            // could run the call twice.
            return Delivery::kCutOff;
        case Connection::ReadResult::kMalformed:
        case Connection::ReadResult::kWouldBlock:
            break;
    }
    return Delivery::kFailed;
}

status_t ConnectionPool::transact(uint32_t code, const Parcel& data, Parcel* reply,
                                  uint32_t flags) {
    // Emptied before the first return, so that a failed call leaves no earlier reply behind.
    if (reply != nullptr) reply->freeData();
    if (data.dataSize() > kMaxFrameData) return FAILED_TRANSACTION;
    if (inherited() || mDead.load(std::memory_order_acquire)) return DEAD_OBJECT;

    FrameHeader header;
    header.kind = kFrameRequest;
    header.code = code;
    header.flags = flags;
    if ((flags & IBinder::FLAG_ONEWAY) != 0) return transactOneway(header, data);

    Parcel discarded;
    // The answer is read even when the caller wants none; left in the socket, it would be taken
    // for the reply to the next call.
    Parcel* out = reply != nullptr ? reply : &discarded;
    std::unique_ptr<Connection> connection = take();
    for (bool retried = false;; retried = true) {
        if (connection == nullptr) return markDead();
        FrameHeader answer;
        switch (deliver(*connection, header, data, out, &answer)) {
            case Delivery::kAnswered:
                noteAnswer();
                // Bytes behind the reply answer no request; kept, they would
                // become the reply of the next call on this connection.
                if (!connection->hasBufferedBytes()) giveBack(std::move(connection));
                // The service's own status, which may be an error; the connection is reused all
                // the same.
                return answer.status;
            case Delivery::kTooLarge:
                // Nothing was sent, so the connection is still at a frame boundary and can be
                // reused.
                giveBack(std::move(connection));
                return FAILED_TRANSACTION;
            case Delivery::kUnread:
                out->freeData();
                // The server closed a connection: it may be gone, so no
                // earlier reply vouches for it any more.
                mAnswerNs.store(0, std::memory_order_relaxed);
                // For example, an idle connection turns out closed, the request goes out on a new
                // one, and if that is closed unread too, the call ends here.
                if (retried) return refusedOrDead();
                // Likely one the server closed while it was idle here.
                connection = openConnection();
                // Continues the for loop, whose step sets `retried`; this is what limits the call
                // to two attempts.
                continue;
            case Delivery::kCutOff:
                out->freeData();
                return markDead();
            case Delivery::kFailed:
                // A server that answers nonsense loses this connection, not the binder.
                out->freeData();
                return FAILED_TRANSACTION;
        }
    }
}

const String16& ConnectionPool::interfaceDescriptor() {
    static const String16* empty = new String16();
    // Must precede the lock: a mutex copied by fork() may be held by a thread that does not exist
    // in the child.
    if (inherited()) return *empty;
    // Held during the transaction, so threads asking at once cause one request. transact() does
    // not take this lock, so there is no deadlock.
    std::lock_guard<std::mutex> lock(mDescriptorLock);
    if (!mHaveDescriptor) {
        Parcel data, reply;
        String16 descriptor;
        if (transact(kInterfaceTransaction, data, &reply, 0) != NO_ERROR ||
            reply.readString16(&descriptor) != NO_ERROR) {
            // The failure is not remembered; the next caller asks the server again.
            return *empty;
        }
        mDescriptor = descriptor;
        mHaveDescriptor = true;
    }
    // The reference outlives the lock, which works because mDescriptor does not change once it is
    // set.
    return mDescriptor;
}

}  // namespace hostbinder
}  // namespace android
