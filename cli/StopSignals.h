// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// SIGINT and SIGTERM, taken by the main thread through a signalfd, so that
// no work ever runs in a signal handler.
#pragma once

namespace kiv {

class StopSignals {
public:
    // Blocks both signals in the calling thread. Construct it before any
    // other thread starts, so that every thread (the library's too) inherits
    // the block and the signals reach only the descriptor.
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool valid() const { return mFd >= 0; }
    int fd() const { return mFd; }
    // The signal that made the descriptor readable.
    int take();

    // Ends the process the way the signal's default action does.
    [[noreturn]] static void dieOf(int signal);

private:
    int mFd;
};

}  // namespace kiv
