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

    // Host only: a connection that leaves a frame unfinished, or does not
    // take a reply, for longer than `ms` is dropped (default 10000 ms).
    // Applies to connections accepted afterwards.
    status_t setStallTimeForHost(int ms);

private:
    ProcessState();
    ~ProcessState() override;
    friend class IPCThreadState;
};

}  // namespace android
