// One end of a connected socket that carries frames: sends a parcel as one
// frame, and reassembles received bytes and descriptors into parcels.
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
        kWouldBlock,  // only with dontWait: no complete frame yet
        kClosed,      // end of stream or a reset
        kMalformed,
    };
    // Fills `header` and `parcel` (which then owns the frame's descriptors).
    ReadResult readFrame(bool dontWait, FrameHeader* header, Parcel* parcel);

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
