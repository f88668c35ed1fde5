// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A forked server process that answers every frame with a frame of the same
// size, one thread per connection, and the connections to it. The client
// makes each connection's sockets and hands the server its ends over a
// control socket, so any thread may connect at any time; the server's thread
// first says its thread id, so that the client can read that thread's
// context switches.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "FrameTransport.h"

namespace kivbench {

// A connection: the client's end, and the server's thread at the other.
struct PingPong {
    std::unique_ptr<FrameEnd> end;
    pid_t serverThread = 0;

    bool roundTrip() { return end->send() && end->receive(); }
};

class PingPongServer {
public:
    // Forks the server: call it before this process starts a thread.
    bool start() {
        int control[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0) return false;
        mPid = fork();
        if (mPid < 0) return false;
        if (mPid == 0) {
            close(control[0]);
            serve(control[1]);
        }
        close(control[1]);
        mControl = control[0];
        return true;
    }

    ~PingPongServer() {
        if (mControl >= 0) close(mControl);  // the server ends when it sees this
        if (mPid > 0) waitpid(mPid, nullptr, 0);
    }

    pid_t pid() const { return mPid; }

    // A connection whose server thread does `work` between receiving a frame
    // and answering it. Thread-safe.
    PingPong connect(Transport transport, size_t dataSize, std::chrono::nanoseconds work,
                     size_t messageLimit = kLargestMessage) const {
        const int type = transport == Transport::kSeqpacket ? SOCK_SEQPACKET : SOCK_STREAM;
        int up[2], down[2] = {-1, -1};
        if (!socketPair(type, up)) return {};
        if (transport == Transport::kPair && !socketPair(type, down)) {
            close(up[0]);
            close(up[1]);
            return {};
        }
        // The client sends on `up` and, with a second pair, receives on `down`.
        const int clientIn = down[0] >= 0 ? down[0] : up[0];
        const int serverOut = down[1] >= 0 ? down[1] : up[1];
        const Request request = {transport, static_cast<uint32_t>(dataSize),
                                 static_cast<uint32_t>(work.count()),
                                 static_cast<uint32_t>(messageLimit)};
        const int serverEnds[2] = {up[1], serverOut};
        const bool handed = sendRequest(request, serverEnds, serverOut != up[1] ? 2 : 1);
        close(up[1]);
        if (serverOut != up[1]) close(serverOut);

        PingPong c;
        c.end = std::make_unique<FrameEnd>(transport, clientIn, up[0], dataSize, messageLimit);
        int32_t tid = 0;
        if (!handed || read(clientIn, &tid, sizeof(tid)) != sizeof(tid)) return {};
        c.serverThread = tid;
        return c;
    }

private:
    struct Request {
        Transport transport;
        uint32_t dataSize;
        uint32_t workNs;
        uint32_t messageLimit;
    };
    union FdControl {
        cmsghdr align;
        char buf[CMSG_SPACE(2 * sizeof(int))];
    };

    static bool socketPair(int type, int fds[2]) {
        if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) return false;
        if (useStockSendBuffer(fds[0]) && useStockSendBuffer(fds[1])) return true;
        close(fds[0]);
        close(fds[1]);
        return false;
    }

    bool sendRequest(const Request& request, const int* fds, int count) const {
        iovec iov = {const_cast<Request*>(&request), sizeof(request)};
        FdControl control = {};
        msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.buf;
        msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(count * sizeof(int));
        memcpy(CMSG_DATA(c), fds, count * sizeof(int));
        return sendmsg(mControl, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(request));
    }

    [[noreturn]] static void serve(int control) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) {
            Request request;
            iovec iov = {&request, sizeof(request)};
            FdControl fds;
            msghdr msg = {};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = fds.buf;
            msg.msg_controllen = sizeof(fds.buf);
            if (recvmsg(control, &msg, MSG_CMSG_CLOEXEC) != sizeof(request)) _exit(0);
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            if (c == nullptr || c->cmsg_type != SCM_RIGHTS) _exit(1);
            int ends[2];
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            memcpy(ends, CMSG_DATA(c), count * sizeof(int));
            const int out = count == 2 ? ends[1] : ends[0];
            std::thread(serveConnection, request, ends[0], out).detach();
        }
    }

    static void serveConnection(Request request, int in, int out) {
        FrameEnd end(request.transport, in, out, request.dataSize, request.messageLimit);
        const int32_t tid = gettid();
        if (write(out, &tid, sizeof(tid)) != sizeof(tid)) return;
        const std::chrono::nanoseconds work(request.workNs);
        while (end.receive()) {
            busyFor(work);
            if (!end.send()) return;
        }
    }

    pid_t mPid = -1;
    int mControl = -1;
};

}  // namespace kivbench
