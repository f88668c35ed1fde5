// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// kiv_exec's results, one case per row: what it returns, what the value
// buffer holds on return (and still holds once the worker is done), which
// calls reach the daemon, and what is logged.
#include <android/log.h>
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "TimedSupport.h"

namespace kivtest {
namespace {

// The state the call meets.
enum class Before {
    kIdle,
    kBusy,  // the worker is still inside an earlier call that ran out of time
    kDaemonDown,
    kDaemonPaused,  // the daemon answers nothing
};

// What is passed as `value`.
enum class Value {
    kBuffer,     // a buffer filled with a sentinel
    kText,       // the call's text, for a set
    kLargeText,  // a set's text that a paused daemon cannot take in
    kNull,
};

struct Call {
    int32_t op;
    const char* name;
    const char* property;
    Value value;
    const char* text;  // kText: the text to write
    int32_t timeoutMs;
};

// What the buffer holds when kiv_exec returns.
enum class Buffer { kReply, kNan, kUntouched };

enum class Logged { kNothing, kTimeout, kApiError };

struct Outcome {
    int32_t result;
    Buffer buffer;
    const char* reply;  // kReply
    Calls calls;        // what reaches the daemon; checked while it is up and running
    Logged logged;
};

// After the checks: how the worker is brought to the end of its call.
enum class End {
    kOnItsOwn,    // its reply comes in, late or not, from the live daemon
    kKillDaemon,  // the daemon is inside kLongSleep
};

struct ExecCase {
    const char* label;
    Before before;
    Call call;
    Outcome outcome;
    End end;
};

constexpr int32_t kShortMs = 100;
constexpr Calls kNoCall{};
constexpr Calls kAdmin{1, 0, 0};
constexpr Calls kGet{0, 1, 0};
constexpr Calls kSet{0, 0, 1};

using B = Buffer;
using L = Logged;
using S = Before;
using V = Value;
constexpr End kOwn = End::kOnItsOwn;
constexpr End kKill = End::kKillDaemon;

// clang-format off
const ExecCase kCases[] = {
    // The call finished before the deadline: its own result.
    {"AdminAnsweredInTime", S::kIdle, {1, "ping", "", V::kBuffer, "", kGenerousMs},
     {0, B::kReply, "pong", kAdmin, L::kNothing}, kOwn},
    {"GetAnsweredInTime", S::kIdle, {2, kName, kProperty, V::kBuffer, "", kGenerousMs},
     {0, B::kReply, kValue, kGet, L::kNothing}, kOwn},
    {"SetAnsweredInTime", S::kIdle, {3, kName, kProperty, V::kText, "7", kGenerousMs},
     {0, B::kUntouched, "", kSet, L::kNothing}, kOwn},
    {"GetUnknownPropertyFails", S::kIdle, {2, kName, "rpm", V::kBuffer, "", kGenerousMs},
     {-1, B::kUntouched, "", kGet, L::kNothing}, kOwn},
    {"AdminUnknownCommandFails", S::kIdle, {1, "reboot", "", V::kBuffer, "", kGenerousMs},
     {-1, B::kUntouched, "", kAdmin, L::kNothing}, kOwn},
    {"LargestTimeoutWaitsForReply", S::kIdle, {1, "sleep 200", "", V::kBuffer, "", INT32_MAX},
     {0, B::kReply, "ok", kAdmin, L::kNothing}, kOwn},
    {"AdminDaemonDown", S::kDaemonDown, {1, "ping", "", V::kBuffer, "", kGenerousMs},
     {11, B::kUntouched, "", kNoCall, L::kNothing}, kOwn},
    {"GetDaemonDown", S::kDaemonDown, {2, kName, kProperty, V::kBuffer, "", kGenerousMs},
     {11, B::kUntouched, "", kNoCall, L::kNothing}, kOwn},
    {"SetDaemonDown", S::kDaemonDown, {3, kName, kProperty, V::kText, "7", kGenerousMs},
     {11, B::kUntouched, "", kNoCall, L::kNothing}, kOwn},

    // Timeout 0: 0 at once; the call runs, its reply is never delivered.
    {"TimeoutZeroReturnsAtOnce", S::kIdle, {1, kLongSleep, "", V::kBuffer, "", 0},
     {0, B::kUntouched, "", kAdmin, L::kNothing}, kKill},
    {"TimeoutZeroGetNeverDelivers", S::kIdle, {2, kName, kProperty, V::kBuffer, "", 0},
     {0, B::kUntouched, "", kGet, L::kNothing}, kOwn},

    // The deadline passed: 0, "NAN" for admin and get, the text of a set kept.
    {"AdminRunsOutGetsNan", S::kIdle, {1, "sleep 2000", "", V::kBuffer, "", kShortMs},
     {0, B::kNan, "", kAdmin, L::kTimeout}, kOwn},
    {"GetRunsOutGetsNan", S::kDaemonPaused, {2, kName, kProperty, V::kBuffer, "", kShortMs},
     {0, B::kNan, "", kNoCall, L::kTimeout}, kOwn},
    {"SetRunsOutKeepsText", S::kDaemonPaused, {3, kName, kProperty, V::kLargeText, "", kShortMs},
     {0, B::kUntouched, "", kNoCall, L::kTimeout}, kOwn},

    // The worker is still inside a call that ran out of time: at once, no call;
    // "NAN" for admin and get, -1 for a set.
    {"BusyAdminGetsNanAtOnce", S::kBusy, {1, "ping", "", V::kBuffer, "", kGenerousMs},
     {0, B::kNan, "", kNoCall, L::kNothing}, kKill},
    {"BusyGetGetsNanAtOnce", S::kBusy, {2, kName, kProperty, V::kBuffer, "", kGenerousMs},
     {0, B::kNan, "", kNoCall, L::kNothing}, kKill},
    {"BusyTimeoutZeroGetGetsNan", S::kBusy, {2, kName, kProperty, V::kBuffer, "", 0},
     {0, B::kNan, "", kNoCall, L::kNothing}, kKill},
    {"BusySetFailsAtOnce", S::kBusy, {3, kName, kProperty, V::kText, "7", kGenerousMs},
     {-1, B::kUntouched, "", kNoCall, L::kNothing}, kKill},

    // Other operation codes: 0, no call.
    {"OpZeroMakesNoCall", S::kIdle, {0, "ping", kProperty, V::kBuffer, "", kGenerousMs},
     {0, B::kUntouched, "", kNoCall, L::kNothing}, kOwn},
    {"OpFourMakesNoCall", S::kIdle, {4, "ping", kProperty, V::kBuffer, "", kGenerousMs},
     {0, B::kUntouched, "", kNoCall, L::kNothing}, kOwn},
    {"OpFiveMakesNoCall", S::kIdle, {5, "ping", kProperty, V::kBuffer, "", kGenerousMs},
     {0, B::kUntouched, "", kNoCall, L::kNothing}, kOwn},

    // Refused: -1, no call, an error logged.
    {"NegativeTimeoutRefused", S::kIdle, {2, kName, kProperty, V::kBuffer, "", -1},
     {-1, B::kUntouched, "", kNoCall, L::kApiError}, kOwn},
    {"MostNegativeTimeoutRefused", S::kIdle, {1, "ping", "", V::kBuffer, "", INT32_MIN},
     {-1, B::kUntouched, "", kNoCall, L::kApiError}, kOwn},
    {"NegativeTimeoutSetRefused", S::kIdle, {3, kName, kProperty, V::kText, "7", -5},
     {-1, B::kUntouched, "", kNoCall, L::kApiError}, kOwn},
    {"NullCommandRefused", S::kIdle, {1, nullptr, "", V::kBuffer, "", kGenerousMs},
     {-1, B::kUntouched, "", kNoCall, L::kApiError}, kOwn},
    {"NullReplyBufferRefused", S::kIdle, {1, "ping", "", V::kNull, "", kGenerousMs},
     {-1, B::kUntouched, "", kNoCall, L::kApiError}, kOwn},
    {"NullGetNameRefused", S::kIdle, {2, nullptr, kProperty, V::kBuffer, "", kGenerousMs},
     {-1, B::kUntouched, "", kNoCall, L::kApiError}, kOwn},
    {"NullGetPropertyRefused", S::kIdle, {2, kName, nullptr, V::kBuffer, "", kGenerousMs},
     {-1, B::kUntouched, "", kNoCall, L::kApiError}, kOwn},
    {"NullSetValueRefused", S::kIdle, {3, kName, kProperty, V::kNull, "", kGenerousMs},
     {-1, B::kUntouched, "", kNoCall, L::kApiError}, kOwn},
};
// clang-format on

constexpr size_t kBufferSize = 64;
constexpr char kSentinel = '#';
// More than a socket holds while nobody reads it, within one transaction.
constexpr size_t kLargeTextSize = 400000;

// A sentinel-filled buffer image whose first bytes are `prefix`.
std::string bufferImage(const char* prefix, size_t length) {
    std::string image(kBufferSize - 1, kSentinel);
    image.push_back('\0');
    image.replace(0, length, prefix, length);
    return image;
}

size_t errorsLogged(const LogCapture& log, const std::string& tag, const char* message) {
    size_t n = 0;
    for (const LogLine& line : log.lines()) {
        n += line.priority == ANDROID_LOG_ERROR && line.tag == tag &&
             (message == nullptr || line.message == message);
    }
    return n;
}

// Names the case in failure messages.
void PrintTo(const ExecCase& c, std::ostream* out) { *out << c.label; }

class ExecResultTest : public testing::TestWithParam<ExecCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(mDaemon.start());
        ASSERT_EQ(kiv_bind(), 0);
    }

    // A paused daemon is resumed so that it can be killed and reaped.
    void TearDown() override { resumeDaemon(); }

    void resumeDaemon() {
        if (mPaused) mDaemon.resume();
        mPaused = false;
    }

    // The worker hangs in a call that ran out of time; the daemon has counted
    // that call, so that it is not taken for the case's own.
    void makeBusy() {
        CallCounter counter;
        char reply[kBufferSize];
        ASSERT_EQ(kiv_exec(KIV_OP_ADMIN, kLongSleep, "", reply, kShortMs), 0);
        ASSERT_STREQ(reply, "NAN");
        ASSERT_TRUE(waitUntil([&] { return counter.since() == kAdmin; }));
    }

    void arrange(Before before) {
        switch (before) {
            case Before::kIdle:
                break;
            case Before::kBusy:
                ASSERT_NO_FATAL_FAILURE(makeBusy());
                break;
            case Before::kDaemonDown:
                mDaemon.kill();
                break;
            case Before::kDaemonPaused:
                ASSERT_TRUE(mDaemon.pause());
                mPaused = true;
                break;
        }
    }

    Kivd mDaemon{kivdArgs()};
    bool mPaused = false;
};

TEST_P(ExecResultTest, Row) {
    const Call& call = GetParam().call;
    const Outcome& outcome = GetParam().outcome;
    ASSERT_NO_FATAL_FAILURE(arrange(GetParam().before));
    const bool countable = GetParam().before == Before::kIdle || GetParam().before == Before::kBusy;
    std::unique_ptr<CallCounter> counter;
    if (countable) counter = std::make_unique<CallCounter>();

    char buffer[kBufferSize];
    std::string untouched = bufferImage("", 0);
    memcpy(buffer, untouched.data(), kBufferSize);
    std::string text;
    char* value = nullptr;
    switch (call.value) {
        case Value::kBuffer:
            value = buffer;
            break;
        case Value::kText:
            text = call.text;
            value = text.data();
            break;
        case Value::kLargeText:
            text.assign(kLargeTextSize, 'x');
            value = text.data();
            break;
        case Value::kNull:
            break;
    }
    const std::string textBefore = text;

    LogCapture log;
    int32_t result = INT32_MIN;
    ASSERT_TRUE(returnsWithinDeadline(
        [&] { result = kiv_exec(call.op, call.name, call.property, value, call.timeoutMs); },
        mDaemon))
        << "kiv_exec did not return";
    EXPECT_EQ(result, outcome.result);

    // What the buffer holds from here on.
    std::string expected = untouched;
    if (outcome.buffer == Buffer::kReply)
        expected = bufferImage(outcome.reply, strlen(outcome.reply) + 1);
    if (outcome.buffer == Buffer::kNan) expected = bufferImage("NAN", 4);
    EXPECT_EQ(std::string(buffer, kBufferSize), expected);
    EXPECT_TRUE(text == textBefore) << "the text of a set was written";

    EXPECT_EQ(errorsLogged(log, "KIVClientThread", "transaction timeout!"),
              outcome.logged == Logged::kTimeout ? 1u : 0u);
    EXPECT_EQ(errorsLogged(log, "KIV.API", nullptr) > 0, outcome.logged == Logged::kApiError);

    if (countable) {
        // A call may reach the daemon after kiv_exec returned (timeout 0, or a
        // one-way set); a call that is never made never shows.
        waitUntil([&] { return counter->since() == outcome.calls; });
        EXPECT_EQ(counter->since(), outcome.calls);
    }

    // Let the worker come back from its call: what it brings must not reach
    // the buffer or the text any more.
    resumeDaemon();
    if (GetParam().end == End::kKillDaemon) mDaemon.kill();
    EXPECT_TRUE(waitUntil(workerFree));
    EXPECT_EQ(std::string(buffer, kBufferSize), expected);
    EXPECT_TRUE(text == textBefore) << "the text of a set was written";
}

INSTANTIATE_TEST_SUITE_P(Cases, ExecResultTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kivtest
