// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Timed calls hold the library lock for their whole wait: concurrent first
// calls share the one worker and run one after the other, and a registry
// function waits until a running timed call has returned.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "TimedSupport.h"

namespace kivtest {
namespace {

using Clock = std::chrono::steady_clock;

TEST(ConcurrencyTest, FirstCallsAtOnceRunOneAfterTheOther) {
    Kivd daemon(kivdArgs());
    ASSERT_TRUE(daemon.start());
    constexpr int kSleepMs = 2000;
    const std::string sleep = "sleep " + std::to_string(kSleepMs);

    struct Caller {
        int32_t result = -2;
        char reply[16] = "";
        Clock::time_point returned;
    } callers[2];
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool go = false;
    auto call = [&](Caller* caller) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            ++waiting;
            changed.notify_all();
            changed.wait_for(lock, kDeadline, [&] { return go; });
        }
        caller->result = kiv_exec(KIV_OP_ADMIN, sleep.c_str(), "", caller->reply, kGenerousMs);
        caller->returned = Clock::now();
    };
    std::thread first(call, &callers[0]);
    std::thread second(call, &callers[1]);
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, kDeadline, [&] { return waiting == 2; }));
        go = true;
        changed.notify_all();
    }
    first.join();
    second.join();

    for (const Caller& caller : callers) {
        EXPECT_EQ(caller.result, 0);
        EXPECT_STREQ(caller.reply, "ok");
    }
    // The later call began only after the earlier one had returned, so its
    // reply came a whole daemon sleep later; calls that overlapped would end
    // together. Half a sleep leaves room for a caller slow to read the clock.
    auto gap = callers[1].returned - callers[0].returned;
    if (gap < gap.zero()) gap = -gap;
    EXPECT_GE(gap, std::chrono::milliseconds(kSleepMs / 2));
}

TEST(ConcurrencyTest, FindWaitsForATimedCall) {
    Kivd daemon(kivdArgs());
    ASSERT_TRUE(daemon.start());
    ASSERT_EQ(kiv_bind(), 0);
    CallCounter counter;

    std::atomic<bool> released{false};
    std::thread timed([] {
        char reply[16];
        kiv_exec(KIV_OP_ADMIN, kLongSleep, "", reply, kGenerousMs);
    });
    // The daemon sleeps in the worker's call: the timed call holds the lock.
    ASSERT_TRUE(waitUntil([&] { return counter.since() == Calls{1, 0, 0}; }));

    std::atomic<pid_t> finderTid{0};
    std::atomic<bool> found{false};
    std::atomic<bool> foundBeforeRelease{false};
    std::thread finder([&] {
        finderTid = currentTid();
        thermal_client_find(kName);
        foundBeforeRelease = !released;
        found = true;
    });
    // A find that does not wait has every chance to return before the call
    // is let go: that happens only once the finder sleeps (in the lock).
    EXPECT_TRUE(waitUntil([&] { return found || (finderTid != 0 && isAsleep(finderTid)); }));
    EXPECT_FALSE(found);

    released = true;
    daemon.kill();  // ends the worker's call, and with it the timed call
    timed.join();
    finder.join();
    EXPECT_TRUE(found);
    EXPECT_FALSE(foundBeforeRelease);
}

}  // namespace
}  // namespace kivtest
