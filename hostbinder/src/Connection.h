// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// One end of a connected SOCK_SEQPACKET socket that carries frames: sends a
// parcel as one frame, in messages (see Frame.h), and reassembles received
// messages and descriptors into parcels.
// Not thread-safe: one thread uses a connection at a time.
#pragma once

#include <binder/Parcel.h>

#include <deque>
#include <optional>
#include <vector>

#include "Frame.h"

namespace android {
namespace hostbinder {

class Connection {
public:
    // Takes ownership of `fd`.
    explicit Connection(int fd);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return mFd; }

    // Sends `parcel` as one frame with `header`'s kind, code, flags and
    // status. FAILED_TRANSACTION (nothing sent) when the parcel exceeds a
    // frame's limits; -EPIPE or -ECONNRESET when the peer has gone.
    status_t sendFrame(const FrameHeader& header, const Parcel& parcel);

    enum class ReadResult {
        kFrame,
        kWouldBlock,  // no complete frame yet, and the mode says not to wait
        kClosed,      // end of stream, or the socket failed
        // The peer closed its end with bytes of ours still unread (ECONNRESET:
        // Linux discards them), so it cannot have read a whole frame of
        // what was sent since its last complete one.
        kUnreadReset,
        kMalformed,
    };
    enum class Wait {
        kForFrame,  // block until a whole frame is in
        // Block (for as long as the socket's receive timeout) only while no
        // byte of the next frame is in; once one is, take only what is there.
        kBetweenFrames,
        kNever,
    };
    // Fills `header` and `parcel` (which then owns the frame's descriptors).
    // The buffer grows with what arrives, never ahead of it by more than
    // what it already holds (or 16 KiB), so a header announcing a
    // large frame costs nothing until its bytes come.
    ReadResult readFrame(Wait wait, FrameHeader* header, Parcel* parcel);

    // Received bytes not yet returned as a frame.
    bool hasBufferedBytes() const { return mEnd > mBegin; }

    // Wakes every reader and writer of the socket; the descriptor stays open.
    void shutdown();

private:
    // Empty after bytes arrived; otherwise why none did.
    std::optional<ReadResult> receiveMore(bool dontWait, size_t wanted);

    const int mFd;
    std::vector<uint8_t> mBuf;
    size_t mBegin = 0;
    size_t mEnd = 0;
    std::deque<int> mFds;  // received, not yet handed to a frame
};

}  // namespace hostbinder
}  // namespace android
