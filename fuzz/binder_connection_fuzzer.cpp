// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Sends the input through a socket pair as the peer would: chunks of bytes,
// some carrying descriptors, as the input's first bytes choose. The reading
// end reassembles frames until the stream ends or turns out malformed; no
// descriptor may be left open afterwards.
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "Connection.h"
#include "ParcelReads.h"
#include "Sys.h"

using namespace android;
using namespace android::hostbinder;

namespace {

int openDescriptors() {
    int n = 0;
    // Received descriptors take the lowest free numbers; these suffice.
    for (int fd = 0; fd < 256; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) ++n;
    }
    return n;
}

void sendChunk(int sock, const uint8_t* bytes, size_t len, int fdCount) {
    std::vector<int> fds;
    for (int i = 0; i < fdCount; ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    iovec iov = {const_cast<uint8_t*>(bytes), len};
    android::hostbinder::sys::sendWithFds(sock, &iov, 1, fds.data(), fds.size(), true);
    for (int fd : fds) close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int before = openDescriptors();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    // Chunk plan: each of the first bytes gives a chunk's length (low 5 bits,
    // in units of 8 bytes) and how many descriptors ride on it (high 3 bits).
    const size_t planSize = 1 + data[0] % 8;
    if (size <= planSize) {
        close(pair[0]);
        close(pair[1]);
        return 0;
    }
    const uint8_t* plan = data + 1;
    const uint8_t* bytes = data + 1 + planSize - 1;
    size_t left = size - planSize;
    for (size_t i = 0; i + 1 < planSize && left > 0; ++i) {
        size_t len = std::min(left, size_t{plan[i] & 31u} * 8 + 1);
        sendChunk(pair[1], bytes, len, plan[i] >> 5);
        bytes += len;
        left -= len;
    }
    if (left > 0) sendChunk(pair[1], bytes, left, 0);
    shutdown(pair[1], SHUT_WR);

    {
        Connection reader(pair[0]);
        for (int frames = 0; frames < 64; ++frames) {
            FrameHeader header;
            Parcel p;
            if (reader.readFrame(Connection::Wait::kNever, &header, &p) !=
                Connection::ReadResult::kFrame)
                break;
            if (p.objectsCount() != header.fdCount) __builtin_trap();
            kivcfuzz::exerciseReads(p, data, size);
        }
    }  // closes pair[0] and every descriptor still queued
    close(pair[1]);
    if (openDescriptors() != before) __builtin_trap();
    return 0;
}
