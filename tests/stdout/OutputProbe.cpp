// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// kivc_output_probe CALLS SIGPIPE: makes CALLS kiv_get calls for fan.speed
// (which must be 42) against the daemon of HOST_BINDER_DIR, with whatever
// descriptors 0 to 2 it was given. SIGPIPE is "default", "handler" (a
// handler counts deliveries), "blocked" (in the signal mask) or "pending"
// (blocked, with one of the probe's own pending, which must stay so).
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

namespace {

volatile sig_atomic_t gPipeSignals = 0;

void onPipe(int) { gPipeSignals = gPipeSignals + 1; }

bool isOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 1;
    const long calls = strtol(argv[1], nullptr, 10);
    const char* mode = argv[2];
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
