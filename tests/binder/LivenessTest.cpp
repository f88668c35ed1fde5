// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// What a client sees when the serving process dies, stops or is replaced,
// and what it gets for a service of its own process.
#include <binder/IInterface.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "TestProtocol.h"
#include "TestSupport.h"

using namespace android;

namespace hbtest {
namespace {

using LivenessTest = BinderTest;

int32_t requestCount(const sp<IBinder>& binder) {
    Parcel data, reply;
    startRequest(&data);
    if (binder->transact(kRequestCount, data, &reply) != NO_ERROR) return -1;
    reply.readExceptionCode();
    return reply.readInt32();
}

// SIGPIPE keeps its default action in this process: a send that raised it
// would end the test run.
TEST_F(LivenessTest, KilledServerGivesDeadObjectAndNoSignal) {
    auto server = ServerProcess::spawn("svc");
    ASSERT_NE(server, nullptr);
    sp<IBinder> transacting = getService("svc");
    sp<IBinder> asking = getService("svc");
    ASSERT_NE(transacting, nullptr);
    ASSERT_NE(asking, nullptr);
    ASSERT_GE(requestCount(transacting), 1);
    Parcel oneway;
    startRequest(&oneway);
    oneway.writeInt32(1);
    ASSERT_EQ(transacting->transact(kRecord, oneway, nullptr, IBinder::FLAG_ONEWAY), NO_ERROR);
    EXPECT_TRUE(asking->isBinderAlive());

    server->kill();

    // Connections that were open when the server died.
    for (int i = 0; i < 100; ++i) {
        Parcel data, reply;
        startRequest(&data);
        reply.writeInt32(42);
        ASSERT_EQ(transacting->transact(kRequestCount, data, &reply), DEAD_OBJECT);
        EXPECT_EQ(reply.dataSize(), 0u) << "the reply is left empty";
        ASSERT_EQ(transacting->transact(kRecord, oneway, nullptr, IBinder::FLAG_ONEWAY),
                  DEAD_OBJECT);
    }
    EXPECT_FALSE(transacting->isBinderAlive());
    // A binder that never transacted learns it from its watch alone.
    EXPECT_FALSE(asking->isBinderAlive());
    Parcel data, reply;
    EXPECT_EQ(asking->transact(kRequestCount, data, &reply), DEAD_OBJECT);
    EXPECT_EQ(getService("svc"), nullptr) << "the dead server's socket is stale";
}

TEST_F(LivenessTest, ServerDyingDuringACallFailsThatCall) {
    auto server = ServerProcess::spawn("svc");
    ASSERT_NE(server, nullptr);
    sp<IBinder> binder = getService("svc");
    ASSERT_NE(binder, nullptr);
    std::atomic<status_t> result{NO_ERROR};
    std::atomic<size_t> replySize{1};
    std::thread slow([&] {
        Parcel data, reply;
        startRequest(&data);
        result = binder->transact(kSlow, data, &reply);
        replySize = reply.dataSize();
    });
    // The slow call has arrived once the server has counted it.
    ASSERT_TRUE(kivtest::waitUntil([&] { return requestCount(binder) >= 2; }));
    server->kill();
    slow.join();
    EXPECT_EQ(result, DEAD_OBJECT);
    EXPECT_EQ(replySize, 0u);
    EXPECT_FALSE(binder->isBinderAlive());
}

TEST_F(LivenessTest, RestartedServerIsFoundAndTheOldBinderStaysDead) {
    auto first = ServerProcess::spawn("svc");
    ASSERT_NE(first, nullptr);
    sp<IBinder> old = getService("svc");
    ASSERT_NE(old, nullptr);
    first->kill();

    auto second = ServerProcess::spawn("svc");
    ASSERT_NE(second, nullptr) << "the stale socket is replaced";
    sp<IBinder> fresh = getService("svc");
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(fresh->isBinderAlive());
    EXPECT_EQ(requestCount(fresh), 1);
    // The old binder must not reach the successor under the same name.
    Parcel data, reply;
    startRequest(&data);
    EXPECT_EQ(old->transact(kRequestCount, data, &reply), DEAD_OBJECT);
    EXPECT_FALSE(old->isBinderAlive());
    EXPECT_EQ(requestCount(fresh), 2);
}

TEST_F(LivenessTest, StoppedServiceIsGoneAndItsProcessReturns) {
    auto server = ServerProcess::spawn("svc");
    ASSERT_NE(server, nullptr);
    sp<IBinder> binder = getService("svc");
    ASSERT_NE(binder, nullptr);
    ASSERT_TRUE(binder->isBinderAlive());
    // The quit may come before or after the server's main thread joins its pool.
    Parcel data, reply;
    startRequest(&data);
    binder->transact(kQuit, data, &reply);  // may or may not see its reply
    EXPECT_TRUE(kivtest::waitUntil([&] { return !binder->isBinderAlive(); }));
    struct stat st;
    EXPECT_NE(lstat(mDir.socketPath("svc").c_str(), &st), 0) << "the socket file is removed";
    EXPECT_EQ(getService("svc"), nullptr);
    const int status = server->waitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "joinThreadPool returned";
}

// A stop that ends the pool before a thread joins it: the join returns
// instead of serving a pool of its own that nothing would stop.
TEST_F(LivenessTest, JoinAfterTheStopReturns) {
    ProcessState::self()->startThreadPool();
    ASSERT_GT(getServingThreadCountForHost(), 0u);
    IPCThreadState::self()->stopProcess();
    ASSERT_TRUE(kivtest::waitUntil([] { return getServingThreadCountForHost() == 0; }))
        << "the pool's threads did not leave";
    std::promise<void> returned;
    std::thread joiner([&] {
        IPCThreadState::self()->joinThreadPool();
        returned.set_value();
    });
    const bool joinReturned =
        returned.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!joinReturned) IPCThreadState::self()->stopProcess();  // lets it go
    joiner.join();
    EXPECT_TRUE(joinReturned) << "joinThreadPool served a pool that had been stopped";
    // A new start makes the pool usable again.
    ProcessState::self()->startThreadPool();
    EXPECT_GT(getServingThreadCountForHost(), 0u);
}

class ILocalThing : public IInterface {
public:
    static const String16 descriptor;
    virtual int32_t answer() = 0;
};
const String16 ILocalThing::descriptor("hostbinder.test.ILocalThing");

class LocalThing : public BnInterface<ILocalThing> {
public:
    int32_t answer() override { return 42; }
};

TEST_F(LivenessTest, ServiceOfThisProcessIsTheLocalObject) {
    sp<LocalThing> thing = new LocalThing;
    sp<IServiceManager> sm = defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    ASSERT_EQ(sm->addService(String16("local"), thing), NO_ERROR);
    sp<IBinder> binder = sm->getService(String16("local"));
    ASSERT_NE(binder, nullptr);
    EXPECT_EQ(binder->localBinder(), static_cast<BBinder*>(thing.get()));
    sp<IInterface> iface = binder->queryLocalInterface(ILocalThing::descriptor);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(static_cast<ILocalThing*>(iface.get())->answer(), 42);
    EXPECT_EQ(binder->queryLocalInterface(String16("another")), nullptr);
    EXPECT_EQ(IInterface::asBinder(iface), binder);
    EXPECT_TRUE(binder->isBinderAlive());
    EXPECT_EQ(binder->getInterfaceDescriptor(), ILocalThing::descriptor);
}

}  // namespace
}  // namespace hbtest
