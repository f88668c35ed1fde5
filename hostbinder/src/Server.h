// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The serving side of this process: the published services' listening
// sockets, the connections accepted on them, and the pool of threads that
// runs incoming transactions.
//
// A connection belongs to one thread at a time, which reads its frames in
// order and runs them, so frames of one connection are handled in order and
// different connections at once. Two ways lead a thread to a connection:
//
// - Waiting: idle threads wait in epoll_wait on one epoll descriptor, where
//   every connection that no thread holds is armed one-shot; exactly one
//   thread wakes for a request.
// - Staying: a thread that has just replied stays on its connection and
//   reads the caller's next request directly, as a thread of a raw ping-pong
//   does: a warm synchronous call then costs the server one receive and one
//   send. It stays only while another thread waits in epoll_wait (or one is
//   being started), so new requests elsewhere are never left without a
//   thread, and for at most kStayMs without a request; then it arms the
//   connection and waits like the others.
//
// Threads are started on demand, up to the pool's limit, when the last
// waiting one takes an event; when one cannot be started, the pool goes on
// with the threads it has. So every connection with traffic keeps a thread
// of its own until the pool is at its limit, and a request never waits in
// epoll while a thread could be started for it.
//
// A frame's bytes are read as they arrive, so a connection holds at most one
// unfinished frame's bytes (and its descriptors); one that leaves a frame
// unfinished for longer than the stall time is dropped, and one that does
// not take its reply within that time as well.
//
// Descriptors are shared out among the client processes (ClientLedger.h): a
// new connection over a bound is closed at once, unless closing idle
// connections of the client that holds the most makes room. When accept
// finds no free descriptor at all, the listening socket rests for a short
// back-off while the connections there are served. Such events are logged
// per episode (PressureLog.h).
#pragma once

#include <binder/HostClients.h>
#include <binder/IBinder.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ClientLedger.h"
#include "Connection.h"
#include "PerProcess.h"
#include "PressureLog.h"

namespace android {
namespace hostbinder {

// A forked child gets a server of its own, empty: the parent's listening
// sockets and connections stay the parent's.
class Server {
public:
    static constexpr int kDefaultStallMs = 10000;
    // How long a thread that has replied waits on its connection for the
    // next request before it goes back to waiting for any.
    static constexpr int kStayMs = 20;

    static Server& instance();
    // The local object published at `path` by this process, or null;
    // creates no server in a process that never published anything.
    static sp<IBinder> findLocalService(const std::string& path);

    // Serves `binder` on `listenFd` (bound at `path`, listening,
    // non-blocking; taken over). `dev`/`ino` identify the socket file so that
    // stop removes only its own. An error (logged) when epoll cannot watch
    // the socket: it is closed then, and the file removed.
    status_t publish(const std::string& path, int listenFd, const sp<IBinder>& binder, dev_t dev,
                     ino_t ino);

    void startPool();
    void setMaxThreads(size_t maxThreads);
    // See getServingThreadCountForHost; 0 in a process without a server.
    static size_t servingThreadsOfThisProcess();
    // See holdForCallingClient.
    std::unique_ptr<ClientHold> hold(const ClientProcess& client, std::string* why);
    // The calling thread serves until stop; after a stop of the pool it
    // returns at once, until startPool starts a new one.
    void joinPool();
    // Closes every published service and its connections; pool threads and
    // joined threads return. Nothing to do in a process without a server.
    static void stopExisting();

private:
    struct Listener;
    struct Peer;
    struct Call;
    struct Event;
    class Hold;
    // Why a connection is dropped, for its log line.
    enum class Drop {
        kNone,     // it is not: it waits in epoll for more
        kQuietly,  // the peer has gone, or a reply could not be sent: no line
        kMalformed,
        kStalled,  // a frame unfinished for the stall time
        kOutOfMemory,
        kUnwatched,  // epoll_ctl refused it
    };

    friend class PerProcess<Server>;
    Server();
    ~Server();

    // The pool's threads.
    void loop();
    // Waits in epoll_wait for the next thing to do.
    Event nextEvent();
    void leavePool();
    void spawnThreadLocked();

    // Accepting connections.
    void accept(uint64_t id, const std::shared_ptr<Listener>& listener);
    // Serves the new connection `fd`, or closes it when there is no room for
    // it; false when the listener was stopped meanwhile.
    bool admit(uint64_t listenerId, const std::shared_ptr<Listener>& listener, int fd);
    // Whether `client` may have one more of `kind`, once idle connections
    // have been closed if that makes room. A refused connection is logged;
    // for a kept descriptor `*why` says why instead.
    bool makeRoomLocked(const ClientProcess& client, ClientLedger::Kind kind, size_t limit,
                        std::string* why);
    // Closes a few idle connections of the client that holds the most among
    // those that have such; how many.
    size_t closeIdleLocked();
    void pauseAccepting(uint64_t id, Listener& listener, int err);
    void resumeAcceptingLocked(int64_t now);
    // When a back-off ends or an episode is due to be summed up; 0 if never.
    int64_t pressureDueLocked() const;
    void release(const ClientProcess& client);

    // Serving a connection: serve takes peer.reading, which the others
    // below REQUIRE.
    void serve(const std::shared_ptr<Peer>& peer);
    // Reads the next request into `call`: true when one is there; otherwise
    // `*drop` says why the peer goes, or kNone when it waits for more.
    bool receive(const std::shared_ptr<Peer>& peer, Connection::Wait wait, Call* call, Drop* drop);
    // Runs the request and sends its reply; false when the reply cannot go out.
    bool run(Peer& peer, Call& call);
    bool sendReply(Peer& peer, uint32_t code, status_t status, Parcel& reply);
    // After a reply: whether the thread reads the peer's next request itself,
    // and how that read waits.
    bool staysWith(const Peer& peer, Connection::Wait* wait) const;
    bool mayStay() const;
    // Hands the peer back to epoll_wait; lets go of `reading`.
    void waitForMore(const std::shared_ptr<Peer>& peer, std::unique_lock<std::mutex>& reading);
    // The stall clock of a frame the peer has begun: it runs while the thread
    // waits for the rest of it (`waiting`: the last read stopped short of a
    // whole frame), and the timer sweeps the peer meanwhile. False once it has
    // run for the stall time.
    bool timeFrame(const std::shared_ptr<Peer>& peer, bool waiting);

    // Dropping a connection: its line (if `why` has one; `err` for
    // kUnwatched), then it is gone.
    void dropPeer(Peer& peer, Drop why, int err = 0);
    void logDrop(pid_t pid, Drop why, int err) const;
    // REQUIRES: mLock and peer.reading held.
    void dropPeerLocked(Peer& peer);
    // Out of the maps and the ledger, its stall clock stopped.
    void forgetPeerLocked(const Peer& peer);

    // The timer: stalled frames, back-offs, episodes of PressureLog.
    void onTimer();
    // Drops the peers whose frame is overdue; when the next one is due.
    int64_t sweepStalledLocked(int64_t now);
    // The timer expires by `deadlineNs` (0: no deadline).
    void armTimerLocked(int64_t deadlineNs);

    // The epoll set: 0 or -errno.
    int watch(int fd, uint64_t id, uint32_t events);
    int rearm(int fd, uint64_t id, uint32_t events);
    void unwatch(int fd);

    sp<IBinder> localService(const std::string& path);
    void stop();

    const int mEpoll;
    const int mWake;  // readable while the pool is stopping
    // Expires when the first unfinished frame is due, a back-off ends or an
    // episode of PressureLog is to be summed up.
    const int mTimer;

    std::mutex mLock;
    std::unordered_map<uint64_t, std::shared_ptr<Listener>> mListeners;
    std::unordered_map<uint64_t, std::shared_ptr<Peer>> mPeers;
    // Peers whose stall clock runs (see timeFrame); the timer sweeps them.
    std::map<uint64_t, std::shared_ptr<Peer>> mUnfinished;
    int64_t mTimerDeadline = 0;  // 0: disarmed
    ClientLedger mLedger;
    PressureLog mPressure;
    uint64_t mNextId = 2;  // 0 is the wake event, 1 the timer
    std::atomic<bool> mStopping{false};
    bool mPoolStarted = false;
    // A pool was stopped and none started since: a late joinPool must not
    // begin a pool of its own that nothing would stop.
    bool mStopped = false;
    std::atomic<bool> mSpawnFailed{false};
    std::atomic<size_t> mMaxThreads{15};
    std::atomic<size_t> mThreads{0};  // pool threads and joined threads
    std::atomic<size_t> mIdle{0};     // of those, waiting in epoll_wait
    const int mStallMs;               // HOST_BINDER_STALL_MS, or kDefaultStallMs
    unsigned mThreadNumber = 0;
};

}  // namespace hostbinder
}  // namespace android
