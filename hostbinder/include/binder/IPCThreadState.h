// Host binder: per-thread state; who is calling, and joining the pool.
#pragma once

#include <sys/types.h>
#include <utils/Errors.h>

namespace android {

class IPCThreadState {
public:
    static IPCThreadState* self();

    // Inside onTransact: the peer's credentials, from the socket. Outside a
    // transaction: this process.
    pid_t getCallingPid() const;
    uid_t getCallingUid() const;

    // The calling thread serves transactions until the process exits or
    // stopProcess is called.
    void joinThreadPool(bool isMain = true);

    // Host only: closes every published service socket (removing its file)
    // and makes joinThreadPool return.
    static void stopProcess();

private:
    IPCThreadState();
    pid_t mCallingPid;
    uid_t mCallingUid;
    friend class hostbinder_access;
};

}  // namespace android
