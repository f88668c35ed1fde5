// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The event pipes handed out by `open`, and the fan-out of event lines to them.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kivd {

// The filter that takes every line, including lines without a key.
inline constexpr std::string_view kAllEvents = "*";

// The longest event line, without its newline: a write of up to PIPE_BUF
// bytes to a pipe is atomic, so a line with its newline either goes in whole
// or not at all.
inline constexpr size_t kMaxEventLine = PIPE_BUF - 1;

// The event pipes one client process may hold open at once (a listener
// needs one); they are counted by the process that opened them.
inline constexpr size_t kMaxPipesPerProcess = 16;

// The process that opened a pipe. Its pid with the time it started, not the
// pid alone: a process may go while a child of its keeps its pipes, and the
// kernel may give its pid to an unrelated process, which holds none of them.
struct PipeOwner {
    // A pid alone names an owner whose start time is not known.
    PipeOwner(pid_t pid, uint64_t startTime = 0) : pid(pid), startTime(startTime) {}
    pid_t pid;
    uint64_t startTime;  // clock ticks after boot, as /proc/PID/stat gives it
    bool operator==(const PipeOwner& other) const {
        return pid == other.pid && startTime == other.startTime;
    }
};

// Whether a pipe opened with `filter` takes `line`: "*" takes every line, any
// other filter a line whose key (the text before its first '=') starts with it.
bool filterTakes(std::string_view filter, std::string_view line);

// Thread safe. Writes never block: the write ends are non-blocking, a line
// that does not fit into a full pipe is lost for that reader only, and a
// reader that has gone is dropped. Each line goes out in one write() under the
// hub's lock, whole or not at all, so lines never tear or interleave. A line
// longer than kMaxEventLine goes to no pipe: it is lost for every pipe that
// would have taken it.
//
// The process must ignore SIGPIPE.
class EventHub {
public:
    struct PipeStats {
        uint64_t id;
        std::string filter;
        uint64_t sent;
        uint64_t lost;
    };
    struct Stats {
        size_t open = 0;
        uint64_t lost = 0;             // lines lost to full pipes or too long, closed ones included
        uint64_t dropped = 0;          // pipes dropped because their reader went
        std::vector<PipeStats> pipes;  // the open pipes, oldest first
    };

    EventHub() = default;
    ~EventHub();
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    // A new pipe for `filter`, opened by process `owner`; returns its read
    // end, which the caller owns, or -errno: -EDQUOT when `owner` already
    // holds kMaxPipesPerProcess pipes (pipes whose reader has gone no
    // longer count). `hold` is kept while the pipe is open.
    int open(const std::string& filter, const PipeOwner& owner,
             std::shared_ptr<void> hold = nullptr);
    static bool fitsWhole(std::string_view line) { return line.size() <= kMaxEventLine; }
    // Sends `line` and a newline to every pipe whose filter takes it; returns
    // how many took the line.
    size_t publish(std::string_view line);
    // Closes every pipe, so their readers see the end of the stream; returns
    // how many were open.
    size_t closeAll();
    Stats stats();

private:
    struct Pipe {
        uint64_t id;
        std::string filter;
        int writeFd;
        PipeOwner owner;
        std::shared_ptr<void> hold;
        uint64_t sent = 0;
        uint64_t lost = 0;
    };

    // Drops pipes whose reader has closed its end. Called with mLock held.
    void pruneGoneLocked();
    void dropLocked(size_t index);

    std::mutex mLock;
    std::vector<Pipe> mPipes;
    uint64_t mNextId = 1;
    uint64_t mLost = 0;
    uint64_t mDropped = 0;
};

}  // namespace kivd
