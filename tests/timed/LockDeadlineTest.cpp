// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// kiv_exec's deadline counts from the call, also when the library lock is
// held by a slow callback or by another timed call: a call that does not get
// the lock in time makes no call, answers as a time-out does ("NAN" for admin
// and get, -1 for a set) and logs one error under "KIV.API"; one that gets it
// late has only the time left.
#include <android/log.h>
#include <gtest/gtest.h>
#include <string.h>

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

// A callback that holds the library lock (callbacks run under it) until the
// test lets it go.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool open = false;
};
Gate gate;

int slowCallback(int, char*, char*) {
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.inside = true;
    gate.changed.notify_all();
    gate.changed.wait(lock, [] { return gate.open; });
    return 0;
}

enum class Holder { kSlowCallback, kTimedCall };

struct LockCase {
    const char* label;
    Holder holder;
    int32_t op;
    int32_t timeoutMs;
    int32_t result;
    bool nan;  // "NAN" in the buffer; otherwise untouched
};

// clang-format off
const LockCase kCases[] = {
    {"GetBehindACallback", Holder::kSlowCallback, KIV_OP_GET, 100, 0, true},
    {"AdminBehindACallback", Holder::kSlowCallback, KIV_OP_ADMIN, 100, 0, true},
    {"SetBehindACallback", Holder::kSlowCallback, KIV_OP_SET, 100, -1, false},
    {"TimeoutZeroBehindACallback", Holder::kSlowCallback, KIV_OP_GET, 0, 0, true},
    {"GetBehindATimedCall", Holder::kTimedCall, KIV_OP_GET, 100, 0, true},
    {"SetWithTimeoutZeroBehindATimedCall", Holder::kTimedCall, KIV_OP_SET, 0, -1, false},
};
// clang-format on

void PrintTo(const LockCase& c, std::ostream* out) { *out << c.label; }

class LockDeadline : public testing::TestWithParam<LockCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(mDaemon.start());
        ASSERT_EQ(kiv_bind(), 0);
    }

    void TearDown() override {
        release();
        if (mHolder.joinable()) mHolder.join();
        if (mHandle >= 0) thermal_client_unregister_callback(mHandle);
        // A worker left in a daemon sleep must be back before the process ends.
        mDaemon.kill();
        EXPECT_TRUE(waitUntil(workerFree));
    }

    // Takes the library lock on a thread of its own, for as long as the test wants.
    void hold(Holder holder) {
        if (holder == Holder::kSlowCallback) {
            mHandle = thermal_client_register_callback("slow", slowCallback, nullptr);
            ASSERT_GE(mHandle, 0);
            mHolder = std::thread([] {
                char line[] = "slow=1";
                thermal_client_invoke(line);
            });
            std::unique_lock<std::mutex> lock(gate.mutex);
            ASSERT_TRUE(gate.changed.wait_for(lock, kDeadline, [] { return gate.inside; }));
        } else {
            CallCounter counter;
            mHolder = std::thread([] {
                char reply[16];
                kiv_exec(KIV_OP_ADMIN, kLongSleep, "", reply, kGenerousMs);
            });
            // The daemon sleeps in the worker's call: the timed call holds the lock.
            ASSERT_TRUE(waitUntil([&] { return counter.since() == Calls{1, 0, 0}; }));
            mTimedHolder = true;
        }
    }

    void release() {
        {
            std::lock_guard<std::mutex> lock(gate.mutex);
            gate.open = true;
        }
        gate.changed.notify_all();
        if (mTimedHolder) mDaemon.kill();  // ends the worker's call, and the timed call
        mTimedHolder = false;
    }

    Kivd mDaemon{kivdArgs()};
    std::thread mHolder;
    int mHandle = -1;
    bool mTimedHolder = false;
};

TEST_P(LockDeadline, CallThatCannotHaveTheLockInTimeRunsNothing) {
    const LockCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(hold(c.holder));
    CallCounter counter;

    char buffer[16];
    memset(buffer, '#', sizeof buffer);
    buffer[sizeof buffer - 1] = '\0';
    const std::string untouched = buffer;
    std::string text = "7";
    char* value = c.op == KIV_OP_SET ? text.data() : buffer;

    LogCapture log;
    std::atomic<bool> returned{false};
    int32_t result = INT32_MIN;
    std::thread caller([&] {
        result = kiv_exec(c.op, kName, kProperty, value, c.timeoutMs);
        returned = true;
    });
    // While the holder holds on: a call that waits for the lock never returns here.
    bool inTime = waitUntil([&] { return returned.load(); });
    release();
    caller.join();
    ASSERT_TRUE(inTime) << "kiv_exec waited for the lock past its deadline";

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(std::string(buffer), c.nan ? std::string("NAN") : untouched);
    EXPECT_EQ(text, "7");
    size_t apiErrors = 0;
    for (const LogLine& line : log.lines()) {
        apiErrors += line.tag == "KIV.API" && line.priority == ANDROID_LOG_ERROR;
    }
    EXPECT_EQ(apiErrors, 1u);
    EXPECT_EQ(log.count("KIVClientThread", "transaction timeout!"), 0u);
    if (c.holder == Holder::kSlowCallback) {
        EXPECT_EQ(counter.since(), Calls{});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LockDeadline, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The lock comes free halfway: the call runs, but against its own deadline, not
// a fresh one. Against a daemon that sleeps far longer, it returns "NAN" about
// one timeout after the call, where a fresh timeout would take one and a half.
TEST_F(LockDeadline, CallThatGetsTheLockLateHasOnlyTheTimeLeft) {
    constexpr auto kTimeout = std::chrono::milliseconds(6000);
    ASSERT_NO_FATAL_FAILURE(hold(Holder::kSlowCallback));
    CallCounter counter;

    char reply[16] = "";
    const Clock::time_point start = Clock::now();
    Clock::time_point end;
    std::thread caller([&] {
        kiv_exec(KIV_OP_ADMIN, kLongSleep, "", reply, static_cast<int32_t>(kTimeout.count()));
        end = Clock::now();
    });
    ASSERT_TRUE(waitUntil([&] { return Clock::now() - start >= kTimeout / 2; }));
    release();
    caller.join();

    EXPECT_STREQ(reply, "NAN");
    EXPECT_EQ(counter.since(), (Calls{1, 0, 0}));
    EXPECT_LT(end - start, kTimeout * 5 / 4);
}

}  // namespace
}  // namespace kivtest
