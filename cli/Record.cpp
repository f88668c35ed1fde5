// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// record: the events as a scenario that kivd plays back with the same timing.
// It reads the event pipe itself, so that every line it carries is kept byte
// for byte, those the library's callbacks would drop or cut included.
#include <fcntl.h>
#include <kivc/kivc.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "Commands.h"
#include "EventLines.h"
#include "Print.h"

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPipeBytes = 1 << 20;

// Every line when no NAME was given (the one empty name); otherwise a line
// whose key, the text before its first '=', starts with one of them.
bool takes(const std::vector<std::string>& names, std::string_view line) {
    const size_t eq = line.find('=');
    for (const std::string& name : names) {
        if (name.empty()) return true;
        if (eq != std::string_view::npos && line.substr(0, eq).substr(0, name.size()) == name) {
            return true;
        }
    }
    return false;
}

class Recording {
public:
    Recording(const Command& command, FILE* out) : mCommand(command), mOut(out) {}

    int64_t msSinceStart() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - mStart).count();
    }
    bool enough() const { return mCommand.count > 0 && mRecorded >= mCommand.count; }
    int64_t recorded() const { return mRecorded; }
    bool writeFailed() const { return mWriteFailed; }

    // Each line is flushed, so that a recording cut short keeps what came.
    void write(const std::string& text) {
        if (fwrite(text.data(), 1, text.size(), mOut) != text.size() || fflush(mOut) != 0) {
            mWriteFailed = true;
        }
    }

    // Records every complete line of `pending` that a NAME takes (up to the
    // count) and keeps the rest.
    void takeLines(std::string& pending) {
        size_t start = 0;
        for (size_t end; !enough() && (end = pending.find('\n', start)) != std::string::npos;
             start = end + 1) {
            take(std::string_view(pending).substr(start, end - start));
        }
        pending.erase(0, start);
    }

    void take(std::string_view line) {
        if (!takes(mCommand.names, line)) return;
        // No scenario step sends an empty line (nor does kivd): a peer's is noted.
        if (line.empty()) {
            write("# an empty line came at " + secondsText(msSinceStart()) + "\n");
            return;
        }
        write(emitStep(msSinceStart(), line) + "\n");
        ++mRecorded;
    }

private:
    const Command& mCommand;
    FILE* const mOut;
    const Clock::time_point mStart = Clock::now();
    int64_t mRecorded = 0;
    bool mWriteFailed = false;
};

// Until the stream ends, enough events came, --for passed, or a stop request.
void recordStream(int fd, Recording& recording, const Command& command, Session& session) {
    pollfd fds[] = {
        {fd, POLLIN, 0},
        {session.stopRequest().fd(), POLLIN, 0},
    };
    std::string pending;
    char chunk[4096];
    while (!recording.enough() && !session.stopRequest().raised()) {
        int timeout = -1;
        if (command.forMs > 0) {
            const int64_t left = command.forMs - recording.msSinceStart();
            if (left <= 0) return;
            timeout = static_cast<int>(left);
        }
        const int ready = poll(fds, 2, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(chunk, static_cast<size_t>(n));
        recording.takeLines(pending);
    }
    // The stream ended inside a line: that much of it came.
    if (!pending.empty() && !recording.enough()) recording.take(pending);
}

}  // namespace

int runRecord(const Command& command, Session& session) {
    FILE* out = fopen(command.file.c_str(), "we");
    if (out == nullptr) {
        return reportFailure(
            {kExitUsage, "error: cannot write " + command.file + ": " + strerror(errno)});
    }
    char date[64] = "";
    time_t now = time(nullptr);
    tm local;
    if (localtime_r(&now, &local) != nullptr) strftime(date, sizeof date, "%F %T %z", &local);
    fprintf(out, "# kiv record, %s: play it back with kivd --scenario FILE\n", date);
    fflush(out);

    // The clock starts before the open, which starts a daemon's that waits
    // for it (--start-on-open): no step plays back earlier than it came.
    Recording recording(command, out);
    const int fd = kiv_open("*", 511);
    if (fd < 0 || fd == KIV_UNREACHABLE) {
        fclose(out);
        return reportCallFailure(fd, "descriptor");
    }
    // kivd never waits for a reader: the more the pipe holds, the longer the
    // recorder may fall behind without losing a line. Best effort: the
    // system's limit for a pipe, by default 1 MiB.
    fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
    {
        StoppableScope stoppable(session);
        recordStream(fd, recording, command, session);
    }
    close(fd);
    // The replay stops where the recording did, instead of serving on.
    recording.write("at " + secondsText(recording.msSinceStart()) + " end\n");
    if (fclose(out) != 0 || recording.writeFailed()) {
        return reportFailure({kExitUsage, "error: cannot write " + command.file});
    }
    printAnswer("recorded " + std::to_string(recording.recorded()) + " events in " + command.file);
    return kExitOk;
}

}  // namespace kiv
