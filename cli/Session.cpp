// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "Session.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kiv {

Flag::Flag() : mFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Flag::~Flag() {
    if (mFd >= 0) close(mFd);
}

void Flag::raise() {
    // Set before the write, so that a thread woken by the descriptor already finds raised() true.
    mRaised = true;
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = write(mFd, &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
}

Session::Session() : mReply(new char[kReplyBufferSize]) {}

char* Session::replyBuffer() {
    // Clearing the first byte is enough to empty a C string; the previous reply is lost.
    mReply[0] = '\0';
    return mReply.get();
}

}  // namespace kiv
