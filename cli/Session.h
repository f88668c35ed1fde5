// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// What the commands of one kiv process share: the reply buffer, the stop
// request of the signal watcher, and whether a timed call was left running.
#pragma once

#include <atomic>
#include <memory>

namespace kiv {

// A flag that poll() can wait for: its descriptor turns readable once raised.
class Flag {
public:
    Flag();
    ~Flag();
    Flag(const Flag&) = delete;
    Flag& operator=(const Flag&) = delete;

    bool valid() const { return mFd >= 0; }
    void raise();
    bool raised() const { return mRaised.load(); }
    int fd() const { return mFd; }

private:
    int mFd;
    std::atomic<bool> mRaised{false};
};

class Session {
public:
    Session();

    // Room for any reply, emptied: a transaction carries at most 1 MiB, and
    // its UTF-16 text grows by at most half as UTF-8.
    char* replyBuffer();

    // Raised by the main thread on SIGINT or SIGTERM while a stoppable
    // command runs; the command then ends cleanly and no further one starts.
    Flag& stopRequest() { return mStop; }

    // Whether the command running now ends cleanly on a stop request (listen
    // and open); otherwise a stop signal ends the process.
    std::atomic<bool> stoppable{false};

    // A timed call may still run on the library's worker: the process must
    // then end without unloading the library (see main).
    bool abandonedTimedCall = false;

private:
    static constexpr size_t kReplyBufferSize = 2 * 1024 * 1024 + 1;
    std::unique_ptr<char[]> mReply;
    Flag mStop;
};

// Marks the command running on this thread stoppable for its lifetime.
class StoppableScope {
public:
    explicit StoppableScope(Session& session) : mSession(session) { mSession.stoppable = true; }
    ~StoppableScope() { mSession.stoppable = false; }
    StoppableScope(const StoppableScope&) = delete;
    StoppableScope& operator=(const StoppableScope&) = delete;

private:
    Session& mSession;
};

}  // namespace kiv
