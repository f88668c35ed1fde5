// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Transactions, descriptors in both directions, one-way calls and a request
// that takes many sends, while the system calls of the client or of the
// server fail now and then as a loaded machine makes them fail: interrupted,
// not ready, out of descriptors, or moving a few bytes at a time; or as a
// peer that closes the connection makes them fail: before a frame, with a
// request unread, or after a request it may have run. (A client's calls all
// wait, so only the server sees EAGAIN.)
#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "SysFaults.h"
#include "TestProtocol.h"
#include "TestSupport.h"

using namespace android;
using kivtest::SysFault;
using kivtest::SysFaults;

namespace hbtest {
namespace {

enum class Side { kClient, kServer };

struct FaultCase {
    SysFault fault;
    Side side;
    // A call may fail (out of descriptors), but cleanly, and a later one
    // gets through.
    bool callsMayFail;
};

std::string caseName(const ::testing::TestParamInfo<FaultCase>& info) {
    std::string name = kivtest::sysFaultName(info.param.fault);
    name += info.param.side == Side::kClient ? "_client" : "_server";
    for (char& c : name) {
        if (c == '-') c = '_';
    }
    return name;
}

constexpr int kRounds = 20;

class SysFaultsTest : public ServedBinderTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    SpawnOptions spawnOptions() const override {
        SpawnOptions options;
        if (GetParam().side == Side::kServer)
            options.fault = kivtest::sysFaultName(GetParam().fault);
        return options;
    }
    void SetUp() override {
        // Spawning keeps no descriptor here; the lookup's connection goes
        // with stopProcess.
        mFdsBefore = kivtest::openFdCount();
        ServedBinderTest::SetUp();
        if (HasFatalFailure()) return;
        // Looked up again under the fault.
        mBinder.clear();
        if (GetParam().side == Side::kClient) SysFaults::set(GetParam().fault);
        mInjectedBefore = SysFaults::injected();
    }
    // Every test makes the server connect, wait and move bytes; only some
    // are sure to make it receive without waiting (EAGAIN) or make five
    // descriptors (EMFILE), and say so in mServerReaches. Every test but one
    // makes the client wait for a reply under its fault.
    void TearDown() override {
        SysFaults::set(SysFault::kNone);
        if (GetParam().fault != SysFault::kNone) {
            if (GetParam().side == Side::kClient) {
                if (!mClientSpared) {
                    EXPECT_GT(SysFaults::injected(), mInjectedBefore) << "no fault was injected";
                }
            } else if (serverReaches(GetParam().fault)) {
                EXPECT_GT(serverInjected(), 0) << "the server injected no fault";
            }
        }
        ServedBinderTest::TearDown();
    }

    // The server's count of injected faults; the server still faults, so a
    // call may fail (out of descriptors) before one gets through. -1 if none
    // does.
    int64_t serverInjected() {
        for (int i = 0; i < kRounds; ++i) {
            Parcel data, reply;
            startRequest(&data);
            if (transact(kFaultsInjected, data, &reply) == NO_ERROR) return reply.readInt64();
        }
        return -1;
    }

    // Runs `call` kRounds times; each must succeed, or (where the case allows
    // it) fail with an error status; at least one succeeds.
    void rounds(const std::function<status_t()>& call) {
        int passed = 0;
        for (int i = 0; i < kRounds; ++i) {
            status_t status = call();
            if (status == NO_ERROR) {
                ++passed;
            } else {
                ASSERT_TRUE(GetParam().callsMayFail) << "round " << i << ": status " << status;
            }
        }
        EXPECT_GT(passed, 0);
    }

    // One binder, so that one-way calls keep their order; a failed call may
    // have left it stale, so the next call looks the service up again.
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) {
        if (mBinder == nullptr) mBinder = getService(kServedName);
        if (mBinder == nullptr) return DEAD_OBJECT;
        status_t status = mBinder->transact(code, data, reply, flags);
        if (status == NO_ERROR && (flags & IBinder::FLAG_ONEWAY) == 0 &&
            reply->readExceptionCode() != 0) {
            status = UNKNOWN_ERROR;
        }
        if (status != NO_ERROR) mBinder.clear();
        return status;
    }

    int mFdsBefore = 0;
    long mInjectedBefore = 0;
    std::vector<SysFault> mServerReaches;
    bool mClientSpared = false;  // no call of the client met its fault

private:
    bool serverReaches(SysFault fault) const {
        return (fault != SysFault::kEagain && fault != SysFault::kEmfile) ||
               std::find(mServerReaches.begin(), mServerReaches.end(), fault) !=
                   mServerReaches.end();
    }
};

TEST_P(SysFaultsTest, EchoedValuesComeBackUnchanged) {
    rounds([this]() -> status_t {
        Parcel data, reply;
        startRequest(&data);
        data.writeInt32(2);
        data.writeInt32(kTagInt64);
        data.writeInt64(-1234567890123);
        data.writeInt32(kTagString16);
        data.writeString16(String16("a string long enough to need several short reads"));
        status_t status = transact(kEcho, data, &reply);
        if (status != NO_ERROR) return status;
        EXPECT_EQ(reply.readInt32(), 2);
        EXPECT_EQ(reply.readInt32(), kTagInt64);
        EXPECT_EQ(reply.readInt64(), -1234567890123);
        EXPECT_EQ(reply.readInt32(), kTagString16);
        EXPECT_EQ(String8(reply.readString16()),
                  String8("a string long enough to need several short reads"));
        return NO_ERROR;
    });
}

TEST_P(SysFaultsTest, DescriptorsCrossInBothDirections) {
    rounds([this]() -> status_t {
        Parcel data, reply;
        startRequest(&data);
        data.writeString16(String16("from the server"));
        status_t status = transact(kGetPipe, data, &reply);
        if (status != NO_ERROR) return status;
        int fd = reply.readFileDescriptor();
        EXPECT_GE(fd, 0);
        char buf[64] = {};
        EXPECT_EQ(read(fd, buf, sizeof(buf)), 15);
        EXPECT_STREQ(buf, "from the server");
        return NO_ERROR;
    });
    rounds([this]() -> status_t {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        Parcel data, reply;
        startRequest(&data);
        data.writeFileDescriptor(fds[1]);
        data.writeString16(String16("to the client"));
        status_t status = transact(kWriteToFd, data, &reply);
        if (status == NO_ERROR) {
            EXPECT_EQ(reply.readInt32(), 13);
            char buf[64] = {};
            EXPECT_EQ(read(fds[0], buf, sizeof(buf)), 13);
            EXPECT_STREQ(buf, "to the client");
        }
        close(fds[0]);
        close(fds[1]);
        return status;
    });
}

// Large enough for partial sends and many receives.
TEST_P(SysFaultsTest, LargeRequestArrivesWhole) {
    mServerReaches = {SysFault::kEagain};
    rounds([this]() -> status_t {
        constexpr int kValues = 50000;
        Parcel data, reply;
        startRequest(&data);
        for (int i = 1; i <= kValues; ++i) data.writeInt32(i);
        status_t status = transact(kSum, data, &reply);
        if (status != NO_ERROR) return status;
        EXPECT_EQ(reply.readInt32(), kValues);
        EXPECT_EQ(reply.readInt64(), int64_t{kValues} * (kValues + 1) / 2);
        return NO_ERROR;
    });
}

TEST_P(SysFaultsTest, OnewayCallsArriveInOrder) {
    mServerReaches = {SysFault::kEagain, SysFault::kEmfile};
    std::vector<int32_t> sent;
    for (int i = 0; i < 200; ++i) {
        Parcel data, reply;
        startRequest(&data);
        data.writeInt32(i);
        status_t status = transact(kRecord, data, &reply, IBinder::FLAG_ONEWAY);
        if (status == NO_ERROR) {
            sent.push_back(i);
        } else {
            ASSERT_TRUE(GetParam().callsMayFail) << "call " << i << ": status " << status;
        }
    }
    ASSERT_FALSE(sent.empty());
    // The client receives nothing before this reply, which must get through.
    if (GetParam().callsMayFail) {
        SysFaults::set(SysFault::kNone);
        // A hang-up follows only a call that waits for its reply.
        mClientSpared = GetParam().fault == SysFault::kHangUp;
    }
    Parcel data, reply;
    startRequest(&data);
    data.writeInt32(static_cast<int32_t>(sent.size()));
    ASSERT_EQ(transact(kCollect, data, &reply), NO_ERROR);
    ASSERT_EQ(reply.readInt32(), static_cast<int32_t>(sent.size()));
    for (int32_t expected : sent) ASSERT_EQ(reply.readInt32(), expected);
}

// Whatever failed, nothing stays open on this side once the calls are over.
TEST_P(SysFaultsTest, NoDescriptorIsLeft) {
    mServerReaches = {SysFault::kEagain, SysFault::kEmfile};
    rounds([this]() -> status_t {
        Parcel data, reply;
        startRequest(&data);
        data.writeString16(String16("x"));
        status_t status = transact(kGetPipe, data, &reply);
        return status;
    });
    SysFaults::set(SysFault::kNone);
    mBinder.clear();
    IPCThreadState::self()->stopProcess();
    EXPECT_TRUE(kivtest::waitUntil([&] { return kivtest::openFdCount() <= mFdsBefore; }))
        << kivtest::openFdCount() << " open, " << mFdsBefore
        << " before:" << kivtest::openFdTargets();
}

// A call the server may have read is never sent again; one it cannot have
// read is, on a new connection. So each call runs once at most, and once
// exactly where no call may fail.
TEST_P(SysFaultsTest, EachCallRunsOnceAtMost) {
    // The server's count of requests, its own included, with this side's
    // faults off; the server's own may fail a call, so `*attempts` says how
    // many counting calls it took.
    auto requestsRun = [this](int* attempts) -> int32_t {
        for (*attempts = 1; *attempts <= kRounds; ++*attempts) {
            Parcel data, reply;
            startRequest(&data);
            if (transact(kRequestCount, data, &reply) == NO_ERROR) return reply.readInt32();
        }
        return -1;
    };
    const SysFault fault = GetParam().side == Side::kClient ? GetParam().fault : SysFault::kNone;
    int attempts = 0;
    SysFaults::set(SysFault::kNone);
    const int32_t before = requestsRun(&attempts);
    ASSERT_GE(before, 0);
    SysFaults::set(fault);
    mBinder.clear();  // looked up again under the fault
    rounds([this]() -> status_t {
        Parcel data, reply;
        startRequest(&data);
        data.writeInt32(0);
        return transact(kEcho, data, &reply);
    });
    SysFaults::set(SysFault::kNone);
    const int32_t after = requestsRun(&attempts);
    ASSERT_GE(after, 0);
    // Between the two counts the server ran the calls, the counting call
    // that answered, and perhaps counting calls whose replies were lost.
    EXPECT_LE(after - before - attempts, kRounds) << "a call ran twice";
    if (!GetParam().callsMayFail) {
        EXPECT_EQ(after - before - 1, kRounds) << "a call did not run";
    }
}

// A connection serves one call at a time and is kept for the next one: a
// process never needs more connections than it has threads calling at once,
// however their calls interleave. Yielding between calls leaves many
// connections idle at once, as threads that work between calls do; kept too
// few, the next calls have to open new ones.
using ConnectionReuseTest = ServedBinderTest;

TEST_F(ConnectionReuseTest, ManyThreadsCallingAtOnceOpenAConnectionEachAtMost) {
    constexpr int kThreads = 32;
    constexpr int kCalls = 500;
    const long before = SysFaults::connections();
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                Parcel data, reply;
                startRequest(&data);
                data.writeInt32(1);
                data.writeInt32(kTagInt32);
                data.writeInt32(t);
                if (mBinder->transact(kEcho, data, &reply) != NO_ERROR ||
                    reply.readExceptionCode() != 0 || reply.readInt32() != 1 ||
                    reply.readInt32() != kTagInt32 || reply.readInt32() != t) {
                    ++failed;
                }
                // Work between calls, while the connection is idle.
                std::this_thread::yield();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_LE(SysFaults::connections() - before, kThreads);
}

INSTANTIATE_TEST_SUITE_P(Faults, SysFaultsTest,
                         ::testing::Values(FaultCase{SysFault::kNone, Side::kClient, false},
                                           FaultCase{SysFault::kEintr, Side::kClient, false},
                                           FaultCase{SysFault::kEmfile, Side::kClient, true},
                                           FaultCase{SysFault::kShortRead, Side::kClient, false},
                                           FaultCase{SysFault::kShortWrite, Side::kClient, false},
                                           FaultCase{SysFault::kEpipe, Side::kClient, false},
                                           FaultCase{SysFault::kUnread, Side::kClient, false},
                                           FaultCase{SysFault::kHangUp, Side::kClient, true},
                                           FaultCase{SysFault::kEintr, Side::kServer, false},
                                           FaultCase{SysFault::kEagain, Side::kServer, false},
                                           FaultCase{SysFault::kEmfile, Side::kServer, true},
                                           FaultCase{SysFault::kShortRead, Side::kServer, false},
                                           FaultCase{SysFault::kShortWrite, Side::kServer, false},
                                           FaultCase{SysFault::kEpipe, Side::kServer, true}),
                         caseName);

}  // namespace
}  // namespace hbtest
