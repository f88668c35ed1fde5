// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// `kivd --calls FILE` / `--calls-fd N`: one JSON object a line for every
// transaction the service takes. Serving threads only queue what they saw;
// one writer thread of the log's own formats and writes each line, so that
// a slow file never holds serving up: a call that finds the queue full has
// its line dropped whole, and counted.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "CallRecord.h"

namespace kivd {

class CallLog : public CallObserver {
public:
    // Lines waiting for the writer, at most.
    static constexpr size_t kQueueBound = 4096;
    // How long the writer waits for more lines once it has written all it
    // had, before it sleeps until a serving thread wakes it.
    static constexpr std::chrono::milliseconds kLinger{2};
    // However slow its file, kivd ends (or crashes at an exit step) once
    // this passes without a line of what the log still holds written.
    static constexpr std::chrono::seconds kEndPatience{1};
    // Whom each line names as its writer.
    struct Origin {
        uint32_t start = 1;  // which daemon: 1, then 2, ... after restarts
        pid_t kivdPid = 0;   // the kivd that was started (the supervisor, with --restart-after)
        std::chrono::steady_clock::time_point started;  // when that process started
    };

    // Writes to `fd`, which stays open; starts the writer thread.
    CallLog(int fd, Origin origin);
    // Never destroyed in kivd (serving threads may still log while the
    // process exits); ends the writer once the queue is written.
    ~CallLog() override;
    CallLog(const CallLog&) = delete;
    CallLog& operator=(const CallLog&) = delete;

    void observe(const CallRecord& call) override;

    uint64_t logged() const { return mLogged.load(); }
    uint64_t dropped() const { return mDropped.load(); }

    // Returns once every line queued so far is written, or once `patience`
    // has passed without a line written (a reader that never reads).
    void flush(std::chrono::milliseconds patience);

private:
    // A text as queued: its first kMaxShownText bytes, and its whole length
    // (a longer one is shown cut, its length beside it).
    struct Text {
        std::string shown;
        size_t bytes = 0;
    };
    struct Entry {
        CallRecord::Call call;
        uint32_t code;
        pid_t pid;
        uid_t uid;
        std::chrono::steady_clock::time_point arrival;
        std::optional<int64_t> timelineUs;
        int64_t tookUs;
        bool argumentsRead;
        Text command, name, property, value;
        int32_t mode;
        CallRecord::Result result;
        int32_t exception;
        Text text;
    };

    static Text cut(const std::string& text);
    std::string format(const Entry& entry) const;
    void writeLoop();
    bool writeLine(const std::string& line);

    const int mFd;
    const Origin mOrigin;

    std::mutex mLock;
    std::condition_variable mQueued;    // a line came, or the log ends
    std::condition_variable mProgress;  // a line was written (or given up)
    std::deque<Entry> mQueue;           // guarded by mLock
    uint64_t mTaken = 0;                // guarded by mLock: lines queued so far
    uint64_t mDone = 0;                 // guarded by mLock: lines written or failed
    bool mEnding = false;               // guarded by mLock
    bool mIdle = false;                 // guarded by mLock: waits for a line to wake it
    bool mWarned = false;               // writer thread only

    std::atomic<uint64_t> mLogged{0};
    std::atomic<uint64_t> mDropped{0};

    std::thread mWriter;
};

}  // namespace kivd
