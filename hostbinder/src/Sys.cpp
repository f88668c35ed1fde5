// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "Sys.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "Frame.h"
#include "ProcessStart.h"

namespace android {
namespace hostbinder {
namespace sys {

// Turns Linux calls on sockets, epoll, timers, files and directories into functions that give a
// result or an error value. Two helpers carry the shared rules: retry repeats an interrupted call
// and converts failure to -errno, and aboveStandardStreams renumbers a fresh descriptor. The table
// is one process-wide object read without a lock, so changing it while another thread uses a
// wrapper would be a race. Its entries are matched by position and must keep the order of the
// fields in RawCalls.
RawCalls raw = {
    ::socket,    ::connect,
    ::accept4,   ::sendmsg,
    ::recvmsg,   [](int fd, int lowest) { return fcntl(fd, F_DUPFD_CLOEXEC, lowest); },
    ::epoll_ctl, ::epoll_wait,
    ::poll,      ::read,
    ::write,
};

namespace {

// The return type follows the call, so int and ssize_t results both keep their width. A read that
// fails with EAGAIN comes back as -EAGAIN, while EINTR never reaches the caller.
template <typename F>
auto retry(F f) -> decltype(f()) {
    decltype(f()) r;
    do {
        r = f();
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -errno : r;
}

bool fillAddress(const char* path, sockaddr_un* addr, socklen_t* len) {
    size_t n = strlen(path);
    // The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 characters pass and
    // 108 are refused, not cut short.
    if (n >= sizeof(addr->sun_path)) return false;
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    memcpy(addr->sun_path, path, n + 1);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
    return true;
}

// A new descriptor, or -errno from the call that failed to make it; moved
// above 2 when it landed on a standard stream's number.
int aboveStandardStreams(int fd) {
    // Reads errno itself, so no other call may come between the failed creation and this one.
    if (fd < 0) return -errno;
    if (fd > STDERR_FILENO) return fd;
    // Takes the lowest free number from 3 up. The duplicate does not inherit close-on-exec, so the
    // call has to set it.
    int moved = raw.dupAbove(fd, STDERR_FILENO + 1);
    // Saved because close may overwrite errno.
    int err = errno;
    close(fd);
    return moved < 0 ? -err : moved;
}

}  // namespace

int socketSeqpacket(bool nonBlocking) {
    // Setting the flags at creation leaves no moment in which another thread's fork and exec could
    // inherit the socket.
    int type = SOCK_SEQPACKET | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
    return aboveStandardStreams(raw.socket(AF_UNIX, type, 0));
}

int connectPath(int fd, const char* path) {
    sockaddr_un addr;
    socklen_t len;
    if (!fillAddress(path, &addr, &len)) return -ENAMETOOLONG;
    // A Unix-domain connect either completes or fails at once; EINTR cannot
    // leave it half done, so a retry is safe.
    return retry([&] { return raw.connect(fd, reinterpret_cast<sockaddr*>(&addr), len); });
}

// Binding creates the socket's file, and fails with -EADDRINUSE when the path already exists.
int bindPath(int fd, const char* path) {
    sockaddr_un addr;
    socklen_t len;
    if (!fillAddress(path, &addr, &len)) return -ENAMETOOLONG;
    return bind(fd, reinterpret_cast<sockaddr*>(&addr), len) < 0 ? -errno : 0;
}

int listenFd(int fd, int backlog) { return listen(fd, backlog) < 0 ? -errno : 0; }

int acceptFd(int listenFd) {
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listening one, so leaving
    // out SOCK_NONBLOCK makes it blocking.
    int fd = retry([&] { return raw.accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); });
    if (fd < 0) return fd;
    return aboveStandardStreams(fd);
}

// The kernel recorded these credentials when the connection was set up; they do not follow later
// changes in the peer. The outputs are written only on success.
int peerCredentials(int fd, pid_t* pid, uid_t* uid) {
    ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) return -errno;
    *pid = cred.pid;
    *uid = cred.uid;
    return 0;
}

namespace {

int setTimeout(int fd, int option, int ms) {
    // Splits milliseconds into seconds and microseconds: 1500 becomes {1, 500000}.
    timeval tv = {ms / 1000, (ms % 1000) * 1000};
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv)) < 0 ? -errno : 0;
}

}  // namespace

int setReceiveTimeout(int fd, int ms) { return setTimeout(fd, SO_RCVTIMEO, ms); }

int setSendTimeout(int fd, int ms) { return setTimeout(fd, SO_SNDTIMEO, ms); }

ssize_t sendWithFds(int fd, const struct iovec* iov, size_t iovCount, const int* fds,
                    size_t fdCount, bool dontWait) {
    // Checked first because the control buffer below has room for kMaxFrameFds descriptors and no
    // more.
    if (fdCount > kMaxFrameFds) return -EINVAL;
    // The union gives the byte buffer the alignment that a cmsghdr needs.
    union {
        cmsghdr align;
        char buf[CMSG_SPACE(sizeof(int) * kMaxFrameFds)];
    } control;
    msghdr msg = {};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = iovCount;
    if (fdCount > 0) {
        memset(&control, 0, sizeof(control));
        msg.msg_control = control.buf;
        // CMSG_SPACE includes trailing padding and CMSG_LEN does not: for one descriptor on 64-bit
        // Linux they are 24 and 20.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
        memcpy(CMSG_DATA(c), fds, sizeof(int) * fdCount);
    }
    const int flags = MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0);
    return retry([&] { return raw.sendmsg(fd, &msg, flags); });
}

ssize_t receiveMessage(int fd, struct msghdr* msg, bool dontWait) {
    int flags = MSG_CMSG_CLOEXEC | (dontWait ? MSG_DONTWAIT : 0);
    ssize_t n = retry([&] { return raw.recvmsg(fd, msg, flags); });
    // After a successful receive the kernel has set msg_controllen to the control bytes delivered,
    // so 0 means there are no descriptors to look at.
    if (n < 0 || msg->msg_controllen == 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // Recovers the count from the length: on 64-bit Linux a cmsg_len of 28 less the 16-byte
        // header leaves 12 bytes, or 3 descriptors.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            unsigned char* slot = CMSG_DATA(c) + i * sizeof(int);
            int received;
            memcpy(&received, slot, sizeof(int));
            if (received > STDERR_FILENO) continue;
            int moved = aboveStandardStreams(received);
            // The low descriptor has been closed even when the move failed, so its old number must
            // not stay in the message.
            if (moved < 0) moved = -1;
            memcpy(slot, &moved, sizeof(int));
        }
    }
    return n;
}

// Acts on the connection and not just this descriptor: duplicates are shut down too, and a thread
// blocked in a receive wakes up.
int shutdownFd(int fd) { return shutdown(fd, SHUT_RDWR) < 0 ? -errno : 0; }

void closeFd(int fd) {
    // Linux releases the descriptor even when close reports EINTR; retrying
    // could close a descriptor another thread has just been given.
    if (fd >= 0) close(fd);
}

// The duplicate shares file offset and status flags with `fd`, but each must be closed separately.
int dupFd(int fd) {
    return retry([&] { return raw.dupAbove(fd, STDERR_FILENO + 1); });
}

bool peerHungUp(int fd) {
    // Peeking answers what poll(POLLRDHUP) does, a little cheaper: nothing
    // queued (EAGAIN) while the peer is there, end of stream or an error
    // (ECONNRESET, EBADF...) once it has gone. (An empty message reads as the
    // end too; the layer never sends one.) Bytes queued by a peer that should
    // send none could hide a hang-up behind them; poll tells then.
    char byte;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    pollfd p = {fd, POLLRDHUP, 0};
    int r = raw.poll(&p, 1, 0);
    // An interrupted poll counts as still connected; any other failure counts as gone.
    if (r < 0) return errno != EINTR;
    return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

size_t queuedBytes(int fd) {
    int queued = 0;
    return ioctl(fd, FIONREAD, &queued) == 0 && queued > 0 ? static_cast<size_t>(queued) : 0;
}

size_t descriptorLimit() {
    rlimit limit;
    // Both an unlimited and an unreadable limit become SIZE_MAX, so callers can compare against
    // the result without a special case.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<size_t>(limit.rlim_cur);
}

int epollCreate() { return aboveStandardStreams(epoll_create1(EPOLL_CLOEXEC)); }

int epollControl(int epfd, int op, int fd, struct epoll_event* ev) {
    return raw.epoll_ctl(epfd, op, fd, ev) < 0 ? -errno : 0;
}

// Returns 0 on timeout. A wait resumed after a signal starts again with the full `timeoutMs`.
int epollWait(int epfd, struct epoll_event* ev, int maxEvents, int timeoutMs) {
    return retry([&] { return raw.epoll_wait(epfd, ev, maxEvents, timeoutMs); });
}

int eventCreate() { return aboveStandardStreams(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

// Adds one to the counter, so several signals before a drain merge into one wake-up. The result
// can be ignored: a write refused because the counter is full leaves the descriptor readable
// anyway.
void eventSignal(int fd) {
    uint64_t one = 1;
    retry([&] { return raw.write(fd, &one, sizeof(one)); });
}

// One read takes the whole count and resets it to 0. With nothing signalled it fails at once,
// because the descriptor is non-blocking.
void eventDrain(int fd) {
    uint64_t value;
    retry([&] { return raw.read(fd, &value, sizeof(value)); });
}

int timerCreate() {
    return aboveStandardStreams(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
}

// For 1500000000 the timer gets 1 s and 500000000 ns. The interval stays zero, so it fires once,
// and a deadline already past expires immediately.
int timerSet(int fd, int64_t deadlineNs) {
    itimerspec timer = {};
    timer.it_value.tv_sec = static_cast<time_t>(deadlineNs / 1000000000);
    timer.it_value.tv_nsec = static_cast<long>(deadlineNs % 1000000000);
    return timerfd_settime(fd, TFD_TIMER_ABSTIME, &timer, nullptr) < 0 ? -errno : 0;
}

// Reading the expiration count is what makes the descriptor unreadable again.
void timerDrain(int fd) {
    uint64_t expirations;
    retry([&] { return raw.read(fd, &expirations, sizeof(expirations)); });
}

// Uses the same clock as timerCreate, so a deadline for timerSet is this value plus a delay.
int64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}
int pollForRoom(int fd, int timeoutMs) {
    pollfd p = {fd, POLLOUT, 0};
    int r = retry([&] { return raw.poll(&p, 1, timeoutMs); });
    if (r <= 0) return r;
    // A reader that has gone (POLLERR, POLLHUP) is left to the write to
    // report: it fails at once, without waiting.
    return (p.revents & POLLNVAL) != 0 ? -EBADF : 1;
}

ssize_t writeWithoutSigpipe(int fd, const char* data, size_t len) {
    sigset_t pipeSignal, saved;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // Must come before the write, so that a SIGPIPE stays pending on this thread instead of being
    // delivered.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved);
    // A SIGPIPE that was already pending behind the caller's own mask is the
    // caller's, and stays pending.
    bool pendingBefore = false;
    // Only a signal the caller had blocked can have been waiting here, so otherwise the sigpending
    // call is skipped.
    if (sigismember(&saved, SIGPIPE) == 1) {
        sigset_t pending;
        pendingBefore = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
    ssize_t n = retry([&] { return raw.write(fd, data, len); });
    if (n == -EPIPE && !pendingBefore) {
        // The write's SIGPIPE is directed at this thread: take it back.
        const timespec now = {0, 0};
        // The zero timeout collects a signal that is already pending and never waits for one.
        retry([&] { return sigtimedwait(&pipeSignal, nullptr, &now); });
    }
    // Comes last: unblocking SIGPIPE while the write's signal was still pending would deliver it.
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return n;
}

ssize_t writeGathered(int fd, const struct iovec* iov, int count) {
    return retry([&] { return ::writev(fd, iov, count); });
}

// O_APPEND puts each write at the current end of the file, even with other writers. O_NOCTTY keeps
// a terminal at `path` from becoming the controlling terminal.
int openForAppend(const char* path) {
    int fd = retry(
        [&] { return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666); });
    if (fd < 0) return fd;
    return aboveStandardStreams(fd);
}

uid_t effectiveUid() { return geteuid(); }

uid_t realUid() { return getuid(); }

pid_t processId() { return getpid(); }

uint64_t processStartTime(pid_t pid) {
    char path[32];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    // Not moved above 2, unlike the descriptors handed to callers, since it is closed again within
    // this function.
    const int fd = retry([&] { return open(path, O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return 0;
    // The line is about 300 bytes; the name in it at most 64.
    char line[1024];
    const ssize_t n = retry([&] { return raw.read(fd, line, sizeof(line)); });
    close(fd);
    // The buffer has no terminating NUL, so the view is bounded by the bytes read.
    return n > 0 ? startTimeFromStat(std::string_view(line, static_cast<size_t>(n))) : 0;
}

void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

int lstatPath(const char* path, struct stat* st) { return lstat(path, st) < 0 ? -errno : 0; }

// The umask is taken off `mode`; changeModeFd is not subject to it and sets the mode exactly.
int makeDirectory(const char* path, mode_t mode) { return mkdir(path, mode) < 0 ? -errno : 0; }

int unlinkPath(const char* path) { return unlink(path) < 0 ? -errno : 0; }

int openDirectory(const char* path) {
    // O_NOFOLLOW refuses a link only as the last component; links earlier in the path are still
    // followed.
    int fd = retry([&] { return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW); });
    if (fd < 0) return fd;
    return aboveStandardStreams(fd);
}

// Waits until the lock is free. It belongs to the open file, so duplicates of `fd` share it and
// closing the last of them releases it.
int lockExclusive(int fd) {
    return retry([&] { return flock(fd, LOCK_EX); });
}

int statFd(int fd, struct stat* st) { return fstat(fd, st) < 0 ? -errno : 0; }

int statAt(int dirFd, const char* name, struct stat* st) {
    return fstatat(dirFd, name, st, AT_SYMLINK_NOFOLLOW) < 0 ? -errno : 0;
}

// With flags of 0 this removes files, sockets and links, but refuses a directory.
int unlinkAt(int dirFd, const char* name) { return unlinkat(dirFd, name, 0) < 0 ? -errno : 0; }

int changeModeFd(int fd, mode_t mode) { return fchmod(fd, mode) < 0 ? -errno : 0; }

// Appends to `names` without clearing it, in whatever order the file system returns entries.
int listDirectory(int dirFd, std::vector<std::string>* names) {
    // A descriptor of its own: closedir closes it, and its offset is not the caller's.
    int fd = retry([&] { return openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return fd;
    fd = aboveStandardStreams(fd);
    if (fd < 0) return fd;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        int err = -errno;
        // A failed fdopendir leaves the descriptor with this function; after success closedir
        // releases it.
        close(fd);
        return err;
    }
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names->push_back(e->d_name);
        }
    }
    closedir(d);
    return 0;
}

int statPath(const char* path, struct stat* st) { return stat(path, st) < 0 ? -errno : 0; }

// Adding an entry needs both write and search permission. AT_EACCESS tests the effective ids,
// where a plain access call would use the real ones.
bool mayCreateIn(const char* path) {
    return faccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) == 0;
}

int readLink(const char* path, std::string* target) {
    char buf[4096];
    ssize_t n = readlink(path, buf, sizeof(buf));
    if (n < 0) return -errno;
    // readlink writes no terminating NUL, so the length has to come from its result.
    target->assign(buf, static_cast<size_t>(n));
    return 0;
}

}  // namespace sys
}  // namespace hostbinder
}  // namespace android
