// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// How the kit starts, watches and ends kivd (the stand-in here): what kivd
// inherits, how stop() and the destructor end it, a failed start, the test
// process's other children and SIGCHLD, a forked child, and the test
// process killed outright.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kivc/testkit.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <regex>

#include "KilledHolder.h"
#include "Platform.h"
#include "StubKit.h"

extern "C" {
#include <sys/pidfd.h>
}

namespace kivtest {
namespace {

using kivc::testkit::Error;
using kivc::testkit::Kivd;
using kivc::testkit::Result;
using Ending = Result::Ending;

// A pidfd of `pid`, to see it end from here whoever its parent is.
int watch(pid_t pid) {
    // The pidfd names this one process even after its number is freed and reused, so it has to be
    // opened while the process still exists. The caller closes it; on failure the test is marked
    // failed and -1 is returned.
    const int fd = pidfd_open(pid, 0);
    EXPECT_GE(fd, 0) << "pidfd_open(" << pid << "): " << strerror(errno);
    return fd;
}

// No zombie left: the kit reaped it.
bool reaped(pid_t pid) {
    int status;
    // With WNOHANG, waitpid answers 0 for a child that still runs and the pid for a zombie, which
    // this call would then reap itself. Only -1 with ECHILD means that nothing was left to
    // collect.
    return waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

// The report's lines that start with `word`, a pipe's inode left out.
Lines reportLines(const std::string& report, const std::string& word) {
    Lines out;
    for (const std::string& line : splitLines(report)) {
        if (line.compare(0, word.size() + 1, word + " ") == 0 || line == word) {
            // The inode differs from run to run: "fd 3 pipe:[81234] w" becomes "fd 3 pipe w",
            // which can be compared with fixed text.
            out.push_back(std::regex_replace(line, std::regex("pipe:\\[[0-9]+\\]"), "pipe"));
        }
    }
    return out;
}

std::string realPath(const std::string& path) { return std::filesystem::canonical(path).string(); }

TEST(KitProcess, KivdInheritsOnlyItsDescriptors) {
    // Descriptors a test process may hold without close-on-exec.
    int leaked[2];
    ASSERT_EQ(pipe(leaked), 0);
    const int zero = open("/dev/zero", O_RDONLY);
    ASSERT_GE(zero, 0);
    // And its standard input closed: the kit must keep nothing there.
    const int savedInput = fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(savedInput, 0);
    // With 0 free, the next descriptor opened in this process gets that number, as the lowest one
    // is handed out first. The saved copy is close-on-exec, so it is no leak of its own.
    close(0);
    {
        Kivd kivd(stubOptions(""));
        EXPECT_EQ(fcntl(0, F_GETFD), -1) << "the kit holds descriptor 0";
        const std::string dir = realPath(kivd.directory());
        // The whole list is compared, so a single extra descriptor, such as an end of the leaked
        // pipe or /dev/zero, fails the test.
        EXPECT_EQ(reportLines(stubReport(kivd), "fd"), (Lines{
                                                           "fd 0 /dev/null r",
                                                           "fd 1 " + dir + "/stdout w append",
                                                           "fd 2 " + dir + "/stderr w append",
                                                           "fd 3 pipe w",
                                                           "fd 4 " + dir + "/calls w append",
                                                           "fd 5 pipe r",
                                                       }));
    }
    // Restored after the kit has gone, and before the saved copy is closed.
    dup2(savedInput, 0);
    for (int fd : {savedInput, leaked[0], leaked[1], zero}) close(fd);
}

TEST(KitProcess, KivdStartsWithDefaultSignals) {
    // A blocked mask and ignored signals survive exec, unlike handlers. Unless the kit resets them
    // for kivd, SIGUSR1 would show up in the report's "blocked" line and SIGHUP and SIGUSR2 in its
    // "ignored" line.
    sigset_t usr1, saved;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &saved);
    signal(SIGUSR2, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    {
        Kivd kivd(stubOptions(""));
        const std::string report = stubReport(kivd);
        EXPECT_EQ(reportLines(report, "blocked"), Lines{"blocked"}) << report;
        EXPECT_EQ(reportLines(report, "ignored"), Lines{"ignored"}) << report;
    }
    signal(SIGUSR2, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

TEST(KitProcess, StopEndsKivdAndReapsIt) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        const char* script;
        // A destroyed kit returns no Result, so in these rows ending, code and killed are not
        // compared; the checks through the pidfd and waitpid still apply.
        bool byDestructor;
        Ending ending;
        int code;
        bool killed;
    };
    const Case cases[] = {
        {"stops on SIGTERM", "", false, Ending::kExited, 0, false},
        {"its exit code", "stop-code 3", false, Ending::kExited, 3, false},
        {"killed when it ignores SIGTERM", "ignore-term", false, Ending::kSignalled, SIGKILL, true},
        {"by the destructor", "", true, Ending::kExited, 0, false},
        {"by the destructor, ignoring SIGTERM", "ignore-term", true, Ending::kSignalled, SIGKILL,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivc::testkit::Options options = stubOptions(c.script);
        options.stopTimeout = 300ms;  // runs out only where SIGTERM is ignored
        auto kivd = std::make_unique<Kivd>(options);
        // Taken while the kit exists: after reset() there is no object left to ask.
        const pid_t pid = kivd->pid();
        const int pidfd = watch(pid);
        EXPECT_TRUE(kivd->running());
        if (c.byDestructor) {
            kivd.reset();
        } else {
            const Result result = kivd->stop();
            EXPECT_EQ(result.ending, c.ending);
            EXPECT_EQ(result.code, c.code);
            EXPECT_EQ(result.killed, c.killed);
            EXPECT_EQ(result.passed(), c.ending == Ending::kExited && c.code == 0);
            EXPECT_FALSE(kivd->running());
            // By now the process has been reaped, so this answer cannot come from waiting for it
            // again.
            EXPECT_EQ(kivd->stop().code, c.code) << "a second stop() answers the same";
        }
        // The zero timeout grants no grace: kivd must have ended by the time stop() or the
        // destructor returned.
        EXPECT_TRUE(endsWithin(pidfd, 0ms)) << "kivd still runs";
        EXPECT_TRUE(reaped(pid));
        close(pidfd);
    }
}

TEST(KitProcess, FailedStartSaysWhyAndLeavesNothing) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        const char* script;
        std::chrono::milliseconds readyTimeout;
        // Each part must occur in the error's text: the kit's own reason, and what kivd had
        // printed on standard error before the failure.
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"ends at once",
         "stderr kivd: bad scenario: here:3: no step\nexit 2",
         kDeadline,
         {"exited with code 2", "kivd: bad scenario: here:3: no step"}},
        {"never ready",
         "stderr starting slowly\nhang",
         300ms,
         {"not ready within 300 ms", "starting slowly"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivc::testkit::Options options = stubOptions(c.script);
        options.readyTimeout = c.readyTimeout;
        try {
            Kivd kivd(options);
            ADD_FAILURE() << "it started";
        } catch (const Error& e) {
            for (const std::string& part : c.said) {
                EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
            }
        }
        int status;
        // The constructor threw, so there is no pid to ask about, and the call asks for any child.
        // -1 means there is none; 0 would be one still running, and a pid a zombie. It works
        // because the test has no other children at this point.
        EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child is left";
        Kivd next(stubOptions(""));  // the failed one's place is free again
    }
}

std::atomic<int> gChildSignals{0};
void countChild(int) { ++gChildSignals; }

TEST(KitProcess, LeavesOtherChildrenAndSigchldAsTheyAre) {
    struct Case {
        const char* name;
        void (*disposition)(int);
    };
    const Case cases[] = {
        {"default", SIG_DFL},
        {"a handler", countChild},
        {"ignored", SIG_IGN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // While SIGCHLD is ignored, the kernel reaps children itself and drops their exit status.
        // The kit then cannot learn how kivd ended, so kUnknown is expected, and passed() has to
        // rest on the verdict line.
        const bool ignored = c.disposition == SIG_IGN;
        signal(SIGCHLD, c.disposition);
        // Another child of the test's, ended before the kit reaps kivd.
        const pid_t other = fork();
        if (other == 0) _exit(7);
        siginfo_t info;
        if (!ignored) {
            // WNOWAIT waits for the child's end but leaves it a zombie. A kit that waited for any
            // child, rather than for kivd, would collect this one and make the waitpid below fail.
            ASSERT_EQ(waitid(P_PID, other, &info, WEXITED | WNOWAIT), 0);
        }

        Kivd kivd(stubOptions("at-stop kivd: verdict: 0 met, 0 missed, 0 violated: PASS"));
        const Result result = kivd.stop();
        EXPECT_EQ(result.ending, ignored ? Ending::kUnknown : Ending::kExited);
        EXPECT_TRUE(result.verdict.found);
        EXPECT_TRUE(result.passed());

        struct sigaction now;
        sigaction(SIGCHLD, nullptr, &now);
        EXPECT_EQ(now.sa_handler, c.disposition);
        if (!ignored) {
            int status = 0;
            EXPECT_EQ(waitpid(other, &status, 0), other);
            EXPECT_EQ(WEXITSTATUS(status), 7);
        }
    }
    signal(SIGCHLD, SIG_DFL);
}

TEST(KitProcessDeathTest, ForkedChildLeavesTheParentsKivd) {
    // The fast style forks right here, so the child holds a copy of this very Kivd. The threadsafe
    // style would run the test binary again, and the child would own a kivd that it had started
    // itself.
    GTEST_FLAG_SET(death_test_style, "fast");
    auto kivd = std::make_unique<Kivd>(stubOptions(""));
    const std::string dir = kivd->directory();
    // The child destroys its own copy; the parent's pointer stays set. Whether kivd and its
    // directory survived shows in the parent, after both children have ended.
    EXPECT_EXIT(
        {
            kivd.reset();
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            try {
                kivd->stop();
            } catch (const Error&) {
                // Code 3 tells a stop() that threw from one that returned, which would end the
                // child with 0.
                _exit(3);
            }
            _exit(0);
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_TRUE(kivd->running());
    EXPECT_TRUE(std::filesystem::exists(dir + "/stub.report"));
    const Result result = kivd->stop();
    EXPECT_EQ(result.ending, Ending::kExited);
    EXPECT_EQ(result.code, 0);
    EXPECT_FALSE(result.killed);
}

TEST(KitProcess, KivdEndsWhenTheTestProcessIsKilled) {
    const Orphan orphan = killHolderOf(stubOptions(""));
    ASSERT_GE(orphan.pidfd, 0);
    EXPECT_TRUE(endsWithin(orphan.pidfd)) << "kivd outlived the process that started it";
    close(orphan.pidfd);
    std::filesystem::remove_all(orphan.directory);  // the holder had no time to
}

}  // namespace
}  // namespace kivtest
