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

constexpr size_t kInitialBuffer = 16 * 1024;
// A buffer grown for a large frame is given back beyond this.
constexpr size_t kKeptBuffer = 256 * 1024;

union FdControl {
    cmsghdr align;
    char buf[CMSG_SPACE(sizeof(int) * kMaxFrameFds)];
};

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

    iovec iov[2] = {{head, headSize}, {const_cast<uint8_t*>(parcel.data()), parcel.dataSize()}};
    iovec* pending = iov;
    size_t pendingCount = parcel.dataSize() > 0 ? 2 : 1;
    size_t remaining = headSize + parcel.dataSize();
    // The descriptors go with the first piece; a partial send goes on without them.
    for (size_t passFds = fdCount;; passFds = 0) {
        ssize_t n = sys::sendWithFds(mFd, pending, pendingCount, fds, passFds);
        if (n < 0) return static_cast<status_t>(n);
        remaining -= static_cast<size_t>(n);
        if (remaining == 0) return NO_ERROR;
        size_t done = static_cast<size_t>(n);
        while (done > 0 && pendingCount > 0) {
            if (done >= pending->iov_len) {
                done -= pending->iov_len;
                ++pending;
                --pendingCount;
            } else {
                pending->iov_base = static_cast<uint8_t*>(pending->iov_base) + done;
                pending->iov_len -= done;
                done = 0;
            }
        }
    }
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
    if ((msg.msg_flags & MSG_CTRUNC) != 0 || mFds.size() > 2 * kMaxFrameFds) {
        return ReadResult::kMalformed;
    }
    if (n == 0) return ReadResult::kClosed;
    mEnd += static_cast<size_t>(n);
    return std::nullopt;
}

}  // namespace hostbinder
}  // namespace android
