// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "SysFaults.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>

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

constexpr SysFault kAll[] = {SysFault::kNone,   SysFault::kEintr,     SysFault::kEagain,
                             SysFault::kEmfile, SysFault::kShortRead, SysFault::kShortWrite};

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
    if (result == 0) connectedCount.fetch_add(1, std::memory_order_relaxed);
    return result;
}

int fakeAccept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
    if (inject(SysFault::kEintr)) return fail<int>(EINTR);
    if (inject(SysFault::kEmfile, kEmfilePeriod)) return fail<int>(EMFILE);
    return real.accept4(fd, addr, len, flags);
}

ssize_t fakeSendmsg(int fd, const msghdr* msg, int flags) {
    if (inject(SysFault::kEintr)) return fail<ssize_t>(EINTR);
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
    if (inject(SysFault::kEintr)) return fail<ssize_t>(EINTR);
    if (wouldNotWait(fd, flags) && inject(SysFault::kEagain)) return fail<ssize_t>(EAGAIN);
    if (current.load(std::memory_order_relaxed) == SysFault::kShortRead && msg->msg_iovlen > 0 &&
        msg->msg_iovlen <= 8) {
        injectedCount.fetch_add(1, std::memory_order_relaxed);
        iovec cut[8];
        msghdr copy = shortened(msg, cut, kShortBytes);
        ssize_t n = real.recvmsg(fd, &copy, flags);
        msg->msg_controllen = copy.msg_controllen;
        msg->msg_flags = copy.msg_flags;
        return n;
    }
    return real.recvmsg(fd, msg, flags);
}

int fakeDupAbove(int fd, int lowest) {
    if (inject(SysFault::kEmfile, kEmfilePeriod)) return fail<int>(EMFILE);
    return real.dupAbove(fd, lowest);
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
    }
    return "?";
}

void SysFaults::set(SysFault fault) {
    calls.store(0);
    current.store(fault);
}

long SysFaults::injected() { return injectedCount.load(); }

long SysFaults::connections() { return connectedCount.load(); }

}  // namespace kivtest
