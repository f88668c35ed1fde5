#include <binder/IPCThreadState.h>
#include <unistd.h>

#include "Server.h"

namespace android {

IPCThreadState::IPCThreadState() = default;

IPCThreadState* IPCThreadState::self() {
    static thread_local IPCThreadState state;
    return &state;
}

pid_t IPCThreadState::getCallingPid() const { return mInTransaction ? mCallingPid : getpid(); }

uid_t IPCThreadState::getCallingUid() const { return mInTransaction ? mCallingUid : getuid(); }

void IPCThreadState::joinThreadPool(bool) { hostbinder::Server::instance().joinPool(); }

void IPCThreadState::stopProcess(bool) { hostbinder::Server::stopExisting(); }

}  // namespace android
