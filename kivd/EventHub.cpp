// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "EventHub.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace kivd {

// Hands out pipes and copies each event line to those whose filter matches, without waiting for
// slow readers. open() keeps the write end in mPipes and returns the read end; publish() writes to
// the matching pipes, counting a loss where one is full and dropping it on other errors. mLock
// guards the list and the counters, and open(), closeAll() and stats() first prune pipes without a
// reader so that these do not count.
bool filterTakes(std::string_view filter, std::string_view line) {
    if (filter == kAllEvents) return true;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    // Filter "net." takes "net.up=1", as the key "net.up" starts with it; a key shorter than the
    // filter never matches.
    return line.substr(0, eq).substr(0, filter.size()) == filter;
}

EventHub::~EventHub() { closeAll(); }

int EventHub::open(const std::string& filter, const PipeOwner& owner, std::shared_ptr<void> hold) {
    std::lock_guard<std::mutex> lock(mLock);
    pruneGoneLocked();
    size_t held = 0;
    for (const Pipe& pipe : mPipes) held += pipe.owner == owner ? 1 : 0;
    if (held >= kMaxPipesPerProcess) return -EDQUOT;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
    // Only the write end becomes non-blocking; passing O_NONBLOCK to pipe2 would change the
    // caller's read end too.
    int flags = fcntl(fds[1], F_GETFL);
    if (flags < 0 || fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
        // Saved first, as close() may overwrite errno.
        int err = errno;
        close(fds[0]);
        close(fds[1]);
        return -err;
    }
    mPipes.push_back(Pipe{mNextId++, filter, fds[1], owner, std::move(hold)});
    return fds[0];
}

size_t EventHub::publish(std::string_view line) {
    // One long line that three filters take adds three to mLost.
    if (!fitsWhole(line)) {
        std::lock_guard<std::mutex> lock(mLock);
        for (Pipe& pipe : mPipes) {
            if (!filterTakes(pipe.filter, line)) continue;
            ++pipe.lost;
            ++mLost;
        }
        return 0;
    }
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');

    std::lock_guard<std::mutex> lock(mLock);
    size_t took = 0;
    for (size_t i = 0; i < mPipes.size();) {
        Pipe& pipe = mPipes[i];
        if (!filterTakes(pipe.filter, line)) {
            ++i;
            continue;
        }
        ssize_t n;
        do {
            n = write(pipe.writeFd, buffer.data(), buffer.size());
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(buffer.size())) {
            ++pipe.sent;
            ++took;
        } else if (n < 0 && errno == EAGAIN) {
            ++pipe.lost;
            ++mLost;
        } else {
            // EPIPE (reader gone) or another error; a line that fits is
            // never written in part.
            dropLocked(i);
            // The next pipe has moved into slot i, so advancing would skip it.
            continue;
        }
        ++i;
    }
    return took;
}

size_t EventHub::closeAll() {
    std::lock_guard<std::mutex> lock(mLock);
    pruneGoneLocked();
    size_t count = mPipes.size();
    for (Pipe& pipe : mPipes) close(pipe.writeFd);
    mPipes.clear();
    return count;
}

EventHub::Stats EventHub::stats() {
    std::lock_guard<std::mutex> lock(mLock);
    pruneGoneLocked();
    Stats out;
    out.open = mPipes.size();
    out.lost = mLost;
    out.dropped = mDropped;
    for (const Pipe& pipe : mPipes) {
        out.pipes.push_back(PipeStats{pipe.id, pipe.filter, pipe.sent, pipe.lost});
    }
    return out;
}

void EventHub::pruneGoneLocked() {
    for (size_t i = 0; i < mPipes.size();) {
        // The write end of a pipe reports POLLERR once no reader is left.
        pollfd pfd{mPipes[i].writeFd, 0, 0};
        // POLLERR is reported though no events are asked for, and the zero timeout keeps poll()
        // from waiting under the lock.
        if (poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLERR | POLLNVAL))) {
            dropLocked(i);
        } else {
            ++i;
        }
    }
}

// Erasing shifts later pipes down, keeps their order, and lets go of the pipe's `hold`.
void EventHub::dropLocked(size_t index) {
    close(mPipes[index].writeFd);
    mPipes.erase(mPipes.begin() + static_cast<std::ptrdiff_t>(index));
    ++mDropped;
}

}  // namespace kivd
