// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Host binder: per-process state of the serving side.
#pragma once

#include <stddef.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {

class ProcessState : public virtual RefBase {
public:
    static sp<ProcessState> self();

    // Starts the pool that runs incoming transactions (default 15 threads,
    // counting those that join with IPCThreadState::joinThreadPool).
    void startThreadPool();
    status_t setThreadPoolMaxThreadCount(size_t maxThreads);

private:
    ProcessState();
    ~ProcessState() override;
    friend class IPCThreadState;
};

// Host only: how many transactions this process's pool can run at once: its
// thread limit while more threads start on demand, the threads that run once
// one could not be started; 0 before startThreadPool, or when it started
// none.
size_t getServingThreadCountForHost();

}  // namespace android
