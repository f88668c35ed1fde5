// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Once kiv_exec has returned, the worker no longer touches the caller's
// storage: a reply that comes later never reaches the buffer, whether the
// caller writes the buffer again at once or frees it, and a call still under
// way sends the texts as they were at the call. AddressSanitizer reports any
// late access to a freed block or to the frame of the returned kiv_exec.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "TimedSupport.h"

namespace kivtest {
namespace {

// How the call is made to outlast its wait.
enum class Slow {
    kDaemonSleeps,  // admin "sleep" longer than the timeout
    kDaemonPaused,  // a get that the paused daemon answers once resumed
    kNoWait,        // a get with timeout 0
};

enum class Reuse { kWriteAtOnce, kFreeAtOnce };

struct LateCase {
    const char* label;
    Slow slow;
    Reuse reuse;
};

const LateCase kCases[] = {
    {"SleepingDaemonBufferRewritten", Slow::kDaemonSleeps, Reuse::kWriteAtOnce},
    {"SleepingDaemonBufferFreed", Slow::kDaemonSleeps, Reuse::kFreeAtOnce},
    {"PausedDaemonBufferRewritten", Slow::kDaemonPaused, Reuse::kWriteAtOnce},
    {"PausedDaemonBufferFreed", Slow::kDaemonPaused, Reuse::kFreeAtOnce},
    {"TimeoutZeroBufferRewritten", Slow::kNoWait, Reuse::kWriteAtOnce},
    {"TimeoutZeroBufferFreed", Slow::kNoWait, Reuse::kFreeAtOnce},
};

constexpr size_t kBufferSize = 64;
constexpr char kMine[] = "the caller's own text";

// Names the case in failure messages.
void PrintTo(const LateCase& c, std::ostream* out) { *out << c.label; }

// Makes the call far below the frames that run after it, so that the record
// in kiv_exec's frame stays as it was: a late write that follows it lands in
// the caller's buffer, where the test sees it, and not in a later frame.
__attribute__((noinline)) int32_t execFarDown(int32_t op, const char* name, const char* property,
                                              char* value, int32_t timeoutMs) {
    volatile char depth[64 * 1024];
    depth[0] = 0;
    int32_t result = kiv_exec(op, name, property, value, timeoutMs);
    depth[sizeof depth - 1] = 0;
    return result;
}

class LateReplyTest : public testing::TestWithParam<LateCase> {};

TEST_P(LateReplyTest, NeverReachesTheBuffer) {
    const LateCase& c = GetParam();
    Kivd daemon(kivdArgs());
    ASSERT_TRUE(daemon.start());
    ASSERT_EQ(kiv_bind(), 0);
    CallCounter counter;

    std::unique_ptr<char[]> buffer(new char[kBufferSize]());
    int32_t result = -2;
    switch (c.slow) {
        case Slow::kDaemonSleeps:
            result = execFarDown(KIV_OP_ADMIN, "sleep 1000", "", buffer.get(), 50);
            break;
        case Slow::kDaemonPaused:
            ASSERT_TRUE(daemon.pause());
            result = execFarDown(KIV_OP_GET, kName, kProperty, buffer.get(), 50);
            break;
        case Slow::kNoWait:
            result = execFarDown(KIV_OP_GET, kName, kProperty, buffer.get(), 0);
            break;
    }
    if (c.reuse == Reuse::kWriteAtOnce) {
        strcpy(buffer.get(), kMine);
    } else {
        buffer.reset();
    }
    EXPECT_EQ(result, 0);

    if (c.slow == Slow::kDaemonPaused) daemon.resume();
    // The slow call has reached the daemon, so a reply comes; it has come in
    // once the worker takes calls again.
    const Calls slowCall = c.slow == Slow::kDaemonSleeps ? Calls{1, 0, 0} : Calls{0, 1, 0};
    EXPECT_TRUE(waitUntil([&] { return counter.since() == slowCall; }));
    ASSERT_TRUE(waitUntil(workerFree));
    if (c.reuse == Reuse::kWriteAtOnce) {
        EXPECT_STREQ(buffer.get(), kMine);
    }
}

// The texts of a set with timeout 0, rewritten and freed as soon as kiv_exec
// returns, reach the daemon as they were at the call.
TEST(LateTextTest, TimeoutZeroSetSendsTheTextsAsCalled) {
    Kivd daemon(kivdArgs());
    ASSERT_TRUE(daemon.start());
    auto heapText = [](const char* text) {
        std::unique_ptr<char[]> copy(new char[kBufferSize]);
        strcpy(copy.get(), text);
        return copy;
    };
    std::unique_ptr<char[]> name = heapText(kName);
    std::unique_ptr<char[]> property = heapText(kProperty);
    std::unique_ptr<char[]> value = heapText("1234");
    ASSERT_EQ(execFarDown(KIV_OP_SET, name.get(), property.get(), value.get(), 0), 0);
    for (auto* text : {&name, &property, &value}) {
        strcpy(text->get(), "x");
        text->reset();
    }

    char read[kBufferSize] = "";
    EXPECT_TRUE(waitUntil([&] {
        return kiv_get(kName, kProperty, read) == 0 && strcmp(read, "1234") == 0;
    })) << "fan.speed is \""
        << read << "\"";
}

INSTANTIATE_TEST_SUITE_P(Cases, LateReplyTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kivtest
