// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "KilledHolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

namespace kivtest {

// Leaves a kivd behind whose holder died without cleaning up: a forked child starts it, reports
// its pid and directory through a pipe, and is killed with SIGKILL, so no destructor runs. The
// pidfd is opened before that kill, and endsWithin polls it later.
Orphan killHolderOf(const kivc::testkit::Options& options) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << strerror(errno);
        return {};
    }
    const pid_t holder = fork();
    if (holder == 0) {
        try {
            kivc::testkit::Kivd kivd(options);
            const std::string said = std::to_string(kivd.pid()) + " " + kivd.directory() + "\n";
            if (write(report[1], said.data(), said.size()) < 0) _exit(1);
            // Keeps the Kivd object alive until the kill.
            for (;;) pause();
        } catch (const kivc::testkit::Error&) {
            _exit(1);
        }
    }
    // With the parent's write end closed, a child that exits early gives end of file here instead
    // of a full timeout.
    close(report[1]);
    std::string said;
    char buffer[512];
    pollfd readable = {report[0], POLLIN, 0};
    while (said.find('\n') == std::string::npos &&
           poll(&readable, 1, static_cast<int>(kDeadline.count())) == 1) {
        const ssize_t n = read(report[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        said.append(buffer, static_cast<size_t>(n));
    }
    close(report[0]);
    Orphan orphan;
    const size_t blank = said.find(' ');
    if (blank != std::string::npos && said.back() == '\n') {
        orphan.pidfd = pidfd_open(static_cast<pid_t>(std::stol(said.substr(0, blank))), 0);
        // For "123 /tmp/x\n" the blank is at 3 and the size is 11, so 6 characters are taken from
        // offset 4, without the newline.
        orphan.directory = said.substr(blank + 1, said.size() - blank - 2);
    }
    kill(holder, SIGKILL);
    int status;
    waitpid(holder, &status, 0);
    if (orphan.pidfd < 0) ADD_FAILURE() << "the child made no kivd; it said '" << said << "'";
    return orphan;
}

bool endsWithin(int pidfd, std::chrono::milliseconds timeout) {
    // A pidfd becomes readable when its process ends, even if that process is not our child.
    pollfd ended = {pidfd, POLLIN, 0};
    return poll(&ended, 1, static_cast<int>(timeout.count())) == 1;
}

}  // namespace kivtest
