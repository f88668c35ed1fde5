// The event pipes handed out by `open`, and the fan-out of event lines to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kivd {

// The filter that takes every line, including lines without a key.
inline constexpr std::string_view kAllEvents = "*";

// Whether a pipe opened with `filter` takes `line`: "*" takes every line, any
// other filter a line whose key (the text before its first '=') starts with it.
bool filterTakes(std::string_view filter, std::string_view line);

// Thread safe. Writes never block: the write ends are non-blocking, a line
// that does not fit into a full pipe is lost for that reader only, and a
// reader that has gone is dropped. Each line goes out in one write() under the
// hub's lock, so lines up to PIPE_BUF bytes never tear or interleave. A longer
// line may be cut by a short write; the reader could not find the next line
// start after that, so its pipe is closed behind the part that fitted.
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
        uint64_t lost = 0;             // lines lost to full pipes, closed ones included
        uint64_t dropped = 0;          // pipes dropped because their reader went or a line tore
        std::vector<PipeStats> pipes;  // the open pipes, oldest first
    };

    EventHub() = default;
    ~EventHub();
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    // A new pipe for `filter`; returns its read end, which the caller owns, or
    // -errno.
    int open(const std::string& filter);
    // Sends `line` and a newline to every pipe whose filter takes it; returns
    // how many took the whole line.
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
