// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A faulting backend for the host binder layer's system calls. Linking it
// installs it at load, before any thread runs; it passes every call through
// until a fault is chosen, with set() in this process or, for a child such
// as binder_test_server, with HBTEST_FAULT=<name> in its environment.
#pragma once

#include <string>

namespace kivtest {

enum class SysFault {
    kNone,
    kEintr,   // every other connect, accept, send, receive, wait: EINTR
    kEagain,  // every other send and receive that must not wait: EAGAIN
    kEmfile,  // one in five calls that make a descriptor: EMFILE
    // A frame in messages of a few bytes each, as a peer may send it:
    kShortRead,   // every message received is handed out a few bytes at a time
    kShortWrite,  // every send gives at most a few bytes: the rest goes in later messages
    // As if the server had closed the connection before every other frame
    // this side starts (a request, or a server's reply):
    kEpipe,   // the send fails with EPIPE, having sent nothing
    kUnread,  // only requests that wait for a reply: the send seems to go
              // out, and the receive of the reply fails with ECONNRESET
              // (the server closed the connection with the request unread)
    // Every other request that waits for a reply is sent, and the stream
    // ends before its reply: the server has read it and may have run it.
    kHangUp,
    // Every other connection a server accepts cannot be watched: adding it
    // to the epoll set fails with ENOSPC (the kernel's bound on watches).
    kEpollAdd,
};

const char* sysFaultName(SysFault fault);

class SysFaults {
public:
    static void set(SysFault fault);
    // Faults injected since the process started.
    static long injected();
    // Connections this process has made since it started.
    static long connections();
};

}  // namespace kivtest
