// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A busy multi-threaded client forks: eight threads make library calls that
// log while the main thread forks, and each child makes one such call. A
// thread of the parent that was inside the logger at the fork must leave
// nothing held that the child's log line waits on (glibc's time-zone lock,
// which liblog's own standard-error logger takes through localtime). A
// child that does not end by the deadline fails the test with its stack.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kivc/kivc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Platform.h"

namespace kivtest {
namespace {

constexpr int kLoggingThreads = 8;
constexpr int kForks = 1000;

// Logs an error and does nothing else: no binding and no allocation (under
// AddressSanitizer a child cannot allocate when a thread of its parent was
// allocating at the fork, whatever the library does).
int loggingCall() {
    char value[8];
    return kiv_get("fan", "\xff", value);
}

std::string stackOf(pid_t pid) {
    Child::Result gdb = Child::run(
        {"/usr/bin/gdb", "-batch", "-nx", "-p", std::to_string(pid), "-ex", "thread apply all bt"});
    return gdb.out + gdb.err + "(gdb's status " + std::to_string(gdb.status) + ")";
}

// Standard error to /dev/null while it lives: the threads log megabytes.
class QuietStandardError {
public:
    QuietStandardError() : mSaved(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)) {
        const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(devNull, STDERR_FILENO);
        close(devNull);
    }
    ~QuietStandardError() {
        dup2(mSaved, STDERR_FILENO);
        close(mSaved);
    }
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

private:
    const int mSaved;
};

TEST(ForkWhileLogging, EveryChildLogsAndEnds) {
    std::atomic<bool> stop{false};
    std::atomic<int> logging{0};
    std::vector<std::thread> threads;
    int forks = 0;
    pid_t hung = -1;
    std::string failure;
    {
        QuietStandardError quiet;
        for (int i = 0; i < kLoggingThreads; ++i) {
            threads.emplace_back([&] {
                // Niced (Linux nices one thread), so that on two CPUs the
                // forks are not starved; they still lose their CPU at any
                // point, inside the logger too, whenever the main thread
                // runs.
                setpriority(PRIO_PROCESS, 0, 19);
                loggingCall();
                logging.fetch_add(1);
                while (!stop.load(std::memory_order_relaxed)) loggingCall();
            });
        }
        if (!waitUntil([&] { return logging.load() == kLoggingThreads; })) {
            failure = "the threads did not start logging";
        }
        for (; failure.empty() && forks < kForks; ++forks) {
            const pid_t pid = fork();
            if (pid == 0) _exit(loggingCall() == -1 ? 0 : 1);
            if (pid < 0) {
                failure = "fork failed";
                break;
            }
            int status = 0;
            if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
                hung = pid;
                break;
            }
            if (exitCode(status) != 0) {
                failure = "child " + std::to_string(forks) + " ended with " +
                          std::to_string(exitCode(status));
            }
        }
        stop = true;
        for (std::thread& t : threads) t.join();
    }
    if (hung > 0) {
        const std::string stack = stackOf(hung);
        kill(hung, SIGKILL);
        waitpid(hung, nullptr, 0);
        FAIL() << "child " << forks << " of " << kForks << " did not end within "
               << kDeadline.count() << " ms; its stack:\n"
               << stack;
    }
    EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace kivtest
