// The client side of one remote binder: the connections of every thread of
// this process to one service socket.
//
// A synchronous transaction takes an idle connection (or opens one), so slow
// calls of one thread never hold up another's. One-way transactions share a
// single connection under a lock, which keeps them in the order sent. A
// watch connection, never used for transactions, tells liveness locally: the
// kernel hangs it up when the server closes the service or dies.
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
#include <vector>

#include "Connection.h"
#include "PerProcess.h"

namespace android {
namespace hostbinder {

class ConnectionPool {
public:
    // Connects the watch connection without waiting; null when nothing
    // listens at `path` (no socket, or a stale one).
    static std::unique_ptr<ConnectionPool> open(const char* path);
    ~ConnectionPool();

    // Made by the parent of this forked process: the owner abandons it
    // instead of destroying it.
    bool inherited() const { return mGeneration != processGeneration(); }

    // At most one non-blocking system call.
    bool isAlive();
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags);
    const String16& interfaceDescriptor();

private:
    ConnectionPool(const char* path, int watchFd, pid_t serverPid);
    std::unique_ptr<Connection> openConnection();
    std::unique_ptr<Connection> take();
    void giveBack(std::unique_ptr<Connection> connection);
    status_t transactOneway(const FrameHeader& header, const Parcel& data);
    status_t markDead();

    const uint64_t mGeneration = processGeneration();
    const std::string mPath;
    const int mWatchFd;
    // The process that listens on the socket; a connection answered by any
    // other is to a newer service under the same name.
    const pid_t mServerPid;
    std::atomic<bool> mDead{false};

    std::mutex mIdleLock;
    std::vector<std::unique_ptr<Connection>> mIdle;

    std::mutex mOnewayLock;
    std::unique_ptr<Connection> mOneway;

    std::mutex mDescriptorLock;
    bool mHaveDescriptor = false;
    String16 mDescriptor;  // written once, under the lock
};

}  // namespace hostbinder
}  // namespace android
