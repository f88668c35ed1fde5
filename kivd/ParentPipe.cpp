// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "ParentPipe.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kivd {

void stopAtEndOf(int fd, pid_t stopped) {
    std::thread([fd, stopped] {
        char discarded[64];
        ssize_t n;
        // A read interrupted by a signal is tried again; the end of the pipe or another error
        // leaves the loop.
        while ((n = read(fd, discarded, sizeof(discarded))) > 0 || (n < 0 && errno == EINTR)) {
        }
        kill(stopped, SIGTERM);
    }).detach();
}

}  // namespace kivd
