// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include <binder/ProcessState.h>

#include "Server.h"

namespace android {

ProcessState::ProcessState() = default;
ProcessState::~ProcessState() = default;

sp<ProcessState> ProcessState::self() {
    // Held for the life of the process, like the serving state behind it.
    static ProcessState* state = [] {
        ProcessState* s = new ProcessState;
        s->incStrong(s);
        return s;
    }();
    return state;
}

void ProcessState::startThreadPool() { hostbinder::Server::instance().startPool(); }

size_t getServingThreadCountForHost() { return hostbinder::Server::servingThreadsOfThisProcess(); }

status_t ProcessState::setThreadPoolMaxThreadCount(size_t maxThreads) {
    if (maxThreads == 0) return BAD_VALUE;
    hostbinder::Server::instance().setMaxThreads(maxThreads);
    return NO_ERROR;
}

}  // namespace android
