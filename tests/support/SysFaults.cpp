// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "SysFaults.h"

#include <binder/IBinder.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "Frame.h"
#include "Sys.h"

namespace kivtest {
namespace {

using android::hostbinder::sys::raw;
using android::hostbinder::sys::RawCalls;

// Few enough bytes to split a frame header.
constexpr size_t kShortBytes = 5;
// Rare enough that a call needing a few new descriptors gets through now and
// then.
constexpr unsigned kEmfilePeriod = 5;

constexpr SysFault kAll[] = {SysFault::kNone,    SysFault::kEintr,     SysFault::kEagain,
                             SysFault::kEmfile,  SysFault::kShortRead, SysFault::kShortWrite,
                             SysFault::kEpipe,   SysFault::kUnread,    SysFault::kHangUp,
                             SysFault::kEpollAdd};

std::atomic<SysFault> current{SysFault::kNone};
std::atomic<long> injectedCount{0};
std::atomic<long> connectedCount{0};
std::atomic<unsigned> calls{0};
RawCalls real;

// True for one call in `period` while `fault` is chosen, from the first
// after set(); a server that takes its fault from the environment makes its
// first descriptors unharmed, or it would never serve.
bool inject(SysFault fault, unsigned period = 2) {
    if (current.load(std::memory_order_relaxed) != fault) return false;
    if (calls.fetch_add(1, std::memory_order_relaxed) % period != 0) return false;
    injectedCount.fetch_add(1, std::memory_order_relaxed);
    return true;
}

template <typename T>
T fail(int err) {
    errno = err;
    return static_cast<T>(-1);
}

// Connections on which a fault was set for the rest of a frame and the
// receive that follows it: the frame is swallowed, or the receive ends the
// stream. Cleared by that receive.
struct Marked {
    int fd;
    SysFault fault;
};
std::mutex markedLock;
std::vector<Marked> marked;
// Connections this process made that have sent nothing yet.
std::vector<int> fresh;

// kShortRead: the kernel hands out a SOCK_SEQPACKET message whole, so a
// message is taken whole and handed out a few bytes at a time, as if the
// peer had sent it in pieces. Its descriptors come with the first piece.
// Kept per socket (its inode tells a reused descriptor number apart), and
// handed out whatever fault is chosen later, so that nothing is lost.
struct Held {
    int fd;
    ino_t socket;
    std::vector<uint8_t> bytes;
    size_t next;
};
std::vector<Held> held;  // under markedLock

ino_t socketOf(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The next piece held for `fd` into `msg`; false when none is held.
bool giveHeld(int fd, msghdr* msg, ssize_t* result) {
    std::lock_guard<std::mutex> lock(markedLock);
    auto it = std::find_if(held.begin(), held.end(), [fd](const Held& h) { return h.fd == fd; });
    if (it == held.end()) return false;
    if (it->socket != socketOf(fd)) {
        held.erase(it);  // the number now names another socket
        return false;
    }
    size_t n = 0;
    for (size_t i = 0; i < msg->msg_iovlen && n < kShortBytes; ++i) {
        const size_t take =
            std::min({msg->msg_iov[i].iov_len, kShortBytes - n, it->bytes.size() - it->next});
        memcpy(msg->msg_iov[i].iov_base, it->bytes.data() + it->next, take);
        it->next += take;
        n += take;
    }
    if (it->next == it->bytes.size()) held.erase(it);
    *result = static_cast<ssize_t>(n);
    return true;
}

// Receives one whole message for kShortRead and hands out its first piece.
ssize_t receiveInPieces(int fd, msghdr* msg, int flags) {
    std::vector<uint8_t> whole(android::hostbinder::kMaxMessage);
    iovec iov = {whole.data(), whole.size()};
    msghdr copy = *msg;
    copy.msg_iov = &iov;
    copy.msg_iovlen = 1;
    const ssize_t n = real.recvmsg(fd, &copy, flags);
    msg->msg_controllen = copy.msg_controllen;
    msg->msg_flags = copy.msg_flags;
    if (n <= 0) return n;
    whole.resize(static_cast<size_t>(n));
    {
        std::lock_guard<std::mutex> lock(markedLock);
        held.push_back({fd, socketOf(fd), std::move(whole), 0});
    }
    ssize_t first = 0;
    giveHeld(fd, msg, &first);
    return first;
}

void markFresh(int fd) {
    std::lock_guard<std::mutex> lock(markedLock);
    if (std::find(fresh.begin(), fresh.end(), fd) == fresh.end()) fresh.push_back(fd);
}

bool takeFresh(int fd) {
    std::lock_guard<std::mutex> lock(markedLock);
    auto it = std::find(fresh.begin(), fresh.end(), fd);
    if (it == fresh.end()) return false;
    fresh.erase(it);
    return true;
}

void mark(int fd, SysFault fault) {
    std::lock_guard<std::mutex> lock(markedLock);
    marked.push_back({fd, fault});
}

SysFault markOf(int fd, bool clear) {
    std::lock_guard<std::mutex> lock(markedLock);
    for (auto it = marked.begin(); it != marked.end(); ++it) {
        if (it->fd != fd) continue;
        const SysFault fault = it->fault;
        if (clear) marked.erase(it);
        return fault;
    }
    return SysFault::kNone;
}

// The kind and flags of the frame that `msg` starts, if it starts one.
bool startsFrame(const msghdr* msg, uint32_t* kind, uint32_t* flags) {
    using android::hostbinder::kFrameHeaderSize;
    using android::hostbinder::kFrameMagic;
    using android::hostbinder::load32;
    if (msg->msg_iovlen == 0 || msg->msg_iov[0].iov_len < kFrameHeaderSize) return false;
    const auto* head = static_cast<const uint8_t*>(msg->msg_iov[0].iov_base);
    if (load32(head) != kFrameMagic) return false;
    *kind = load32(head + 4);
    *flags = load32(head + 12);
    return true;
}

size_t totalLength(const msghdr* msg) {
    size_t n = 0;
    for (size_t i = 0; i < msg->msg_iovlen; ++i) n += msg->msg_iov[i].iov_len;
    return n;
}

bool peerFaultChosen() {
    const SysFault fault = current.load(std::memory_order_relaxed);
    return fault == SysFault::kEpipe || fault == SysFault::kUnread || fault == SysFault::kHangUp;
}

// A fault of the connection's peer closing or hanging up, for this send:
// EPIPE now, or a mark on the connection (see Marked).
bool injectPeerFault(int fd, const msghdr* msg, ssize_t* result) {
    if (!peerFaultChosen()) return false;
    uint32_t kind = 0, flags = 0;
    if (markOf(fd, false) == SysFault::kUnread) {
        *result = static_cast<ssize_t>(totalLength(msg));  // the rest of a swallowed frame
        return true;
    }
    const bool first = takeFresh(fd);
    if (!startsFrame(msg, &kind, &flags)) return false;
    const bool waitsForReply =
        kind == android::hostbinder::kFrameRequest && (flags & android::IBinder::FLAG_ONEWAY) == 0;
    // A server closes a connection that carries one-way calls only at once,
    // when it refuses it: earlier calls on it would lose their order.
    const bool closable = waitsForReply || kind == android::hostbinder::kFrameReply || first;
    if (closable && inject(SysFault::kEpipe)) {
        *result = fail<ssize_t>(EPIPE);
        return true;
    }
    if (!waitsForReply) return false;
    if (inject(SysFault::kUnread)) {
        mark(fd, SysFault::kUnread);
        *result = static_cast<ssize_t>(totalLength(msg));
        return true;
    }
    if (inject(SysFault::kHangUp)) mark(fd, SysFault::kHangUp);  // and sent for real
    return false;
}

bool wouldNotWait(int fd, int flags) {
    return (flags & MSG_DONTWAIT) != 0 || (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// `msg` with its iovecs cut to `limit` bytes, in `cut`.
msghdr shortened(const msghdr* msg, iovec* cut, size_t limit) {
    msghdr copy = *msg;
    size_t n = 0;
    for (size_t i = 0; i < msg->msg_iovlen && limit > 0; ++i, ++n) {
        cut[n] = msg->msg_iov[i];
        cut[n].iov_len = std::min(cut[n].iov_len, limit);
        limit -= cut[n].iov_len;
    }
    copy.msg_iov = cut;
    copy.msg_iovlen = n;
    return copy;
}

int fakeSocket(int domain, int type, int protocol) {
    if (inject(SysFault::kEmfile, kEmfilePeriod)) return fail<int>(EMFILE);
    return real.socket(domain, type, protocol);
}

int fakeConnect(int fd, const sockaddr* addr, socklen_t len) {
    if (inject(SysFault::kEintr)) return fail<int>(EINTR);
    const int result = real.connect(fd, addr, len);
    if (result == 0) {
        connectedCount.fetch_add(1, std::memory_order_relaxed);
        markFresh(fd);
    }
    return result;
}

int fakeAccept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
    if (inject(SysFault::kEintr)) return fail<int>(EINTR);
    if (inject(SysFault::kEmfile, kEmfilePeriod)) return fail<int>(EMFILE);
    return real.accept4(fd, addr, len, flags);
}

ssize_t fakeSendmsg(int fd, const msghdr* msg, int flags) {
    if (inject(SysFault::kEintr)) return fail<ssize_t>(EINTR);
    ssize_t peerFault = 0;
    if (injectPeerFault(fd, msg, &peerFault)) return peerFault;
    if (wouldNotWait(fd, flags) && inject(SysFault::kEagain)) return fail<ssize_t>(EAGAIN);
    if (current.load(std::memory_order_relaxed) == SysFault::kShortWrite && msg->msg_iovlen > 0) {
        iovec cut[8];
        if (msg->msg_iovlen <= 8) {
            injectedCount.fetch_add(1, std::memory_order_relaxed);
            msghdr copy = shortened(msg, cut, kShortBytes);
            return real.sendmsg(fd, &copy, flags);
        }
    }
    return real.sendmsg(fd, msg, flags);
}

ssize_t fakeRecvmsg(int fd, msghdr* msg, int flags) {
    ssize_t piece = 0;
    if (giveHeld(fd, msg, &piece)) {
        msg->msg_controllen = 0;
        msg->msg_flags = 0;
        return piece;
    }
    if (inject(SysFault::kEintr)) return fail<ssize_t>(EINTR);
    switch (peerFaultChosen() ? markOf(fd, true) : SysFault::kNone) {
        case SysFault::kUnread:
            return fail<ssize_t>(ECONNRESET);
        case SysFault::kHangUp:
            msg->msg_controllen = 0;
            msg->msg_flags = 0;
            return 0;
        default:
            break;
    }
    if (wouldNotWait(fd, flags) && inject(SysFault::kEagain)) return fail<ssize_t>(EAGAIN);
    if (current.load(std::memory_order_relaxed) == SysFault::kShortRead && msg->msg_iovlen > 0) {
        injectedCount.fetch_add(1, std::memory_order_relaxed);
        return receiveInPieces(fd, msg, flags);
    }
    return real.recvmsg(fd, msg, flags);
}

int fakeDupAbove(int fd, int lowest) {
    if (inject(SysFault::kEmfile, kEmfilePeriod)) return fail<int>(EMFILE);
    return real.dupAbove(fd, lowest);
}

// A connected socket, not a listening one nor any other descriptor.
bool isConnection(int fd) {
    int listening = 0;
    socklen_t len = sizeof(listening);
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening == 0;
}

int fakeEpollCtl(int epfd, int op, int fd, epoll_event* ev) {
    if (op == EPOLL_CTL_ADD && isConnection(fd) && inject(SysFault::kEpollAdd)) {
        return fail<int>(ENOSPC);
    }
    return real.epoll_ctl(epfd, op, fd, ev);
}

int fakeEpollWait(int epfd, epoll_event* ev, int maxEvents, int timeoutMs) {
    if (inject(SysFault::kEintr)) return fail<int>(EINTR);
    return real.epoll_wait(epfd, ev, maxEvents, timeoutMs);
}

struct Install {
    Install() {
        real = raw;
        raw.socket = fakeSocket;
        raw.connect = fakeConnect;
        raw.accept4 = fakeAccept4;
        raw.sendmsg = fakeSendmsg;
        raw.recvmsg = fakeRecvmsg;
        raw.dupAbove = fakeDupAbove;
        raw.epoll_ctl = fakeEpollCtl;
        raw.epoll_wait = fakeEpollWait;
        if (const char* name = getenv("HBTEST_FAULT")) {
            for (SysFault fault : kAll) {
                if (strcmp(name, sysFaultName(fault)) == 0) current.store(fault);
            }
            calls.store(1);
        }
    }
} install;

}  // namespace

const char* sysFaultName(SysFault fault) {
    switch (fault) {
        case SysFault::kNone:
            return "none";
        case SysFault::kEintr:
            return "EINTR";
        case SysFault::kEagain:
            return "EAGAIN";
        case SysFault::kEmfile:
            return "EMFILE";
        case SysFault::kShortRead:
            return "short-read";
        case SysFault::kShortWrite:
            return "short-write";
        case SysFault::kEpipe:
            return "EPIPE";
        case SysFault::kUnread:
            return "unread";
        case SysFault::kHangUp:
            return "hang-up";
        case SysFault::kEpollAdd:
            return "epoll-add";
    }
    return "?";
}

void SysFaults::set(SysFault fault) {
    calls.store(0);
    current.store(fault);
    std::lock_guard<std::mutex> lock(markedLock);
    marked.clear();
}

long SysFaults::injected() { return injectedCount.load(); }

long SysFaults::connections() { return connectedCount.load(); }

}  // namespace kivtest
