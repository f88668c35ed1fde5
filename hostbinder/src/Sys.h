// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The operating-system seam of the host binder: every system call the layer
// makes goes through these thin wrappers. They retry EINTR, create every
// descriptor close-on-exec and above 2, never raise SIGPIPE, and report
// failures as -errno so callers need not read errno.
//
// Above 2: a process may run with its standard descriptors closed, and the
// kernel hands out the lowest free number. A socket of ours that became
// descriptor 1 would receive everything the process prints.
#pragma once

#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

struct epoll_event;

namespace android {
namespace hostbinder {
namespace sys {

// The raw calls under the wrappers that a transaction, the descriptors it
// carries and the server depend on. Tests replace entries (before any thread
// of the layer runs) to inject faults; the wrappers' behaviour stays theirs.
// Each call through the table costs one load of a pointer set at load time.
struct RawCalls {
    int (*socket)(int domain, int type, int protocol);
    int (*connect)(int fd, const struct sockaddr* addr, socklen_t len);
    int (*accept4)(int fd, struct sockaddr* addr, socklen_t* len, int flags);
    ssize_t (*sendmsg)(int fd, const struct msghdr* msg, int flags);
    ssize_t (*recvmsg)(int fd, struct msghdr* msg, int flags);
    // fcntl(fd, F_DUPFD_CLOEXEC, lowest)
    int (*dupAbove)(int fd, int lowest);
    int (*epoll_ctl)(int epfd, int op, int fd, struct epoll_event* ev);
    int (*epoll_wait)(int epfd, struct epoll_event* ev, int maxEvents, int timeoutMs);
    int (*poll)(struct pollfd* fds, nfds_t count, int timeoutMs);
    ssize_t (*read)(int fd, void* buf, size_t len);
    ssize_t (*write)(int fd, const void* buf, size_t len);
};
extern RawCalls raw;

// A Unix-domain SOCK_SEQPACKET socket, the layer's connections and their
// listening sockets.
int socketSeqpacket(bool nonBlocking);
// 0, or -errno (-ENOENT, -ECONNREFUSED, -EAGAIN...). A non-blocking socket
// never waits.
int connectPath(int fd, const char* path);
int bindPath(int fd, const char* path);
int listenFd(int fd, int backlog);
// The accepted connection (blocking, close-on-exec), or -errno.
int acceptFd(int listenFd);
int peerCredentials(int fd, pid_t* pid, uid_t* uid);
// How long a blocking receive or send on `fd` waits before it fails with
// -EAGAIN; 0 for no limit.
int setReceiveTimeout(int fd, int ms);
int setSendTimeout(int fd, int ms);

// One sendmsg of `iov`, with `fds` passed as SCM_RIGHTS when there are any
// (at most kMaxFrameFds). Bytes sent, or -errno.
ssize_t sendWithFds(int fd, const struct iovec* iov, size_t iovCount, const int* fds,
                    size_t fdCount, bool dontWait = false);
// Descriptors received as SCM_RIGHTS are close-on-exec and above 2; one
// that cannot be moved up is closed and left as -1 in the message.
ssize_t receiveMessage(int fd, struct msghdr* msg, bool dontWait);
int shutdownFd(int fd);
void closeFd(int fd);
int dupFd(int fd);
// True when the peer of a connected socket has hung up; never waits. One
// system call while nothing is queued on the socket.
bool peerHungUp(int fd);

// Bytes received on a socket that no one has read yet; 0 on failure.
size_t queuedBytes(int fd);
// How many descriptors this process may have open (RLIMIT_NOFILE, soft).
size_t descriptorLimit();

int epollCreate();
int epollControl(int epfd, int op, int fd, struct epoll_event* ev);
int epollWait(int epfd, struct epoll_event* ev, int maxEvents, int timeoutMs);
int eventCreate();
void eventSignal(int fd);
void eventDrain(int fd);
// A non-blocking CLOCK_MONOTONIC timer descriptor, readable once it expires.
int timerCreate();
// Expires at `deadlineNs` on CLOCK_MONOTONIC; 0 disarms.
int timerSet(int fd, int64_t deadlineNs);
void timerDrain(int fd);
int64_t monotonicNs();

// An output descriptor shared with whatever else holds it (standard output,
// standard error, a file the environment named): its flags are never
// changed. 1 when a write would not block (there is room, or the reader has
// gone), 0 when no room came within `timeoutMs`, -EBADF when `fd` is closed.
int pollForRoom(int fd, int timeoutMs);
// One write(2) of at most `len` bytes to `fd`. SIGPIPE is blocked in the
// calling thread around it, and one that the write raised is taken back
// before the thread's mask is restored: whatever the process's disposition,
// a reader that has gone only makes it return -EPIPE.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t len);
// One writev(2), as the process's SIGPIPE disposition has it: bytes
// written, or -errno.
ssize_t writeGathered(int fd, const struct iovec* iov, int count);
// Opens `path` for appending, created with mode 0666 (less the umask) when
// it is missing.
int openForAppend(const char* path);

uid_t effectiveUid();
uid_t realUid();
pid_t processId();
// When process `pid` started (see ClientProcess); 0 once it has gone, or
// when its /proc entry cannot be read.
uint64_t processStartTime(pid_t pid);
// Names the calling thread (the kernel keeps 15 bytes).
void nameThisThread(const char* name);
int lstatPath(const char* path, struct stat* st);
int makeDirectory(const char* path, mode_t mode);
int unlinkPath(const char* path);
int openDirectory(const char* path);
int lockExclusive(int fd);

// The calls on an open directory and what is in it; names are single
// components, never followed when they are symbolic links.
int statFd(int fd, struct stat* st);
int statAt(int dirFd, const char* name, struct stat* st);
int unlinkAt(int dirFd, const char* name);
int changeModeFd(int fd, mode_t mode);
// The names in the directory (without "." and ".."), or -errno.
int listDirectory(int dirFd, std::vector<std::string>* names);
// stat(2), following symbolic links: for messages about a path's parent.
int statPath(const char* path, struct stat* st);
// Whether this process (by its effective ids) may create entries in the
// directory at `path`.
bool mayCreateIn(const char* path);
// The target of the symbolic link at `path`, or -errno.
int readLink(const char* path, std::string* target);

}  // namespace sys
}  // namespace hostbinder
}  // namespace android
