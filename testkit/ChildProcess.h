// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A program started with posix_spawn, watched, signalled and reaped through
// a pidfd: the kit waits for its own child only (never for any child, so it
// takes no other part of the test's exit statuses), and a signal never
// reaches a process that took over the pid of one that has gone.
#pragma once

#include <kivc/testkit.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "System.h"

namespace kivc {
namespace testkit {

class ChildProcess {
public:
    // `fds[i]` becomes the child's descriptor i; every other descriptor is
    // closed in the child, whether close-on-exec or not. The child starts
    // with no signal blocked and every signal at its default. Throws Error.
    ChildProcess(const std::string& program, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env, const std::vector<int>& fds);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return mPid; }
    int pidfd() const { return mPidfd.get(); }
    bool ended() const { return waitForEnd(std::chrono::milliseconds(0)); }
    // Whether it ended within `timeout`.
    bool waitForEnd(std::chrono::milliseconds timeout) const;
    // Nothing is sent once it has ended.
    void signal(int sig) const;

    struct Status {
        Result::Ending ending;
        int code;
    };
    // Once it has ended: how. kUnknown when the system reaped it, as it
    // does for a process that ignores SIGCHLD.
    Status reap();

private:
    pid_t mPid = -1;
    UniqueFd mPidfd;
};

}  // namespace testkit
}  // namespace kivc
