// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// kivc_output_probe CALLS SIGPIPE [broken-pipe-halfway]: makes CALLS kiv_get
// calls for fan.speed (which must be 42) against the daemon of
// HOST_BINDER_DIR, with whatever descriptors 0 to 2 it was given. SIGPIPE is
// "default", "handler" (a handler counts deliveries), "blocked" (in the
// signal mask) or "pending" (blocked, with one of the probe's own pending,
// which must stay so). With broken-pipe-halfway, descriptor 1 is replaced by
// a pipe whose reader has gone after half the calls.
//
// Exit codes: 0 every call answered 42 and nothing below went wrong;
// 1 usage; 2 a call failed; 3 a standard descriptor closed at the start was
// open after the calls; 4 a SIGPIPE was delivered or is left pending (for
// "pending": the probe's own is no longer pending).
// Standard output is what is being tested, so the probe prints nothing.
#include <fcntl.h>
#include <kivc/kivc.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t gPipeSignals = 0;

void onPipe(int) { gPipeSignals = gPipeSignals + 1; }

bool isOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// Descriptor 1 becomes the write end of a pipe that nobody reads any more.
bool breakStandardOutput() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    close(fds[0]);
    const bool moved = dup2(fds[1], STDOUT_FILENO) == STDOUT_FILENO;
    close(fds[1]);
    return moved;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && strcmp(argv[3], "broken-pipe-halfway") == 0)) return 1;
    const long calls = strtol(argv[1], nullptr, 10);
    const char* mode = argv[2];
    const bool breakHalfway = argc == 4;
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    if (strcmp(mode, "default") == 0) {
        signal(SIGPIPE, SIG_DFL);
        sigprocmask(SIG_UNBLOCK, &pipeSignal, nullptr);
    } else if (strcmp(mode, "handler") == 0) {
        struct sigaction sa = {};
        sa.sa_handler = onPipe;
        sigaction(SIGPIPE, &sa, nullptr);
        sigprocmask(SIG_UNBLOCK, &pipeSignal, nullptr);
    } else if (strcmp(mode, "blocked") == 0 || strcmp(mode, "pending") == 0) {
        signal(SIGPIPE, SIG_DFL);
        sigprocmask(SIG_BLOCK, &pipeSignal, nullptr);
        if (mode[0] == 'p') raise(SIGPIPE);
    } else {
        return 1;
    }

    bool closedAtStart[3];
    for (int fd = 0; fd < 3; ++fd) closedAtStart[fd] = !isOpen(fd);

    for (long i = 0; i < calls; ++i) {
        if (breakHalfway && i == calls / 2 && !breakStandardOutput()) return 1;
        char value[64] = {};
        if (kiv_get("fan", "speed", value) != 0 || strcmp(value, "42") != 0) return 2;
    }

    for (int fd = 0; fd < 3; ++fd) {
        if (closedAtStart[fd] && isOpen(fd)) return 3;
    }
    sigset_t pending;
    sigpending(&pending);
    const bool stillPending = sigismember(&pending, SIGPIPE) == 1;
    if (gPipeSignals != 0 || stillPending != (mode[0] == 'p')) return 4;
    return 0;
}
