// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "Supervisor.h"

#include <android/log.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include "Expectations.h"
#include "StopSignalSet.h"

namespace kivd {

namespace {

// Keeps a daemon running across its exit steps: the supervisor forks it, waits for its end, then
// either pauses and forks the next or exits itself. Both processes share one ResumePoint, whose
// `restarting` flag tells an exit step from any other end. The supervisor keeps SIGCHLD and the
// stop signals blocked and takes them by waiting, so one that arrives between two waits stays
// pending.
constexpr const char* kTag = "kivd";

// A death by signal maps as in a shell: SIGKILL (9) gives 137.
int exitCodeOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The daemon's status once it ended; passes stop signals on meanwhile.
int waitForDaemon(pid_t daemon, const sigset_t& signals, bool* stopped) {
    for (;;) {
        int status;
        // Asked before each wait: a daemon that ends just after this call leaves SIGCHLD pending,
        // and sigwaitinfo returns at once.
        if (waitpid(daemon, &status, WNOHANG) == daemon) return status;
        int sig = sigwaitinfo(&signals, nullptr);
        if (common::isStopSignal(sig)) {
            *stopped = true;
            kill(daemon, sig);
        }
    }
}

// False when a stop signal came first.
bool pause(uint32_t ms) {
    const sigset_t stops = common::stopSignals();
    timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += ms / 1000;
    end.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // 1500 ms from 10.7 s gives 11 s and 1,200,000,000 ns, carried to 12.2 s.
    if (end.tv_nsec >= 1000000000L) {
        ++end.tv_sec;
        end.tv_nsec -= 1000000000L;
    }
    for (;;) {
        timespec now, left;
        clock_gettime(CLOCK_MONOTONIC, &now);
        left.tv_sec = end.tv_sec - now.tv_sec;
        left.tv_nsec = end.tv_nsec - now.tv_nsec;
        if (left.tv_nsec < 0) {
            --left.tv_sec;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0) return true;
        int sig = sigtimedwait(&stops, nullptr, &left);
        if (sig > 0) return false;
        // Any other error waits again for what is left until the fixed `end`, so interruptions
        // don't lengthen the pause.
        if (errno == EAGAIN) return true;
    }
}

// Ends the supervisor with `code`; a clean stop with the verdict's.
[[noreturn]] void stopSupervising(int code, Expectations* expectations) {
    if (code == 0 && expectations != nullptr && !expectations->empty()) {
        code = expectations->finish(stdout);
    }
    exit(code);
}

}  // namespace

ResumePoint* superviseRestarts(uint32_t restartAfterMs, int* readyFd, Expectations* expectations) {
    void* shared = mmap(nullptr, sizeof(ResumePoint), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        perror("kivd: mmap");
        exit(1);
    }
    auto* resume = new (shared) ResumePoint;

    sigset_t signals = common::stopSignals(), previous;
    sigaddset(&signals, SIGCHLD);
    sigprocmask(SIG_BLOCK, &signals, &previous);
    const pid_t supervisor = getpid();

    for (;;) {
        // Output still buffered at the fork would be written by both processes.
        fflush(nullptr);
        pid_t daemon = fork();
        if (daemon < 0) {
            perror("kivd: fork");
            exit(1);
        }
        if (daemon == 0) {
            // A supervisor killed outright must not leave its daemon behind.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Had the supervisor died before prctl, no death signal would come; a changed parent
            // shows it.
            if (getppid() != supervisor) _exit(1);
            sigprocmask(SIG_SETMASK, &previous, nullptr);
            return resume;
        }
        if (*readyFd >= 0) {
            close(*readyFd);
            *readyFd = -1;
        }
        bool stopped = false;
        int status = waitForDaemon(daemon, signals, &stopped);
        // The exchange also resets the flag for the next daemon; a stop signal wins over a
        // restart.
        if (stopped || !resume->restarting.exchange(false))
            stopSupervising(exitCodeOf(status), expectations);
        __android_log_print(ANDROID_LOG_INFO, kTag,
                            "daemon ended with %d at an exit step; restarting in %u ms",
                            exitCodeOf(status), restartAfterMs);
        if (!pause(restartAfterMs)) stopSupervising(0, expectations);
    }
}

}  // namespace kivd
