// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The worker: its operating-system threads, named "KIVClientThread" while a
// call runs and all gone once the calls have finished; and exec, exported in
// its own right, given a timeout that kiv_exec would refuse.
#include <gtest/gtest.h>
#include <kivc/KIVClientThread.h>

#include <algorithm>
#include <vector>

#include "TimedSupport.h"

namespace kivtest {
namespace {

size_t workerThreads() {
    std::vector<std::string> names = threadNames();
    return std::count(names.begin(), names.end(), "KIVClientThread");
}

class WorkerThreadTest : public LeakCheckedTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(mDaemon.start());
        // Whatever the binder layer starts for a bound process is part of the
        // baseline.
        char reply[16];
        ASSERT_EQ(kiv_admin("ping", reply), 0);
        // The worker's calls may leave pooled connections idle.
        mCheckFds = false;
        countResources();
    }

    Kivd mDaemon{kivdArgs()};
};

TEST_F(WorkerThreadTest, NamedWhileACallRuns) {
    char reply[16];
    ASSERT_EQ(kiv_exec(KIV_OP_ADMIN, kLongSleep, "", reply, 0), 0);
    EXPECT_TRUE(waitUntil([] { return workerThreads() == 1; }));
    mDaemon.kill();
    EXPECT_TRUE(waitUntil([] { return workerThreads() == 0; }));
    // The next call joins the ended thread, which orders what that thread did
    // before the process's exit for ThreadSanitizer.
    EXPECT_TRUE(workerFree());
}

TEST_F(WorkerThreadTest, NoThreadLeftOnceCallsFinish) {
    char value[16];
    EXPECT_EQ(kiv_exec(KIV_OP_GET, kName, kProperty, value, kGenerousMs), 0);
    EXPECT_EQ(kiv_exec(KIV_OP_SET, kName, kProperty, value, kGenerousMs), 0);
    EXPECT_EQ(kiv_exec(KIV_OP_GET, kName, kProperty, value, 0), 0);
    EXPECT_TRUE(waitUntil(workerFree));
    EXPECT_EQ(kiv_exec(KIV_OP_ADMIN, "sleep 500", "", value, 20), 0);      // runs out
    EXPECT_EQ(kiv_exec(KIV_OP_ADMIN, "ping", "", value, kGenerousMs), 0);  // busy
    EXPECT_EQ(kiv_exec(5, "ping", "", value, kGenerousMs), 0);
    EXPECT_TRUE(waitUntil(workerFree));
    expectNoLeaks();
    EXPECT_EQ(workerThreads(), 0u);
}

// A deadline already passed, however the negative nanoseconds fall, is a
// time-out at once: never a wait that does not end. Each timeout gets a worker
// of its own, held in a daemon sleep far longer than the wait can take. (The
// sleeps end by themselves: workers failing together would log together.)
TEST_F(WorkerThreadTest, ExecWithNegativeTimeoutRunsOutAtOnce) {
    std::vector<android::sp<KIVClientThread>> workers;
    for (int64_t timeoutNs : {int64_t{-1}, int64_t{-999999999}, int64_t{-1500000000}, INT64_MIN}) {
        SCOPED_TRACE(timeoutNs);
        workers.push_back(new KIVClientThread());
        char reply[16] = "";
        kiv_transact_t record{"sleep 3000", "", reply, KIV_OP_ADMIN, 0};
        LogCapture log;
        ASSERT_TRUE(
            returnsWithinDeadline([&] { workers.back()->exec(&record, timeoutNs); }, mDaemon));
        EXPECT_EQ(record.result, 0);
        EXPECT_STREQ(reply, "NAN");
        EXPECT_EQ(log.count("KIVClientThread", "transaction timeout!"), 1u);
    }
    for (const auto& worker : workers) {
        EXPECT_TRUE(waitUntil([&] { return !worker->isRunning(); }));
    }
}

}  // namespace
}  // namespace kivtest
