// The serving side of this process: the published services' listening
// sockets, the connections accepted on them, and the pool of threads that
// runs incoming transactions.
//
// Every pool thread waits in epoll_wait on one epoll descriptor; each source
// is armed one-shot, so exactly one thread wakes for a request, reads it,
// runs the transaction, writes the reply, and reads on until the socket is
// empty before re-arming the connection. Frames of one connection are thus
// handled in order, different connections at once. Threads are started on demand, up to the pool's
// limit, when the last idle one takes an event.
#pragma once

#include <binder/IBinder.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "PerProcess.h"

namespace android {
namespace hostbinder {

// A forked child gets a server of its own, empty: the parent's listening
// sockets and connections stay the parent's.
class Server {
public:
    static Server& instance();
    // The local object published at `path` by this process, or null;
    // creates no server in a process that never published anything.
    static sp<IBinder> findLocalService(const std::string& path);

    // Serves `binder` on `listenFd` (bound at `path`, listening,
    // non-blocking; taken over). `dev`/`ino` identify the socket file so that
    // stop removes only its own.
    void publish(const std::string& path, int listenFd, const sp<IBinder>& binder, dev_t dev,
                 ino_t ino);

    void startPool();
    void setMaxThreads(size_t maxThreads);
    // The calling thread serves until stop.
    void joinPool();
    // Closes every published service and its connections; pool threads and
    // joined threads return. Nothing to do in a process without a server.
    static void stopExisting();

private:
    struct Listener;
    struct Peer;

    friend class PerProcess<Server>;
    Server();
    ~Server();
    void loop();
    void spawnThreadLocked();
    void accept(uint64_t id, const std::shared_ptr<Listener>& listener);
    void serve(uint64_t id, const std::shared_ptr<Peer>& peer);
    void rearm(int fd, uint64_t id, uint32_t events);
    void dropPeer(uint64_t id, const std::shared_ptr<Peer>& peer);

    sp<IBinder> localService(const std::string& path);
    void stop();

    const int mEpoll;
    const int mWake;  // readable while the pool is stopping

    std::mutex mLock;
    std::unordered_map<uint64_t, std::shared_ptr<Listener>> mListeners;
    std::unordered_map<uint64_t, std::shared_ptr<Peer>> mPeers;
    uint64_t mNextId = 1;  // 0 is the wake event
    bool mStopping = false;
    bool mPoolStarted = false;
    size_t mMaxThreads = 15;
    size_t mThreads = 0;  // pool threads and joined threads
    size_t mIdle = 0;     // of those, waiting for an event
    unsigned mThreadNumber = 0;
};

}  // namespace hostbinder
}  // namespace android
