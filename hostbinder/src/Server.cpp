// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "Server.h"

#include <binder/Parcel.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/stat.h>

#include <exception>
#include <new>
#include <optional>
#include <thread>

#include "BoundedNumber.h"
#include "CallingIdentity.h"
#include "Connection.h"
#include "Limits.h"
#include "Log.h"
#include "Sys.h"

namespace android {
namespace hostbinder {

namespace {

constexpr uint64_t kWakeId = 0;
constexpr uint64_t kTimerId = 1;
constexpr uint32_t kPeerEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
constexpr uint32_t kOneShotEvents = EPOLLIN | EPOLLONESHOT;
// Accepts per wake-up, so that a burst of clients does not starve requests.
constexpr int kAcceptBurst = 16;
// How soon the timer looks again at a peer that a thread was reading while
// it swept.
constexpr int64_t kRecheckNs = 50 * 1000000;
// How long a listening socket rests once accept found no free descriptor.
constexpr int kBackoffMs = 100;
// Idle connections closed at once to make room.
constexpr size_t kCloseBatch = 4;

// HOST_BINDER_STALL_MS when it is set and valid.
int stallTimeMs(int fallback) {
    const char* ms = getenv("HOST_BINDER_STALL_MS");
    if (ms == nullptr) return fallback;
    if (std::optional<int> value = common::parseBounded(ms, 1, common::kMaxStallMs)) return *value;
    HB_LOGW("HOST_BINDER_STALL_MS=%s is not 1 to %d; the stall time stays %d ms", ms,
            common::kMaxStallMs, fallback);
    return fallback;
}

int checked(int fd, const char* what) {
    if (fd < 0) {
        HB_LOGE("cannot create the %s: %s", what, strerror(-fd));
        abort();
    }
    return fd;
}

epoll_event eventOf(uint64_t id, uint32_t events) {
    epoll_event ev = {};
    ev.events = events;
    ev.data.u64 = id;
    return ev;
}

// The earlier of two deadlines, 0 standing for none.
int64_t earliest(int64_t a, int64_t b) { return a == 0 || (b != 0 && b < a) ? b : a; }

// Errors of accept that leave the listening socket readable: retrying at
// once would only spin.
bool outOfResources(int err) {
    return err == -EMFILE || err == -ENFILE || err == -ENOBUFS || err == -ENOMEM;
}

}  // namespace

struct Server::Listener {
    Listener(int fd, std::string path, sp<IBinder> binder, dev_t dev, ino_t ino)
        : fd(fd), path(std::move(path)), binder(std::move(binder)), dev(dev), ino(ino) {}
    ~Listener() { sys::closeFd(fd); }
    void removeSocketFile() const {
        struct stat st;
        // Only our own socket file: a successor may have replaced it.
        if (sys::lstatPath(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
            sys::unlinkPath(path.c_str());
        }
    }
    const int fd;
    const std::string path;
    const sp<IBinder> binder;
    const dev_t dev;
    const ino_t ino;
    int64_t resumeAt = 0;  // under mLock: when a back-off ends, 0 if none
};

struct Server::Peer {
    Peer(uint64_t id, int fd, sp<IBinder> binder, ClientProcess client, uid_t uid)
        : id(id),
          connection(fd),
          binder(std::move(binder)),
          client(client),
          pid(client.pid),
          uid(uid) {}
    const uint64_t id;
    // Held by the thread that has the connection. One-shot arming already
    // gives the connection to one thread at a time; the lock makes that
    // hand-over visible to the memory model (and the race detector), which
    // know nothing of epoll, and lets the stall sweep skip a busy peer.
    std::mutex reading;
    Connection connection;
    bool dropped = false;    // under `reading`
    int64_t frameSince = 0;  // under `reading`: since when a frame is unfinished, 0 if none
    // Under `reading`: what it has carried. Only a connection that has
    // carried calls, none of them one-way, may be closed while idle: a
    // watch connection carries none, and a one-way call sent again on a new
    // connection could overtake those still unread on this one.
    bool carriedCalls = false;
    bool carriedOneway = false;
    // Waiting in epoll, no thread has it. Set by the thread that hands it
    // back before it lets go of `reading`; cleared under mLock by the one
    // that takes it, so that closeIdleLocked sees a peer it may close.
    std::atomic<bool> armed{false};
    const sp<IBinder> binder;
    const ClientProcess client;
    const pid_t pid;  // client.pid, for messages
    const uid_t uid;
};

struct Server::Call {
    FrameHeader header;
    Parcel data;
};

// What epoll_wait gave a pool thread to do: at most one of these.
struct Server::Event {
    bool stop = false;
    bool timer = false;
    uint64_t id = 0;
    std::shared_ptr<Listener> listener;
    std::shared_ptr<Peer> peer;
};

class Server::Hold : public ClientHold {
public:
    Hold(Server& server, const ClientProcess& client) : mServer(server), mClient(client) {}
    // One inherited by a forked child leaves the parent's count alone.
    ~Hold() override {
        if (mGeneration == processGeneration()) mServer.release(mClient);
    }

private:
    Server& mServer;
    const ClientProcess mClient;
    const uint64_t mGeneration = processGeneration();
};

namespace {
// Never destroyed: pool threads may still be running while the process exits.
PerProcess<Server> gServer;
}  // namespace

Server& Server::instance() { return gServer.get(); }

sp<IBinder> Server::findLocalService(const std::string& path) {
    Server* server = gServer.find();
    return server != nullptr ? server->localService(path) : nullptr;
}

Server::Server()
    : mEpoll(checked(sys::epollCreate(), "epoll descriptor")),
      mWake(checked(sys::eventCreate(), "wake-up event")),
      mTimer(checked(sys::timerCreate(), "timer")),
      mStallMs(stallTimeMs(kDefaultStallMs)) {
    const struct {
        int fd;
        uint32_t events;
        uint64_t id;
        const char* what;
    } kSources[] = {
        {mWake, EPOLLIN, kWakeId, "wake-up event"},
        {mTimer, kOneShotEvents, kTimerId, "timer"},
    };
    for (const auto& source : kSources) {
        if (const int err = watch(source.fd, source.id, source.events)) {
            HB_LOGE("cannot watch the %s: %s", source.what, strerror(-err));
            abort();
        }
    }
}

// Only a server that lost the race to be the process's one is destroyed.
Server::~Server() {
    sys::closeFd(mTimer);
    sys::closeFd(mWake);
    sys::closeFd(mEpoll);
}

status_t Server::publish(const std::string& path, int listenFd, const sp<IBinder>& binder,
                         dev_t dev, ino_t ino) {
    auto listener = std::make_shared<Listener>(listenFd, path, binder, dev, ino);
    std::lock_guard<std::mutex> lock(mLock);
    const uint64_t id = mNextId++;
    if (const int err = watch(listenFd, id, kOneShotEvents)) {
        HB_LOGE("cannot serve %s: cannot watch its socket: %s", path.c_str(), strerror(-err));
        listener->removeSocketFile();
        return err;  // the socket closes with `listener`
    }
    mListeners.emplace(id, listener);
    return NO_ERROR;
}

sp<IBinder> Server::localService(const std::string& path) {
    std::lock_guard<std::mutex> lock(mLock);
    for (const auto& entry : mListeners) {
        if (entry.second->path == path) return entry.second->binder;
    }
    return nullptr;
}

void Server::setMaxThreads(size_t maxThreads) { mMaxThreads.store(maxThreads); }

size_t Server::servingThreadsOfThisProcess() {
    Server* server = gServer.find();
    if (server == nullptr) return 0;
    std::lock_guard<std::mutex> lock(server->mLock);
    const size_t threads = server->mThreads.load();
    if (server->mSpawnFailed) return threads;
    return server->mPoolStarted || threads > 0 ? server->mMaxThreads.load() : 0;
}

void Server::startPool() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mPoolStarted) return;
    mPoolStarted = true;
    mStopped = false;
    spawnThreadLocked();
}

void Server::spawnThreadLocked() {
    if (mSpawnFailed || mThreads.load() >= mMaxThreads.load()) return;
    ++mThreads;
    const unsigned number = ++mThreadNumber;
    try {
        std::thread([this, number] {
            char name[16];
            snprintf(name, sizeof(name), "binder:%d_%X", static_cast<int>(sys::processId()),
                     number);
            sys::nameThisThread(name);
            loop();
        }).detach();
    } catch (const std::exception& e) {
        // The process is at its thread or memory limit: serve with what runs.
        --mThreads;
        mSpawnFailed = true;
        if (mThreads.load() == 0) {
            HB_LOGE("cannot start a pool thread (%s); no thread serves", e.what());
        } else {
            HB_LOGE("cannot start a pool thread (%s); serving with %zu thread(s)", e.what(),
                    mThreads.load());
        }
    }
}

void Server::joinPool() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mStopped) return;
        ++mThreads;
    }
    loop();
}

void Server::loop() {
    while (!mStopping.load()) {
        const Event event = nextEvent();
        if (event.stop) break;
        if (event.timer) onTimer();
        if (event.listener) accept(event.id, event.listener);
        if (event.peer) serve(event.peer);
    }
    leavePool();
}

Server::Event Server::nextEvent() {
    ++mIdle;
    epoll_event ev;
    const int n = sys::epollWait(mEpoll, &ev, 1, -1);
    const bool wasLastIdle = mIdle.fetch_sub(1) == 1;
    Event event;
    std::lock_guard<std::mutex> lock(mLock);
    event.stop = mStopping.load();
    if (event.stop || n <= 0 || ev.data.u64 == kWakeId) return event;
    // The last waiting thread is about to be busy: have one ready for the
    // next request, within the limit.
    if (wasLastIdle) spawnThreadLocked();
    event.id = ev.data.u64;
    if (event.id == kTimerId) {
        event.timer = true;
    } else if (auto l = mListeners.find(event.id); l != mListeners.end()) {
        event.listener = l->second;
    } else if (auto p = mPeers.find(event.id); p != mPeers.end()) {
        event.peer = p->second;
        event.peer->armed = false;
    }
    return event;
}

void Server::leavePool() {
    std::lock_guard<std::mutex> lock(mLock);
    if (--mThreads == 0 && mStopping.load()) {
        // The last one out makes the pool usable again.
        sys::eventDrain(mWake);
        mStopping.store(false);
        mPoolStarted = false;
    }
}

bool Server::mayStay() const {
    // Someone else waits for new requests, or is being started to.
    return mIdle.load() > 0 || (!mSpawnFailed && mThreads.load() < mMaxThreads.load());
}

int Server::watch(int fd, uint64_t id, uint32_t events) {
    epoll_event ev = eventOf(id, events);
    return sys::epollControl(mEpoll, EPOLL_CTL_ADD, fd, &ev);
}

int Server::rearm(int fd, uint64_t id, uint32_t events) {
    epoll_event ev = eventOf(id, events);
    // Fails harmlessly (ENOENT) when stop or a drop has removed the source.
    const int err = sys::epollControl(mEpoll, EPOLL_CTL_MOD, fd, &ev);
    return err == -ENOENT ? 0 : err;
}

void Server::unwatch(int fd) {
    // ENOENT: stop, or another drop, took it out first.
    const int err = sys::epollControl(mEpoll, EPOLL_CTL_DEL, fd, nullptr);
    if (err != 0 && err != -ENOENT) {
        HB_LOGE("cannot stop watching descriptor %d: %s", fd, strerror(-err));
    }
}

void Server::accept(uint64_t id, const std::shared_ptr<Listener>& listener) {
    for (int i = 0; i < kAcceptBurst; ++i) {
        const int fd = sys::acceptFd(listener->fd);
        if (outOfResources(fd)) {
            pauseAccepting(id, *listener, fd);
            return;  // armed again once the back-off ends
        }
        if (fd < 0) {
            if (fd != -EAGAIN && fd != -EWOULDBLOCK && fd != -ECONNABORTED) {
                HB_LOGW("accept on %s: %s", listener->path.c_str(), strerror(-fd));
            }
            break;
        }
        if (!admit(id, listener, fd)) return;
    }
    if (const int err = rearm(listener->fd, id, kOneShotEvents)) {
        HB_LOGE("cannot watch %s any more: %s", listener->path.c_str(), strerror(-err));
    }
}

bool Server::admit(uint64_t listenerId, const std::shared_ptr<Listener>& listener, int fd) {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    sys::peerCredentials(fd, &pid, &uid);
    const uint64_t startTime = sys::processStartTime(pid);
    // A staying thread waits this long for the next request; a reply the
    // peer does not take within the stall time drops it.
    sys::setReceiveTimeout(fd, kStayMs);
    sys::setSendTimeout(fd, mStallMs);
    const size_t limit = sys::descriptorLimit();
    std::lock_guard<std::mutex> lock(mLock);
    if (mListeners.count(listenerId) == 0) {  // stopped meanwhile
        sys::closeFd(fd);
        return false;
    }
    const ClientProcess client = mLedger.resolve({pid, startTime});
    if (!makeRoomLocked(client, ClientLedger::Kind::kConnection, limit, nullptr)) {
        // Closed unread: the client sees a refusal, not a death (see ConnectionPool.h).
        sys::closeFd(fd);
        return true;
    }
    const uint64_t peerId = mNextId++;
    std::shared_ptr<Peer> peer;
    try {
        peer = std::make_shared<Peer>(peerId, fd, listener->binder, client, uid);
        mPeers.emplace(peerId, peer);
    } catch (const std::bad_alloc&) {
        if (peer == nullptr) sys::closeFd(fd);
        HB_LOGE("no memory for a connection from pid %d; refused", pid);
        return true;
    }
    mLedger.add(client, ClientLedger::Kind::kConnection);
    peer->armed = true;
    if (const int err = watch(fd, peerId, kPeerEvents)) {
        // No thread would ever serve it; nobody else knows it yet.
        logDrop(pid, Drop::kUnwatched, err);
        forgetPeerLocked(*peer);
    }
    return true;
}

bool Server::makeRoomLocked(const ClientProcess& client, ClientLedger::Kind kind, size_t limit,
                            std::string* why) {
    ClientLedger::Room room = mLedger.room(client, kind, limit);
    if (room == ClientLedger::Room::kProcessFull && closeIdleLocked() > 0) {
        room = mLedger.room(client, kind, limit);
    }
    if (room == ClientLedger::Room::kYes) return true;
    // Said only when it is logged: a client may be refused again and again.
    auto reason = [&] {
        const std::string bound = std::to_string(ClientLedger::clientBound(limit));
        switch (room) {
            case ClientLedger::Room::kClientFull:
                return "the process holds " + std::to_string(mLedger.heldBy(client)) +
                       " descriptors here (its connections and what is kept for it), the most "
                       "one process may";
            case ClientLedger::Room::kProcessFull:
                return "clients hold " + std::to_string(mLedger.held()) + " of the " + bound +
                       " descriptors this process gives them, none of them idle to close";
            case ClientLedger::Room::kKeptFull:
            case ClientLedger::Room::kYes:
                break;
        }
        return std::to_string(mLedger.kept()) +
               " descriptors are kept for clients, the most this process keeps (of the " + bound +
               " it gives them)";
    };
    if (why != nullptr) {
        *why = reason();
        return false;
    }
    const PressureLog::Event event = room == ClientLedger::Room::kClientFull
                                         ? PressureLog::kClientRefused
                                         : PressureLog::kProcessRefused;
    mPressure.note(event, sys::monotonicNs(), [&] {
        return "refusing a connection from pid " + std::to_string(client.pid) + ": " + reason();
    });
    armTimerLocked(pressureDueLocked());
    return false;
}

size_t Server::closeIdleLocked() {
    std::unordered_map<ClientProcess, std::vector<std::shared_ptr<Peer>>, ClientProcessHash> idle;
    for (const auto& entry : mPeers) {
        if (entry.second->armed) idle[entry.second->client].push_back(entry.second);
    }
    for (const ClientProcess& client : mLedger.biggestFirst()) {
        auto candidates = idle.find(client);
        if (candidates == idle.end()) continue;
        size_t closed = 0;
        for (const std::shared_ptr<Peer>& peer : candidates->second) {
            if (closed == kCloseBatch) break;
            std::unique_lock<std::mutex> reading(peer->reading, std::try_to_lock);
            // A request already queued is served instead; one that comes
            // after the close finds it reset, unread, and goes again.
            if (!reading.owns_lock() || !peer->carriedCalls || peer->carriedOneway ||
                peer->connection.hasBufferedBytes() ||
                sys::queuedBytes(peer->connection.fd()) > 0) {
                continue;
            }
            dropPeerLocked(*peer);
            ++closed;
        }
        if (closed == 0) continue;
        const size_t held = mLedger.heldBy(client) + closed;
        mPressure.note(
            PressureLog::kIdleClosed, sys::monotonicNs(),
            [&] {
                return "closing idle connections of pid " + std::to_string(client.pid) +
                       ", which holds the most here (" + std::to_string(held) +
                       " descriptors), to make room";
            },
            closed);
        armTimerLocked(pressureDueLocked());
        return closed;  // the connections close as `idle` goes
    }
    return 0;
}

void Server::pauseAccepting(uint64_t id, Listener& listener, int err) {
    const int64_t now = sys::monotonicNs();
    std::lock_guard<std::mutex> lock(mLock);
    if (mListeners.count(id) == 0) return;
    listener.resumeAt = now + int64_t{kBackoffMs} * 1000000;
    mPressure.note(PressureLog::kAcceptFailed, now, [&] {
        return "accept on " + listener.path + ": " + strerror(-err) + "; accepting again every " +
               std::to_string(kBackoffMs) +
               " ms until it works, serving the connections there meanwhile";
    });
    armTimerLocked(pressureDueLocked());
}

int64_t Server::pressureDueLocked() const {
    int64_t next = mPressure.dueNs();
    for (const auto& entry : mListeners) next = earliest(next, entry.second->resumeAt);
    return next;
}

void Server::resumeAcceptingLocked(int64_t now) {
    for (const auto& entry : mListeners) {
        Listener& listener = *entry.second;
        if (listener.resumeAt == 0 || listener.resumeAt > now) continue;
        listener.resumeAt = 0;
        if (const int err = rearm(listener.fd, entry.first, kOneShotEvents)) {
            HB_LOGE("cannot watch %s any more: %s", listener.path.c_str(), strerror(-err));
        }
    }
}

std::unique_ptr<ClientHold> Server::hold(const ClientProcess& client, std::string* why) {
    const size_t limit = sys::descriptorLimit();
    std::lock_guard<std::mutex> lock(mLock);
    if (!makeRoomLocked(client, ClientLedger::Kind::kKept, limit, why)) return nullptr;
    mLedger.add(client, ClientLedger::Kind::kKept);
    return std::make_unique<Hold>(*this, client);
}

void Server::release(const ClientProcess& client) {
    std::lock_guard<std::mutex> lock(mLock);
    mLedger.remove(client, ClientLedger::Kind::kKept);
}

std::unique_ptr<ClientHold> holdForCallingClient(std::string* why) {
    return Server::instance().hold(callingClientProcess(), why);
}

void Server::forgetPeerLocked(const Peer& peer) {
    if (mPeers.erase(peer.id) != 0) mLedger.remove(peer.client, ClientLedger::Kind::kConnection);
    mUnfinished.erase(peer.id);
}

void Server::dropPeer(Peer& peer, Drop why, int err) {
    logDrop(peer.pid, why, err);
    std::lock_guard<std::mutex> lock(mLock);
    dropPeerLocked(peer);
}

void Server::dropPeerLocked(Peer& peer) {
    peer.dropped = true;
    unwatch(peer.connection.fd());
    // The descriptor closes with the last reference to the peer.
    forgetPeerLocked(peer);
}

void Server::logDrop(pid_t pid, Drop why, int err) const {
    // Written without allocating: one reason is that memory ran out.
    char reason[128];
    int priority = ANDROID_LOG_WARN;
    switch (why) {
        case Drop::kNone:
        case Drop::kQuietly:
            return;
        case Drop::kMalformed:
            snprintf(reason, sizeof(reason), "malformed frame");
            break;
        case Drop::kStalled:
            snprintf(reason, sizeof(reason), "a frame unfinished for %d ms", mStallMs);
            break;
        case Drop::kOutOfMemory:
            priority = ANDROID_LOG_ERROR;
            snprintf(reason, sizeof(reason), "out of memory");
            break;
        case Drop::kUnwatched:
            priority = ANDROID_LOG_ERROR;
            snprintf(reason, sizeof(reason), "cannot watch it: %s", strerror(-err));
            break;
    }
    HB_LOG(priority, "dropping a connection from pid %d: %s", pid, reason);
}

bool Server::timeFrame(const std::shared_ptr<Peer>& peer, bool waiting) {
    if (!waiting || !peer->connection.hasBufferedBytes()) {
        if (peer->frameSince != 0) {
            peer->frameSince = 0;
            std::lock_guard<std::mutex> lock(mLock);
            mUnfinished.erase(peer->id);
        }
        return true;
    }
    const int64_t now = sys::monotonicNs();
    if (peer->frameSince == 0) peer->frameSince = now;
    const int64_t deadline = peer->frameSince + int64_t{mStallMs} * 1000000;
    if (now >= deadline) return false;
    std::lock_guard<std::mutex> lock(mLock);
    mUnfinished.emplace(peer->id, peer);
    armTimerLocked(deadline);
    return true;
}

void Server::armTimerLocked(int64_t deadlineNs) {
    if (deadlineNs == 0 || (mTimerDeadline != 0 && mTimerDeadline <= deadlineNs)) return;
    mTimerDeadline = deadlineNs;
    sys::timerSet(mTimer, deadlineNs);
}

void Server::onTimer() {
    sys::timerDrain(mTimer);
    const int64_t now = sys::monotonicNs();
    std::lock_guard<std::mutex> lock(mLock);
    int64_t next = sweepStalledLocked(now);
    resumeAcceptingLocked(now);
    mPressure.endIfQuiet(now);
    next = earliest(next, pressureDueLocked());
    mTimerDeadline = next;
    sys::timerSet(mTimer, next);
    if (const int err = rearm(mTimer, kTimerId, kOneShotEvents)) {
        HB_LOGE("cannot watch the timer any more: %s; stalled frames stay", strerror(-err));
    }
}

int64_t Server::sweepStalledLocked(int64_t now) {
    const int64_t stallNs = int64_t{mStallMs} * 1000000;
    int64_t next = 0;
    auto due = [&next](int64_t deadline) {
        if (next == 0 || deadline < next) next = deadline;
    };
    for (auto it = mUnfinished.begin(); it != mUnfinished.end();) {
        // Held until the peer's lock is released: the maps may hold its last references.
        const std::shared_ptr<Peer> peer = it->second;
        std::unique_lock<std::mutex> reading(peer->reading, std::try_to_lock);
        if (!reading.owns_lock()) {
            due(now + kRecheckNs);  // being read; look again soon
            ++it;
            continue;
        }
        if (peer->frameSince + stallNs > now) {
            due(peer->frameSince + stallNs);
            ++it;
            continue;
        }
        logDrop(peer->pid, Drop::kStalled, 0);
        ++it;  // before forgetPeerLocked erases the peer's entry
        dropPeerLocked(*peer);
        // A thread that took it from epoll_wait just now may hold the last reference.
        peer->connection.shutdown();
    }
    return next;
}

void Server::serve(const std::shared_ptr<Peer>& peer) {
    std::unique_lock<std::mutex> reading(peer->reading);
    if (peer->dropped) return;
    // The first read follows epoll's word that something is there; after a
    // reply the thread stays for the caller's next request (see Server.h).
    Connection::Wait wait = Connection::Wait::kNever;
    try {
        for (;;) {
            Call call;
            Drop drop = Drop::kNone;
            if (!receive(peer, wait, &call, &drop)) {
                if (drop == Drop::kNone) return waitForMore(peer, reading);
                return dropPeer(*peer, drop);
            }
            if (!run(*peer, call)) return dropPeer(*peer, Drop::kQuietly);
            if (!staysWith(*peer, &wait)) return waitForMore(peer, reading);
        }
    } catch (const std::bad_alloc&) {
        // No room for a frame's bytes: this connection cannot go on, the others can.
        dropPeer(*peer, Drop::kOutOfMemory);
    }
}

bool Server::receive(const std::shared_ptr<Peer>& peer, Connection::Wait wait, Call* call,
                     Drop* drop) {
    const Connection::ReadResult got = peer->connection.readFrame(wait, &call->header, &call->data);
    if (!timeFrame(peer, got == Connection::ReadResult::kWouldBlock)) {
        *drop = Drop::kStalled;
        return false;
    }
    switch (got) {
        case Connection::ReadResult::kFrame:
            if (call->header.kind != kFrameRequest) break;
            if ((call->header.flags & IBinder::FLAG_ONEWAY) != 0) {
                peer->carriedOneway = true;
            } else {
                peer->carriedCalls = true;
            }
            return true;
        case Connection::ReadResult::kWouldBlock:
            *drop = Drop::kNone;
            return false;
        case Connection::ReadResult::kClosed:
        case Connection::ReadResult::kUnreadReset:
            *drop = Drop::kQuietly;
            return false;
        case Connection::ReadResult::kMalformed:
            break;
    }
    *drop = Drop::kMalformed;
    return false;
}

bool Server::run(Peer& peer, Call& call) {
    Parcel reply;
    status_t status;
    try {
        hostbinder_access::CallingScope caller(peer.client, peer.uid);
        status = peer.binder->transact(call.header.code, call.data, &reply, call.header.flags);
    } catch (const std::bad_alloc&) {
        reply.freeData();
        status = NO_MEMORY;
    }
    if ((call.header.flags & IBinder::FLAG_ONEWAY) != 0) return true;
    return sendReply(peer, call.header.code, status, reply);
}

bool Server::sendReply(Peer& peer, uint32_t code, status_t status, Parcel& reply) {
    FrameHeader answer;
    answer.kind = kFrameReply;
    answer.code = code;
    answer.status = status;
    status_t err = peer.connection.sendFrame(answer, reply);
    if (err == FAILED_TRANSACTION) {
        // A reply too large for a frame reaches the caller as a failure.
        reply.freeData();
        answer.status = FAILED_TRANSACTION;
        err = peer.connection.sendFrame(answer, reply);
    }
    return err == NO_ERROR;
}

bool Server::staysWith(const Peer& peer, Connection::Wait* wait) const {
    if (peer.connection.hasBufferedBytes()) {
        *wait = Connection::Wait::kNever;  // the next request is (partly) here
        return true;
    }
    if (!mayStay()) return false;
    *wait = Connection::Wait::kBetweenFrames;
    return true;
}

void Server::waitForMore(const std::shared_ptr<Peer>& peer, std::unique_lock<std::mutex>& reading) {
    peer->armed = true;
    reading.unlock();
    if (const int err = rearm(peer->connection.fd(), peer->id, kPeerEvents)) {
        std::lock_guard<std::mutex> relock(peer->reading);
        dropPeer(*peer, Drop::kUnwatched, err);
    }
}

void Server::stopExisting() {
    if (Server* server = gServer.find()) server->stop();
}

void Server::stop() {
    std::unordered_map<uint64_t, std::shared_ptr<Listener>> listeners;
    std::unordered_map<uint64_t, std::shared_ptr<Peer>> peers;
    {
        std::lock_guard<std::mutex> lock(mLock);
        listeners.swap(mListeners);
        peers.swap(mPeers);
    }
    for (const auto& entry : listeners) {
        entry.second->removeSocketFile();
        unwatch(entry.second->fd);
    }
    for (const auto& entry : peers) {
        unwatch(entry.second->connection.fd());
        entry.second->connection.shutdown();
    }
    // The pool is told last: a joined main thread may return and end the
    // process as soon as it hears.
    std::lock_guard<std::mutex> lock(mLock);
    mUnfinished.clear();
    mLedger.forgetConnections();
    mTimerDeadline = 0;
    sys::timerSet(mTimer, 0);
    if (mThreads.load() > 0 || mPoolStarted) mStopped = true;
    if (mThreads.load() > 0) {
        mStopping.store(true);
        sys::eventSignal(mWake);
    } else {
        mPoolStarted = false;
    }
    // Listening sockets close on return (or when a thread still accepting
    // lets go), resetting connections that were never accepted.
}

}  // namespace hostbinder
}  // namespace android
