// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The client side of one remote binder: the connections of every thread of
// this process to one service socket.
//
// A synchronous transaction takes an idle connection (or opens one), so slow
// calls of one thread never hold up another's. Idle connections sit in a
// few slots taken and given back with one atomic exchange each, no lock;
// each thread starts its search at a slot of its own, so a thread that calls
// again finds the connection it used last, on which the server's thread is
// still waiting for it. One-way transactions share a
// single connection under a lock, which keeps them in the order sent. A
// watch connection, never used for transactions, tells liveness locally: the
// kernel hangs it up when the server closes the service or dies. A reply
// received moments ago vouches for the server without asking the watch, so
// that back-to-back calls make no system call for liveness.
//
// The server may close a connection that sits idle here (it frees room when
// it runs short of descriptors) or refuse a new one (a process over its
// bound). A request that provably reached no server, because the send found
// the connection closed or the server closed it with the request unread, is
// sent once more on a new connection; one the server may have read never
// is. When the new connection fails the same way while the watch connection
// stands, the server refused it: that call fails, and the binder lives on.
//
// A pool belongs to the process that made it: in a forked child it is dead,
// and touches none of its connections or locks, which the parent still uses.
#pragma once

#include <binder/Parcel.h>
#include <sys/types.h>
#include <utils/String16.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "Connection.h"
#include "PerProcess.h"
#include "ServiceDirectory.h"

namespace android {
namespace hostbinder {

class ConnectionPool {
public:
    // Connects the watch connection to the socket `name` in `dir` without
    // waiting; null when nothing listens there (no socket, or a stale one)
    // or when its server runs as a user this process does not trust (logged).
    static std::unique_ptr<ConnectionPool> open(std::shared_ptr<const ServiceDirectory> dir,
                                                const std::string& name);
    ~ConnectionPool();

    // Made by the parent of this forked process: the owner abandons it
    // instead of destroying it.
    bool inherited() const { return mGeneration != processGeneration(); }

    // None within kFreshAnswerNs of the latest reply, else at most one
    // non-blocking system call.
    bool isAlive();
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags);
    const String16& interfaceDescriptor();

private:
    ConnectionPool(std::shared_ptr<const ServiceDirectory> dir, std::string path, int watchFd,
                   pid_t serverPid);
    // A connected socket to the service, or -errno; `*pid` and `*uid` name
    // the server.
    static int connectTo(const ServiceDirectory& dir, const std::string& path, bool nonBlocking,
                         pid_t* pid, uid_t* uid);
    // The watch connection's word: at most one non-blocking system call.
    bool watchStands();
    void noteAnswer();
    std::unique_ptr<Connection> openConnection();
    std::unique_ptr<Connection> take();
    void giveBack(std::unique_ptr<Connection> connection);
    status_t transactOneway(const FrameHeader& header, const Parcel& data);

    // How one request fared on one connection.
    enum class Delivery {
        kAnswered,
        kTooLarge,  // nothing sent
        kUnread,    // the server closed the connection without reading it
        kCutOff,    // the server may have read it, then the stream ended
        kFailed,    // a reply that is no reply, or a failure of this side
    };
    Delivery deliver(Connection& connection, const FrameHeader& header, const Parcel& data,
                     Parcel* reply, FrameHeader* answer);
    // A request that a new connection did not take either: refused while
    // the watch connection stands, else the server is gone.
    status_t refusedOrDead();
    status_t markDead();

    const uint64_t mGeneration = processGeneration();
    // Held so that the descriptor in mPath stays the directory checked.
    const std::shared_ptr<const ServiceDirectory> mDir;
    const std::string mPath;
    const int mWatchFd;
    // The process that listens on the socket; a connection answered by any
    // other is to a newer service under the same name.
    const pid_t mServerPid;
    std::atomic<bool> mDead{false};

    // How long a reply vouches for its server. A server that dies within it
    // is found by the next call's own transaction, as one that dies during a
    // call is: the call fails, and the binder is dead from then on. It is far
    // shorter than a server takes to restart, so no call misses a successor,
    // and than killing and reaping one takes, so a caller that has seen the
    // server go finds the binder dead; and longer than a caller takes between
    // one call's reply and its next call.
    static constexpr int64_t kFreshAnswerNs = 50 * 1000;
    // CLOCK_MONOTONIC when the latest reply arrived, refreshed at most every
    // quarter of kFreshAnswerNs so that threads calling at once seldom write
    // it; 0 when none vouches.
    std::atomic<int64_t> mAnswerNs{0};

    // Idle connections kept for reuse, one for each thread that calls at
    // once. A connection given back while every slot is full closes, and a
    // later call pays a connect and the server an accept for a new one: with
    // as few slots as the server has threads, 32 threads calling at once
    // opened a connection about every 45 calls. A slot has a cache line of
    // its own: threads that give back and take their own connections then
    // write different lines, and none of them the line every call reads
    // mDead and mAnswerNs from.
    static constexpr size_t kIdleSlots = 64;
    struct alignas(64) IdleSlot {
        std::atomic<Connection*> connection{nullptr};
    };
    IdleSlot mIdle[kIdleSlots];

    std::mutex mOnewayLock;
    std::unique_ptr<Connection> mOneway;

    std::mutex mDescriptorLock;
    bool mHaveDescriptor = false;
    String16 mDescriptor;  // written once, under the lock
};

}  // namespace hostbinder
}  // namespace android
