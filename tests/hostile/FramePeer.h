// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A peer that listens on the service socket of "kivd" itself, without the
// host layer's server, and answers each request frame with scripted bytes:
// frames that server never writes, frames cut short, hang-ups, silence.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Frame.h"

namespace kivtest {

struct RawReply {
    std::vector<uint8_t> bytes;
    int fds = 0;          // descriptors (of /dev/null) sent with the first byte
    bool hangUp = false;  // close the connection once the bytes are written
    bool silent = false;  // write nothing and keep the connection open
};

class FramePeer {
public:
    using Script = std::function<RawReply(const android::hostbinder::FrameHeader& request)>;

    // Listens at "kivd" in the service directory; see listening().
    explicit FramePeer(Script script);
    // Closes every connection and the socket, and removes the socket file.
    ~FramePeer();
    FramePeer(const FramePeer&) = delete;
    FramePeer& operator=(const FramePeer&) = delete;

    bool listening() const { return mListenFd >= 0; }

private:
    struct Peer {
        int fd;
        std::vector<uint8_t> buffer;
    };

    void serve();
    // False when the connection is to be closed.
    bool readFrom(Peer& peer);
    bool answer(Peer& peer, const android::hostbinder::FrameHeader& request);

    const Script mScript;
    const std::string mPath;
    int mListenFd = -1;
    int mStopFd = -1;
    std::thread mThread;
    std::vector<Peer> mPeers;  // the serving thread's alone
};

}  // namespace kivtest
