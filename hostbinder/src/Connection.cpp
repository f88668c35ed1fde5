// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "Connection.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>

#include "ParcelAccess.h"
#include "Sys.h"

namespace android {
namespace hostbinder {

namespace {

// Room for a frame's first message (see messageSize).
constexpr size_t kInitialBuffer = kFirstMessage;
// A buffer grown for a large frame is given back beyond this.
constexpr size_t kKeptBuffer = 256 * 1024;

union FdControl {
    cmsghdr align;
    char buf[CMSG_SPACE(sizeof(int) * kMaxFrameFds)];
};

// The bytes [from, from + len) of `frame` as iovecs in `out`; how many.
size_t slice(const iovec (&frame)[2], size_t from, size_t len, iovec (&out)[2]) {
    size_t count = 0;
    for (const iovec& piece : frame) {
        if (len == 0) break;
        if (from >= piece.iov_len) {
            from -= piece.iov_len;
            continue;
        }
        const size_t take = std::min(len, piece.iov_len - from);
        out[count++] = {static_cast<uint8_t*>(piece.iov_base) + from, take};
        from = 0;
        len -= take;
    }
    return count;
}

}  // namespace

Connection::Connection(int fd) : mFd(fd) {}

Connection::~Connection() {
    for (int fd : mFds) sys::closeFd(fd);
    sys::closeFd(mFd);
}

void Connection::shutdown() { sys::shutdownFd(mFd); }

status_t Connection::sendFrame(const FrameHeader& header, const Parcel& parcel) {
    if (parcel.dataSize() > kMaxFrameData) return FAILED_TRANSACTION;
    size_t offsets[kMaxFrameFds];
    int fds[kMaxFrameFds];
    const size_t fdCount = ParcelAccess::collectFds(parcel, offsets, fds, kMaxFrameFds);
    if (fdCount > kMaxFrameFds) return FAILED_TRANSACTION;

    FrameHeader h = header;
    h.dataSize = static_cast<uint32_t>(parcel.dataSize());
    h.fdCount = static_cast<uint32_t>(fdCount);
    uint8_t head[kMaxFrameHead];
    const size_t headSize = encodeFrameHead(h, offsets, head);

    const iovec frame[2] = {{head, headSize},
                            {const_cast<uint8_t*>(parcel.data()), parcel.dataSize()}};
    const size_t total = headSize + parcel.dataSize();
    // The descriptors go with the first message. A message goes whole or not
    // at all; one sent short all the same (by a faulting seam) is followed by
    // the rest, as a frame's later messages are.
    size_t passFds = fdCount;
    for (size_t sent = 0; sent < total; passFds = 0) {
        iovec message[2];
        const size_t pieces = slice(frame, sent, messageSize(sent, total), message);
        const ssize_t n = sys::sendWithFds(mFd, message, pieces, fds, passFds);
        if (n < 0) return static_cast<status_t>(n);
        sent += static_cast<size_t>(n);
    }
    return NO_ERROR;
}

Connection::ReadResult Connection::readFrame(Wait wait, FrameHeader* header, Parcel* parcel) {
    for (;;) {
        size_t wanted = kInitialBuffer;
        if (mEnd > mBegin) {
            DecodedFrame frame;
            switch (decodeFrame(mBuf.data() + mBegin, mEnd - mBegin, &frame)) {
                case FrameCheck::kMalformed:
                    return ReadResult::kMalformed;
                case FrameCheck::kComplete: {
                    const size_t count = frame.header.fdCount;
                    const bool drained = mBegin + frame.frameSize == mEnd;
                    // Descriptors arrive with the first byte of their frame,
                    // so at a frame boundary every one must be accounted for.
                    if (mFds.size() < count || (drained && mFds.size() != count)) {
                        return ReadResult::kMalformed;
                    }
                    int fds[kMaxFrameFds];
                    std::copy(mFds.begin(), mFds.begin() + count, fds);
                    mFds.erase(mFds.begin(), mFds.begin() + count);
                    ParcelAccess::adoptFrame(*parcel, frame, fds);
                    *header = frame.header;
                    mBegin += frame.frameSize;
                    if (drained) {
                        mBegin = mEnd = 0;
                        if (mBuf.size() > kKeptBuffer) {
                            mBuf.resize(kInitialBuffer);
                            mBuf.shrink_to_fit();
                        }
                    }
                    return ReadResult::kFrame;
                }
                case FrameCheck::kIncomplete:
                    if (mEnd - mBegin >= kFrameHeaderSize) {
                        wanted = announcedFrameSize(mBuf.data() + mBegin);
                    }
                    break;
            }
        } else if (!mFds.empty()) {
            return ReadResult::kMalformed;  // descriptors that no frame claims
        }
        const bool dontWait =
            wait == Wait::kNever || (wait == Wait::kBetweenFrames && mEnd > mBegin);
        if (std::optional<ReadResult> stop = receiveMore(dontWait, wanted)) return *stop;
    }
}

std::optional<Connection::ReadResult> Connection::receiveMore(bool dontWait, size_t wanted) {
    if (mBegin > 0) {
        memmove(mBuf.data(), mBuf.data() + mBegin, mEnd - mBegin);
        mEnd -= mBegin;
        mBegin = 0;
    }
    // `wanted` is bounded: the decoder has already checked the header's sizes.
    // Growth at most doubles what has arrived, so a peer that announces a
    // large frame and stalls holds about what it sent.
    const size_t size = std::min(std::max(wanted, mEnd + 1), std::max(kInitialBuffer, 2 * mEnd));
    if (mBuf.size() < size) mBuf.resize(size);

    iovec iov = {mBuf.data() + mEnd, mBuf.size() - mEnd};
    FdControl control;
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof(control.buf);
    ssize_t n = sys::receiveMessage(mFd, &msg, dontWait);
    if (n == -EAGAIN || n == -EWOULDBLOCK) return ReadResult::kWouldBlock;
    if (n == -ECONNRESET) return ReadResult::kUnreadReset;
    if (n < 0) return ReadResult::kClosed;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            mFds.push_back(fd);
        }
    }
    // MSG_TRUNC: the kernel cut a message larger than a frame's messages may be.
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || mFds.size() > 2 * kMaxFrameFds) {
        return ReadResult::kMalformed;
    }
    if (n == 0) return ReadResult::kClosed;
    mEnd += static_cast<size_t>(n);
    return std::nullopt;
}

}  // namespace hostbinder
}  // namespace android
