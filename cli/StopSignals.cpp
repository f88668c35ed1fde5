// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "StopSignals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "StopSignalSet.h"

namespace kiv {

// Turns the stop signals into a descriptor that can be polled: the constructor blocks the set
// before it opens a signalfd on it, and take() consumes one record. dieOf() must restore the
// default action and unblock the signal before it raises it.
StopSignals::StopSignals() {
    const sigset_t set = common::stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    mFd = signalfd(-1, &set, SFD_CLOEXEC);
}

StopSignals::~StopSignals() {
    if (mFd >= 0) close(mFd);
}

int StopSignals::take() {
    signalfd_siginfo info{};
    ssize_t n;
    do {
        n = read(mFd, &info, sizeof(info));
    } while (n < 0 && errno == EINTR);
    // A failed or short read counts as SIGTERM.
    return n == sizeof(info) ? static_cast<int>(info.ssi_signo) : SIGTERM;
}

void StopSignals::dieOf(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
    _exit(128 + signal);  // not reached
}

}  // namespace kiv
