// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "FramePeer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Sys.h"

namespace kivtest {

using android::hostbinder::DecodedFrame;
using android::hostbinder::decodeFrame;
using android::hostbinder::FrameCheck;
using android::hostbinder::FrameHeader;

namespace {

std::string servicePath() {
    // With HOST_BINDER_DIR unset the path is "/kivd" and its directory part is empty, so the
    // constructor's mkdir fails and the peer does not listen.
    const char* dir = getenv("HOST_BINDER_DIR");
    return std::string(dir != nullptr ? dir : "") + "/kivd";
}

bool sendAll(int fd, const RawReply& reply) {
    // An empty reply counts as sent and opens no descriptors. With hangUp set, as in {{}, 0,
    // true}, answer() then closes the connection without having written anything.
    if (reply.bytes.empty()) return true;
    std::vector<int> fds;
    for (int i = 0; i < reply.fds; ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    size_t sent = 0;
    bool ok = true;
    do {
        iovec iov = {const_cast<uint8_t*>(reply.bytes.data()) + sent, reply.bytes.size() - sent};
        // The descriptors travel with the first send only. Repeating them after a partial send
        // would hand the receiver a second set.
        ssize_t n = android::hostbinder::sys::sendWithFds(fd, &iov, 1, fds.data(),
                                                          sent == 0 ? fds.size() : 0);
        if (n <= 0) {
            ok = false;
            break;
        }
        sent += static_cast<size_t>(n);
    } while (sent < reply.bytes.size());
    // These are only this process's copies: descriptors already sent stay valid for the receiver.
    for (int d : fds) close(d);
    return ok;
}

}  // namespace

// Every failure returns early with mListenFd still -1, so listening() is false and no thread runs.
// The destructor relies on the same fields to undo just what was set up.
FramePeer::FramePeer(Script script) : mScript(std::move(script)), mPath(servicePath()) {
    const std::string dir = mPath.substr(0, mPath.rfind('/'));
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its NUL, because the copy below takes size() + 1 bytes.
    if (mPath.size() >= sizeof addr.sun_path) return;
    memcpy(addr.sun_path, mPath.c_str(), mPath.size() + 1);
    unlink(mPath.c_str());  // a killed daemon's stale socket
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return;
    }
    mStopFd = eventfd(0, EFD_CLOEXEC);
    if (mStopFd < 0) {
        close(fd);
        return;
    }
    // Set before the thread starts, since serve() reads both descriptors without a lock.
    mListenFd = fd;
    mThread = std::thread([this] { serve(); });
}

FramePeer::~FramePeer() {
    if (mThread.joinable()) {
        uint64_t one = 1;
        // An eventfd takes writes of eight bytes. If this wake-up failed, serve() could stay in
        // its endless poll and the join would never return, hence the abort.
        if (write(mStopFd, &one, sizeof one) != sizeof one) abort();
        mThread.join();
    }
    // The join has ended the serving thread, so mPeers can be touched from here.
    for (const Peer& p : mPeers) close(p.fd);
    if (mListenFd >= 0) {
        close(mListenFd);
        unlink(mPath.c_str());
    }
    if (mStopFd >= 0) close(mStopFd);
}

void FramePeer::serve() {
    for (;;) {
        // Rebuilt on every round so that entry i, from 2 on, stands for mPeers[i - 2]; entries 0
        // and 1 are the stop event and the listening socket.
        std::vector<pollfd> fds = {{mStopFd, POLLIN, 0}, {mListenFd, POLLIN, 0}};
        for (const Peer& p : mPeers) fds.push_back({p.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;
        if (fds[1].revents != 0) {
            int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
            // A new peer has no entry in this round's fds. The loop below starts at the old last
            // entry and leaves it for the next poll.
            if (fd >= 0) mPeers.push_back({fd, {}});
        }
        // Newest first, so that erasing leaves the indices still to visit intact.
        for (size_t i = fds.size() - 1; i >= 2; --i) {
            if (fds[i].revents == 0) continue;
            Peer& peer = mPeers[i - 2];
            if (!readFrom(peer)) {
                close(peer.fd);
                mPeers.erase(mPeers.begin() + static_cast<std::ptrdiff_t>(i - 2));
            }
        }
    }
}

bool FramePeer::readFrom(Peer& peer) {
    uint8_t chunk[android::hostbinder::kMaxMessage];  // room for any message
    ssize_t n = recv(peer.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    // An interrupted or empty read keeps the connection; other errors close it, as does the end of
    // the stream.
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    // Bytes collect across reads: a request may arrive in pieces, and one read may complete
    // several requests.
    peer.buffer.insert(peer.buffer.end(), chunk, chunk + n);
    for (;;) {
        DecodedFrame frame;
        switch (decodeFrame(peer.buffer.data(), peer.buffer.size(), &frame)) {
            case FrameCheck::kIncomplete:
                return true;
            case FrameCheck::kMalformed:
                return false;
            case FrameCheck::kComplete:
                break;
        }
        const FrameHeader request = frame.header;
        // Removed before answering, so the next pass decodes whatever follows this frame.
        peer.buffer.erase(peer.buffer.begin(),
                          peer.buffer.begin() + static_cast<std::ptrdiff_t>(frame.frameSize));
        if (!answer(peer, request)) return false;
    }
}

bool FramePeer::answer(Peer& peer, const FrameHeader& request) {
    const RawReply reply = mScript(request);
    // Silence wins over the other fields: bytes and hangUp are ignored.
    if (reply.silent) return true;
    // The bytes go out before hangUp is looked at, so a frame cut short still reaches the client
    // ahead of the close.
    return sendAll(peer.fd, reply) && !reply.hangUp;
}

}  // namespace kivtest
