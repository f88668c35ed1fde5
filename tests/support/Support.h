// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The library's layer of the test support, on top of the platform layer:
// the reference daemon as a child process, captured log lines and parcel
// dumps, and the daemon's admin commands through the library.
#pragma once

#include <sys/types.h>

struct __android_logger_data;

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "Platform.h"

namespace kivtest {

// The reference daemon, started with --ready-fd and waited for; or another
// program that keeps the same start-up handshake (`program`).
class Kivd {
public:
    explicit Kivd(std::vector<std::string> args = {}, std::string program = KIVD_PATH);
    Kivd(const Kivd&) = delete;
    Kivd& operator=(const Kivd&) = delete;

    // False when the daemon did not report ready by the deadline.
    bool start() { return mChild.start(); }
    void kill() { mChild.kill(); }  // SIGKILL, then reaps it
    // SIGTERM; the exit status (-1 if it did not end).
    int terminate() { return mChild.terminate(); }
    // The exit status once it ended by itself (128 + N for signal N); -1,
    // after SIGKILL, when it did not end by the deadline.
    int waitForExit() { return mChild.wait(); }
    bool restart() {
        kill();
        return start();
    }
    // SIGSTOP, and returns once it has stopped: from then on nothing it is
    // sent is answered until resume().
    bool pause() { return mChild.pause(); }
    void resume() { mChild.resume(); }
    pid_t pid() const { return mChild.pid(); }
    // Its launcher, to change how the next start() runs it.
    Child& child() { return mChild; }
    bool running() const { return mChild.running(); }

private:
    Child mChild;  // killed with this object
};

// The reply of an admin command through kiv_admin, or "<result>" on failure.
std::string admin(const std::string& command);
// A number from the daemon's `stats`; -1 when it is not there.
long kivdStat(const std::string& key);

struct LogLine {
    int priority;
    std::string tag;  // empty for no tag
    std::string message;
    std::chrono::steady_clock::time_point when;
};

// Collects every line logged through liblog while it lives (and still
// forwards them to standard error).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<LogLine> lines() const;
    size_t count(const std::string& tag, const std::string& message) const;
    // Lines under `tag` since the capture was last cleared.
    std::vector<LogLine> tagged(const std::string& tag) const;
    void clear();

private:
    static void logger(const ::__android_logger_data* data, const char* message);
};

// Collects what is printed to aout while it lives.
class AoutCapture {
public:
    AoutCapture();
    ~AoutCapture();
    std::string text() const;
    void clear();

private:
    struct Sink;
    Sink* mSink;
};

}  // namespace kivtest
