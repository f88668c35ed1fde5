#include "TestSupport.h"

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>

#include "TestProtocol.h"

using namespace android;

namespace hbtest {

std::unique_ptr<ServerProcess> ServerProcess::spawn(const std::string& name) {
    std::unique_ptr<ServerProcess> server(new ServerProcess);
    kivtest::Child::Options& options = server->mChild.options();
    options.argv = {BINDER_TEST_SERVER, name, "3"};
    options.readyFd = 3;
    if (!server->mChild.start() || server->mChild.readiness().compare(0, 2, "ok") != 0) {
        ADD_FAILURE() << "test server for " << name
                      << " did not start: " << server->mChild.readiness();
        return nullptr;
    }
    return server;
}

void startRequest(Parcel* data) { data->writeInterfaceToken(String16(kInterface)); }

sp<IBinder> getService(const std::string& name) {
    sp<IServiceManager> sm = defaultServiceManager();
    if (sm == nullptr) return nullptr;
    return sm->getService(String16(name.c_str()));
}

void BinderTest::TearDown() { IPCThreadState::self()->stopProcess(); }

}  // namespace hbtest
