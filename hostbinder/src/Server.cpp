#include "Server.h"

#include <binder/Parcel.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "CallingIdentity.h"
#include "Connection.h"
#include "Log.h"
#include "Sys.h"

namespace android {
namespace hostbinder {

namespace {

constexpr uint64_t kWakeId = 0;
constexpr uint32_t kPeerEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
constexpr uint32_t kListenerEvents = EPOLLIN | EPOLLONESHOT;
// Accepts per wake-up, so that a burst of clients does not starve requests.
constexpr int kAcceptBurst = 16;

int checked(int fd, const char* what) {
    if (fd < 0) {
        HB_LOGE("cannot create the %s: %s", what, strerror(-fd));
        abort();
    }
    return fd;
}

}  // namespace

struct Server::Listener {
    Listener(int fd, std::string path, sp<IBinder> binder, dev_t dev, ino_t ino)
        : fd(fd), path(std::move(path)), binder(std::move(binder)), dev(dev), ino(ino) {}
    ~Listener() { sys::closeFd(fd); }
    const int fd;
    const std::string path;
    const sp<IBinder> binder;
    const dev_t dev;
    const ino_t ino;
};

struct Server::Peer {
    Peer(int fd, sp<IBinder> binder, pid_t pid, uid_t uid)
        : connection(fd), binder(std::move(binder)), pid(pid), uid(uid) {}
    // One-shot arming gives the connection to one thread at a time; the
    // lock, held only while reading, makes that hand-over visible to the
    // memory model (and the race detector), which know nothing of epoll.
    std::mutex reading;
    Connection connection;
    const sp<IBinder> binder;
    const pid_t pid;
    const uid_t uid;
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
      mWake(checked(sys::eventCreate(), "wake-up event")) {
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    sys::epollControl(mEpoll, EPOLL_CTL_ADD, mWake, &ev);
}

// Only a server that lost the race to be the process's one is destroyed.
Server::~Server() {
    sys::closeFd(mWake);
    sys::closeFd(mEpoll);
}

void Server::publish(const std::string& path, int listenFd, const sp<IBinder>& binder, dev_t dev,
                     ino_t ino) {
    auto listener = std::make_shared<Listener>(listenFd, path, binder, dev, ino);
    std::lock_guard<std::mutex> lock(mLock);
    const uint64_t id = mNextId++;
    mListeners.emplace(id, listener);
    epoll_event ev = {};
    ev.events = kListenerEvents;
    ev.data.u64 = id;
    sys::epollControl(mEpoll, EPOLL_CTL_ADD, listenFd, &ev);
}

sp<IBinder> Server::localService(const std::string& path) {
    std::lock_guard<std::mutex> lock(mLock);
    for (const auto& entry : mListeners) {
        if (entry.second->path == path) return entry.second->binder;
    }
    return nullptr;
}

void Server::setMaxThreads(size_t maxThreads) {
    std::lock_guard<std::mutex> lock(mLock);
    mMaxThreads = maxThreads;
}

void Server::startPool() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mPoolStarted) return;
    mPoolStarted = true;
    if (mThreads < mMaxThreads || mThreads == 0) spawnThreadLocked();
}

void Server::spawnThreadLocked() {
    ++mThreads;
    const unsigned number = ++mThreadNumber;
    std::thread([this, number] {
        char name[16];
        snprintf(name, sizeof(name), "binder:%d_%X", static_cast<int>(getpid()), number);
        pthread_setname_np(pthread_self(), name);
        loop();
    }).detach();
}

void Server::joinPool() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        ++mThreads;
    }
    loop();
}

void Server::loop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (mStopping) break;
            ++mIdle;
        }
        epoll_event ev;
        int n = sys::epollWait(mEpoll, &ev, 1, -1);
        std::shared_ptr<Listener> listener;
        std::shared_ptr<Peer> peer;
        uint64_t id = 0;
        {
            std::lock_guard<std::mutex> lock(mLock);
            --mIdle;
            if (mStopping) break;
            if (n <= 0 || ev.data.u64 == kWakeId) continue;
            // The last idle thread is about to be busy: have one ready for
            // the next request, within the limit.
            if (mIdle == 0 && mThreads < mMaxThreads) spawnThreadLocked();
            id = ev.data.u64;
            auto l = mListeners.find(id);
            if (l != mListeners.end()) {
                listener = l->second;
            } else {
                auto p = mPeers.find(id);
                if (p != mPeers.end()) peer = p->second;
            }
        }
        if (listener) accept(id, listener);
        if (peer) serve(id, peer);
    }
    std::lock_guard<std::mutex> lock(mLock);
    if (--mThreads == 0 && mStopping) {
        // The last one out makes the pool usable again.
        sys::eventDrain(mWake);
        mStopping = false;
        mPoolStarted = false;
    }
}

void Server::rearm(int fd, uint64_t id, uint32_t events) {
    epoll_event ev = {};
    ev.events = events;
    ev.data.u64 = id;
    // Fails harmlessly (ENOENT) when stop has already removed the source.
    sys::epollControl(mEpoll, EPOLL_CTL_MOD, fd, &ev);
}

void Server::accept(uint64_t id, const std::shared_ptr<Listener>& listener) {
    for (int i = 0; i < kAcceptBurst; ++i) {
        int fd = sys::acceptFd(listener->fd);
        if (fd < 0) {
            if (fd != -EAGAIN && fd != -EWOULDBLOCK && fd != -ECONNABORTED) {
                HB_LOGW("accept on %s: %s", listener->path.c_str(), strerror(-fd));
            }
            break;
        }
        pid_t pid = -1;
        uid_t uid = static_cast<uid_t>(-1);
        sys::peerCredentials(fd, &pid, &uid);
        auto peer = std::make_shared<Peer>(fd, listener->binder, pid, uid);
        std::lock_guard<std::mutex> lock(mLock);
        if (mListeners.count(id) == 0) return;  // stopped meanwhile; the peer closes
        const uint64_t peerId = mNextId++;
        mPeers.emplace(peerId, peer);
        epoll_event ev = {};
        ev.events = kPeerEvents;
        ev.data.u64 = peerId;
        sys::epollControl(mEpoll, EPOLL_CTL_ADD, fd, &ev);
    }
    rearm(listener->fd, id, kListenerEvents);
}

void Server::dropPeer(uint64_t id, const std::shared_ptr<Peer>& peer) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mPeers.erase(id);
    }
    sys::epollControl(mEpoll, EPOLL_CTL_DEL, peer->connection.fd(), nullptr);
}

void Server::serve(uint64_t id, const std::shared_ptr<Peer>& peer) {
    // After each reply the loop reads on before re-arming: a caller that
    // answers quickly has its next request taken by this warm thread without
    // a wake-up, and re-arming only after that keeps one thread per
    // connection, so its frames run in order.
    for (;;) {
        FrameHeader request;
        Parcel data;
        Connection::ReadResult result;
        {
            std::lock_guard<std::mutex> reading(peer->reading);
            result = peer->connection.readFrame(true, &request, &data);
        }
        switch (result) {
            case Connection::ReadResult::kFrame:
                if (request.kind == kFrameRequest) break;
                [[fallthrough]];
            case Connection::ReadResult::kMalformed:
                HB_LOGW("dropping a connection from pid %d: malformed frame", peer->pid);
                dropPeer(id, peer);
                return;
            case Connection::ReadResult::kClosed:
                dropPeer(id, peer);
                return;
            case Connection::ReadResult::kWouldBlock:
                rearm(peer->connection.fd(), id, kPeerEvents);
                return;
        }

        Parcel reply;
        status_t status;
        {
            hostbinder_access::CallingScope caller(peer->pid, peer->uid);
            status = peer->binder->transact(request.code, data, &reply, request.flags);
        }
        if ((request.flags & IBinder::FLAG_ONEWAY) != 0) continue;

        FrameHeader answer;
        answer.kind = kFrameReply;
        answer.code = request.code;
        answer.status = status;
        status_t err = peer->connection.sendFrame(answer, reply);
        if (err == FAILED_TRANSACTION) {
            // A reply too large for a frame reaches the caller as a failure.
            reply.freeData();
            answer.status = FAILED_TRANSACTION;
            err = peer->connection.sendFrame(answer, reply);
        }
        if (err != NO_ERROR) {
            dropPeer(id, peer);
            return;
        }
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
        const Listener& l = *entry.second;
        struct stat st;
        // Only our own socket file: a successor may have replaced it.
        if (sys::lstatPath(l.path.c_str(), &st) == 0 && st.st_dev == l.dev && st.st_ino == l.ino) {
            sys::unlinkPath(l.path.c_str());
        }
        sys::epollControl(mEpoll, EPOLL_CTL_DEL, l.fd, nullptr);
    }
    for (const auto& entry : peers) {
        sys::epollControl(mEpoll, EPOLL_CTL_DEL, entry.second->connection.fd(), nullptr);
        entry.second->connection.shutdown();
    }
    // The pool is told last: a joined main thread may return and end the
    // process as soon as it hears.
    std::lock_guard<std::mutex> lock(mLock);
    if (mThreads > 0) {
        mStopping = true;
        sys::eventSignal(mWake);
    } else {
        mPoolStarted = false;
    }
    // Listening sockets close on return (or when a thread still accepting
    // lets go), resetting connections that were never accepted.
}

}  // namespace hostbinder
}  // namespace android
