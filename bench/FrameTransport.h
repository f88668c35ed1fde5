// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// One end of a ping-pong connection over one of the transports the binder
// layer could carry its frames on. A frame is a 28-byte header, whose sixth
// word is the data size, and the data; the raw transport moves as many bytes
// with plain write and read, both ends knowing their count.
#pragma once

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace kivbench {

enum class Transport : uint32_t {
    // One stream socket, write and read of a known count: the baseline.
    kRaw,
    // One stream socket as the binder layer uses it today: sendmsg of the
    // header and the data, recvmsg with room for descriptors.
    kStream,
    // One SOCK_SEQPACKET socket: a frame longer than the message limit goes
    // in several messages, the header in the first.
    kSeqpacket,
    // Two stream sockets, one for each direction.
    kPair,
    // kStream, with non-blocking receives for a short while before blocking.
    kSpin,
    // kStream, waiting in poll for input before each receive: poll's wait
    // ignores the peer freeing write space, which a blocked receive does not.
    kPoll,
};

constexpr size_t kHeaderSize = 28;
constexpr size_t kSizeWord = 20;
// Room for as many descriptors as one SCM_RIGHTS message may carry.
constexpr size_t kMaxFds = 253;
// What a receive starts with, as the binder layer's does.
constexpr size_t kInitialReceive = 16 * 1024;
// How long a kSpin receive tries without blocking.
constexpr std::chrono::microseconds kSpinBudget{5};

// Every socket's send buffer, that of a stock Debian (net.core.wmem_default
// and wmem_max are both 212992): a transport must work within it, whatever
// this machine allows. The kernel doubles the value it is given.
constexpr int kStockSendBuffer = 212992;

inline bool useStockSendBuffer(int fd) {
    int half = kStockSendBuffer / 2;
    int got = 0;
    socklen_t len = sizeof(got);
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &half, sizeof(half)) == 0 &&
           getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &got, &len) == 0 && got == kStockSendBuffer;
}

// The largest message a SOCK_SEQPACKET socket with that buffer accepts.
constexpr size_t kLargestMessage = kStockSendBuffer - 32;

// Spins on the clock: the work a side does between receiving and sending.
inline void busyFor(std::chrono::nanoseconds work) {
    if (work.count() == 0) return;
    const auto end = std::chrono::steady_clock::now() + work;
    while (std::chrono::steady_clock::now() < end) {
    }
}

class FrameEnd {
public:
    // Reads from `in` and writes to `out` (the same socket unless kPair);
    // owns both. Sends frames of `dataSize` bytes; `messageLimit` bounds a
    // kSeqpacket message.
    FrameEnd(Transport transport, int in, int out, size_t dataSize, size_t messageLimit)
        : mTransport(transport),
          mIn(in),
          mOut(out),
          mMessageLimit(messageLimit),
          mFrame(kHeaderSize + dataSize, 'x'),
          mReceived(transport == Transport::kSeqpacket ? messageLimit
                                                       : std::max(kInitialReceive, mFrame.size())) {
        const uint32_t size = static_cast<uint32_t>(dataSize);
        memcpy(mFrame.data() + kSizeWord, &size, sizeof(size));
    }
    ~FrameEnd() {
        close(mIn);
        if (mOut != mIn) close(mOut);
    }
    FrameEnd(const FrameEnd&) = delete;
    FrameEnd& operator=(const FrameEnd&) = delete;

    int in() const { return mIn; }
    int out() const { return mOut; }

    bool send() {
        switch (mTransport) {
            case Transport::kRaw:
                return writeAll();
            case Transport::kSeqpacket:
                return sendMessages();
            default:
                return sendStream();
        }
    }

    // One whole frame; false at the end of the stream or on a fault.
    bool receive() {
        if (mTransport == Transport::kRaw) return readAll();
        if (mTransport == Transport::kSeqpacket) return receiveMessages();
        return receiveStream();
    }

private:
    bool writeAll() {
        for (size_t done = 0; done < mFrame.size();) {
            ssize_t n = write(mOut, mFrame.data() + done, mFrame.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    bool readAll() {
        for (size_t got = 0; got < mFrame.size();) {
            ssize_t n =
                read(mIn, mReceived.data(), std::min(mReceived.size(), mFrame.size() - got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    // The header and the data in two pieces, resumed after a partial send.
    bool sendStream() {
        iovec iov[2] = {{mFrame.data(), kHeaderSize},
                        {mFrame.data() + kHeaderSize, mFrame.size() - kHeaderSize}};
        iovec* pending = iov;
        size_t count = 2;
        for (size_t remaining = mFrame.size(); remaining > 0;) {
            ssize_t n = sendPieces(pending, count);
            if (n < 0) return false;
            remaining -= static_cast<size_t>(n);
            for (size_t done = static_cast<size_t>(n); done > 0 && count > 0;) {
                const size_t step = std::min(done, pending->iov_len);
                pending->iov_base = static_cast<uint8_t*>(pending->iov_base) + step;
                pending->iov_len -= step;
                done -= step;
                if (pending->iov_len == 0) ++pending, --count;
            }
        }
        return true;
    }

    // Each message whole: the header with the first data, then the rest in
    // messages of at most the limit.
    bool sendMessages() {
        const size_t first = std::min(mFrame.size(), mMessageLimit) - kHeaderSize;
        iovec iov[2] = {{mFrame.data(), kHeaderSize}, {mFrame.data() + kHeaderSize, first}};
        if (sendPieces(iov, 2) != static_cast<ssize_t>(kHeaderSize + first)) return false;
        for (size_t done = kHeaderSize + first; done < mFrame.size();) {
            iovec piece = {mFrame.data() + done, std::min(mMessageLimit, mFrame.size() - done)};
            if (sendPieces(&piece, 1) != static_cast<ssize_t>(piece.iov_len)) return false;
            done += piece.iov_len;
        }
        return true;
    }

    ssize_t sendPieces(iovec* iov, size_t count) {
        msghdr msg = {};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        for (;;) {
            ssize_t n = sendmsg(mOut, &msg, MSG_NOSIGNAL);
            if (n >= 0 || errno != EINTR) return n;
        }
    }

    // Bytes until the frame its header announces is in.
    bool receiveStream() {
        size_t got = 0;
        while (got < kHeaderSize || got < kHeaderSize + announced()) {
            ssize_t n = receivePiece(mReceived.data() + got, mReceived.size() - got);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return got == kHeaderSize + announced();
    }

    bool receiveMessages() {
        ssize_t n = receivePiece(mReceived.data(), mReceived.size());
        if (n < static_cast<ssize_t>(kHeaderSize)) return false;
        const size_t frame = kHeaderSize + announced();
        size_t got = static_cast<size_t>(n);
        for (; got < frame; got += static_cast<size_t>(n)) {
            // A frame's later messages land where its first was: the
            // ping-pong only counts them.
            n = receivePiece(mReceived.data(), mReceived.size());
            if (n <= 0) return false;
        }
        return got == frame;
    }

    size_t announced() const {
        uint32_t size;
        memcpy(&size, mReceived.data() + kSizeWord, sizeof(size));
        return size;
    }

    ssize_t receivePiece(uint8_t* buf, size_t len) {
        if (mTransport == Transport::kSpin) {
            const auto end = std::chrono::steady_clock::now() + kSpinBudget;
            do {
                ssize_t n = receiveMessage(buf, len, MSG_DONTWAIT);
                if (n >= 0 || errno != EAGAIN) return n;
            } while (std::chrono::steady_clock::now() < end);
        }
        if (mTransport == Transport::kPoll) {
            pollfd p = {mIn, POLLIN, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
            return receiveMessage(buf, len, MSG_DONTWAIT);
        }
        return receiveMessage(buf, len, 0);
    }

    ssize_t receiveMessage(uint8_t* buf, size_t len, int flags) {
        union {
            cmsghdr align;
            char buf[CMSG_SPACE(sizeof(int) * kMaxFds)];
        } control;
        iovec iov = {buf, len};
        msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof(control.buf);
        for (;;) {
            ssize_t n = recvmsg(mIn, &msg, MSG_CMSG_CLOEXEC | flags);
            if (n >= 0 && (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return -1;
            if (n >= 0 || errno != EINTR) return n;
        }
    }

    const Transport mTransport;
    const int mIn;
    const int mOut;
    const size_t mMessageLimit;
    std::vector<uint8_t> mFrame;  // what this end sends
    std::vector<uint8_t> mReceived;
};

}  // namespace kivbench
