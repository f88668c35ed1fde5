// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The platform layer of the test support, for every suite (the host binder
// layer's own tests among them, without libkivc): waiting on conditions, the
// private service directory of a test process, child processes, what /proc
// says about this process, calls that may hang, a fixture that checks that
// descriptors and threads come back to their counts, and the process's end,
// which waits for the threads its tests started.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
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

// --- Service directories -----------------------------------------------------

// The private directory of this test process, removed at exit. HOST_BINDER_DIR
// names its "binder" below it before any test runs.
const std::string& serviceDir();

// Path of a file holding `content`, removed with the process's directory.
std::string writeTempFile(const std::string& name, const std::string& content);

// A fresh, empty service directory below serviceDir(), named by
// HOST_BINDER_DIR while it lives (the previous value comes back after).
class ScopedServiceDir {
public:
    ScopedServiceDir();
    ~ScopedServiceDir();
    ScopedServiceDir(const ScopedServiceDir&) = delete;
    ScopedServiceDir& operator=(const ScopedServiceDir&) = delete;

    const std::string& path() const { return mPath; }
    std::string socketPath(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
    std::string mSaved;
    bool mHadSaved = false;
};

// --- What /proc says about this process --------------------------------------

// Open descriptors, leaving out the probe's own and a sanitizer's pipes to
// its symbolizer.
int openFdCount();
// What each open descriptor refers to ("\n  3 -> pipe:[123]"), for messages.
std::string openFdTargets();
// The numbers of all open descriptors but the listing's own, a sanitizer's
// among them.
std::set<int> openFdNumbers();
// What descriptor `fd` refers to ("pipe:[123]"); empty when it is not open.
std::string fdTarget(int fd);

// While it lives, every free descriptor number below a lowered limit is
// taken, so that a call making a descriptor fails with EMFILE.
class DescriptorsExhausted {
public:
    DescriptorsExhausted();
    ~DescriptorsExhausted();
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

private:
    std::vector<int> mFillers;
    rlimit mSaved{};
};

int threadCount();
// This process's threads, by id.
std::vector<pid_t> threadIds();
// Whether thread `tid` is still one of this process's.
bool threadListed(pid_t tid);
// Of another process: its open descriptors, and its VmRSS in KiB (-1 when
// unknown).
int openFdCount(pid_t pid);
long residentKiB(pid_t pid);
std::vector<std::string> threadNames();  // /proc/self/task/*/comm
// Thread `tid`'s name; empty once it has ended.
std::string threadName(pid_t tid);
// Thread ids of this process's threads named `name`.
std::vector<pid_t> threadsNamed(const std::string& name);
size_t countNamed(const std::string& name);
pid_t currentTid();

// True while the thread is asleep in the kernel (state S): blocked on a
// lock, a read or a wait.
bool isAsleep(pid_t tid);
// The number of the system call the thread is in; -1 while it runs, or once
// it has ended.
long syscallOf(pid_t tid);
// The same for thread `tid` of another process `pid`.
long syscallOf(pid_t pid, pid_t tid);
// True while the thread is asleep in a call that waits for input (read,
// recv, poll, select, epoll): a caller waiting for a reply, not one held up
// on a lock.
bool waitsForInput(pid_t tid);

// --- Threads that are ending -------------------------------------------------

// A thread that has done its work stays listed until the kernel has torn it
// down: the library's timed-call worker wakes its caller before it returns,
// and a joined thread's entry outlives the join by a moment. A count of
// threads taken meanwhile holds that thread, and so does one of descriptors
// it has still to release; a snapshot first waits for what it means to have
// ended.

// The timed-call worker's name, and a listener's that has no registration
// name to take.
constexpr const char* kLibraryThreadName = "KIVClientThread";

// Waits until no thread of this process bears `name`; false at the deadline.
bool waitNoThreadNamed(const std::string& name, std::chrono::milliseconds deadline = kDeadline);
// Runs `call` on a thread of its own and returns once that thread has left
// the process; false when it is still listed at the deadline.
bool runOnThread(const std::function<void()>& call);

// --- Child processes ---------------------------------------------------------

// One child process: spawned with fork and exec, killed with the test process
// when started from its main thread (the signal follows the forking thread),
// and killed and reaped when the object goes.
class Child {
public:
    enum class Stream {
        kInherit,  // the test's own
        kNull,     // /dev/null
        kPipe,     // a pipe to the test: input() to write, output() / errors() to read
    };
    struct Options {
        std::vector<std::string> argv;  // argv[0] is the program's path
        // The child's number of a pipe it writes once ready and then closes:
        // start() waits for that. -1: it is ready once it runs.
        int readyFd = -1;
        Stream in = Stream::kInherit;
        Stream out = Stream::kInherit;
        Stream err = Stream::kInherit;
    };

    Child() = default;
    explicit Child(Options options) : mOptions(std::move(options)) {}
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    Options& options() { return mOptions; }
    // NAME=VALUE entries added to the test's environment (or replacing the
    // test's entry of that name) for the next start().
    std::vector<std::string>& environment() { return mEnv; }

    // Spawns it (again, when it has ended) and waits for its readiness; false,
    // with the child killed, when it did not report ready by the deadline.
    bool start();
    // What it wrote on its readiness pipe.
    const std::string& readiness() const { return mReadiness; }

    pid_t pid() const { return mPid; }
    bool running() const { return mPid > 0; }

    void signal(int sig);
    void kill();  // SIGKILL, then reaps it
    // Its exit code, or 128 + the signal that ended it; SIGKILL and -1 when
    // it has not ended by the deadline.
    int wait(std::chrono::milliseconds deadline = kDeadline);
    // SIGTERM, then wait().
    int terminate();
    // The raw wait status of the last wait().
    int status() const { return mStatus; }
    // SIGSTOP, and returns once it has stopped; SIGCONT.
    bool pause();
    void resume();

    int input() const { return mIn; }
    int output() const { return mOut; }
    int errors() const { return mErr; }
    bool write(const std::string& text);
    void closeInput();
    // Reads what the output pipes hold, waiting up to `ms`; false once both ended.
    bool pump(int ms);
    // Reads the output until `line` is one of its lines; false at the deadline.
    bool waitForLine(const std::string& line);
    // Reads both outputs to their end (by the deadline), then wait().
    int finish();
    const std::string& out() const { return mStdout; }
    const std::string& err() const { return mStderr; }

    struct Result {
        int status;  // as wait()
        std::string out, err;
    };
    // Runs `argv` to its end with `input` on its standard input.
    static Result run(std::vector<std::string> argv, const std::string& input = "");

private:
    void closePipes();

    Options mOptions;
    std::vector<std::string> mEnv;
    pid_t mPid = -1;
    int mStatus = 0;
    std::string mReadiness;
    int mIn = -1, mOut = -1, mErr = -1;
    std::string mStdout, mStderr;
};

// A program started at once with its three standard streams on pipes.
class PipedChild : public Child {
public:
    PipedChild(const std::string& program, const std::vector<std::string>& args);
};

// Reaps the child `pid` once it ends, its raw wait status in `*status`; false
// when it has not ended by the deadline, and then it is killed and reaped.
bool waitExit(pid_t pid, int* status, std::chrono::milliseconds deadline = kDeadline);
// A raw wait status as an exit code, or 128 + the signal that ended it.
int exitCode(int status);

// Kills every child started through Child that still runs: a test process
// that ends at once would leave them behind.
void killChildren();

// What a program printed, as lines without their newlines.
using Lines = std::vector<std::string>;
Lines splitLines(const std::string& text);
// Whether `expected` appear in `lines` in this order, other lines between.
bool inOrder(const Lines& lines, const Lines& expected);
bool hasLine(const Lines& lines, const std::string& line);

// --- Calls that may hang -----------------------------------------------------

// Runs a call on a thread of its own. A call that misses its deadline ends
// the test process at once with a message, its children killed first: it
// still holds whatever it waits on, so any later step would hang as well.
class Background {
public:
    explicit Background(std::function<void()> call);
    ~Background();  // finishes within kDeadline unless finish() was called
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Waits for the call to return and its thread to end; how long the call
    // took from the start.
    std::chrono::steady_clock::duration finish(const char* what,
                                               std::chrono::milliseconds deadline = kDeadline);
    bool done() const;
    // The thread's id, once it runs.
    pid_t tid() const;

private:
    struct State;
    std::shared_ptr<State> mState;
    bool mFinished = false;
};

// --- Leaks -------------------------------------------------------------------

// Counts descriptors and threads when a test starts (again at
// countResources(), after what a process creates once), and at the end
// expects both back at those counts. Either count is taken once no
// "KIVClientThread" is left: the thread of a timed call that has returned is
// still ending.
class LeakCheckedTest : public ::testing::Test {
protected:
    void SetUp() override { countResources(); }
    void TearDown() override { expectNoLeaks(); }

    // Fails the test when a "KIVClientThread" is still there at the deadline.
    void countResources();
    // Waits (up to the deadline) for both counts to come back.
    void expectNoLeaks();

    int fdsAtStart() const { return mFds; }
    int threadsAtStart() const { return mThreads; }

    // Off where the count depends on timing the test does not control, such
    // as how many pooled connections concurrent calls left idle.
    bool mCheckFds = true;

private:
    int mFds = 0;
    int mThreads = 0;
};

}  // namespace kivtest
