// What the library's tests share: a private service directory per test
// process, the reference daemon as a child process, captured log lines and
// parcel dumps, descriptor and thread counts, and waiting on conditions.
#pragma once

#include <sys/types.h>

struct __android_logger_data;

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kivtest {

using namespace std::chrono_literals;

// Generous enough to never fire on a slow sanitizer run; a fault fails the
// test instead of hanging it.
constexpr std::chrono::milliseconds kDeadline = 30s;

// Polls `condition` until it holds or `deadline` passes.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds deadline = kDeadline);

// The private service directory of this test process (HOST_BINDER_DIR is set
// to it before any test runs, and it is removed at exit).
const std::string& serviceDir();

// The reference daemon, started with --ready-fd and waited for; or another
// program that keeps the same start-up handshake (`program`).
class Kivd {
public:
    explicit Kivd(std::vector<std::string> args = {}, std::string program = KIVD_PATH);
    ~Kivd();  // SIGKILL when still running
    Kivd(const Kivd&) = delete;
    Kivd& operator=(const Kivd&) = delete;

    // False when the daemon did not report ready by the deadline.
    bool start();
    void kill();      // SIGKILL, then reaps it
    int terminate();  // SIGTERM; the exit status (-1 if it did not end)
    // The exit status once it ended by itself (128 + N for signal N); -1,
    // after SIGKILL, when it did not end by the deadline.
    int waitForExit();
    bool restart() {
        kill();
        return start();
    }
    pid_t pid() const { return mPid; }
    bool running() const { return mPid > 0; }

private:
    std::vector<std::string> mArgs;
    std::string mProgram;
    pid_t mPid = -1;
};

// Path of a file holding `content`, removed with the process's directory.
std::string writeTempFile(const std::string& name, const std::string& content);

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

int openFdCount();
int threadCount();
std::vector<std::string> threadNames();  // /proc/self/task/*/comm

}  // namespace kivtest
