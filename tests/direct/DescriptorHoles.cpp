// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "DescriptorHoles.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "Support.h"

namespace kivtest {

// Shapes the descriptor table by duplicating one /dev/null descriptor onto chosen numbers, relying
// on the system handing out the lowest free one. The constructor occupies the holes, open() frees
// them and fills the gaps below, and the destructor closes what is still held; mTaken records
// which numbers those are.
bool isOpenDescriptor(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int lowestFreeDescriptor() {
    int fd = fcntl(0, F_DUPFD, 0);
    if (fd >= 0) close(fd);
    return fd;
}

DescriptorHoles::DescriptorHoles(std::vector<int> holes) : mHoles(std::move(holes)) {
    const int top = mHoles.empty() ? 0 : *std::max_element(mHoles.begin(), mHoles.end());
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Starting above the largest hole keeps the source off the holes: for a hole at 11 it gets 12
    // or higher.
    mSource = null >= 0 ? fcntl(null, F_DUPFD_CLOEXEC, top + 1) : -1;
    if (null >= 0) close(null);
    mOk = mSource >= 0;
    for (int hole : mHoles) mOk = take(hole) && mOk;
}

DescriptorHoles::~DescriptorHoles() {
    for (int fd : mTaken) close(fd);
    if (mSource >= 0) close(mSource);
}

bool DescriptorHoles::take(int fd) {
    // dup3 would silently replace a descriptor already open at that number, so an occupied one is
    // refused first.
    if (mSource < 0 || isOpenDescriptor(fd) || dup3(mSource, fd, O_CLOEXEC) != fd) return false;
    mTaken.push_back(fd);
    return true;
}

void DescriptorHoles::open() {
    for (int hole : mHoles) {
        auto it = std::find(mTaken.begin(), mTaken.end(), hole);
        if (it == mTaken.end()) continue;
        close(hole);
        mTaken.erase(it);
    }
    const int top = mHoles.empty() ? 0 : *std::max_element(mHoles.begin(), mHoles.end());
    for (int fd = 0; fd < top; ++fd) {
        if (std::count(mHoles.begin(), mHoles.end(), fd) == 0 && !isOpenDescriptor(fd)) {
            mOk = take(fd) && mOk;
        }
    }
}

std::string readUpTo(int fd, size_t expected) {
    std::string data;
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (data.size() < expected) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) != 1) break;
        char buf[256];
        // Capping the read leaves bytes beyond `expected` in the stream.
        ssize_t n = read(fd, buf, std::min(sizeof buf, expected - data.size()));
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

}  // namespace kivtest
