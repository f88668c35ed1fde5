// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The listener's pause between attempts: when the daemon is not up, and when
// it answers the open without a descriptor, the listener logs one line under
// "KIVClientThread" and waits two seconds before it asks again; a removal
// ends the pause at once.
#include <android/log.h>
#include <gtest/gtest.h>
#include <kivc/kivc.h>

#include <string>
#include <vector>

#include "EventProbe.h"
#include "FakeKivd.h"
#include "Support.h"

namespace {

using namespace std::chrono_literals;
using evtest::recordingCallback;
using kivtest::waitUntil;

struct RetryCase {
    const char* label;
    bool daemon;  // a scripted daemon that answers every open without a descriptor
    const char* message;
};

const RetryCase kCases[] = {
    {"DaemonNotUp", false, "threadLoop: kivd is not up, retrying..."},
    {"DaemonGivesNoPipe", true, "threadLoop: kivd gave no event pipe, retrying..."},
};

void PrintTo(const RetryCase& c, std::ostream* out) { *out << c.label; }

class ListenerRetry : public testing::TestWithParam<RetryCase> {
protected:
    void SetUp() override {
        evtest::Recorder::instance().clear();
        if (GetParam().daemon) {
            mDaemon = kivtest::FakeKivd::forEvents();
            ASSERT_NE(mDaemon, nullptr);
            mDaemon->answer(kivtest::kOpen, kivtest::Answer{});
        }
    }

    std::vector<kivtest::LogLine> retryLines(const kivtest::LogCapture& log) const {
        std::vector<kivtest::LogLine> lines;
        for (auto& line : log.tagged("KIVClientThread")) {
            if (line.message == GetParam().message) lines.push_back(line);
        }
        return lines;
    }

    android::sp<kivtest::FakeKivd> mDaemon;
    evtest::Registrations mRegistrations;
};

TEST_P(ListenerRetry, OneLineAndATwoSecondPauseBeforeEveryNewAttempt) {
    kivtest::LogCapture log;
    mRegistrations.add("fan", recordingCallback(0));
    ASSERT_TRUE(waitUntil([&] { return retryLines(log).size() >= 3; }));

    std::vector<kivtest::LogLine> lines = retryLines(log);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].priority, ANDROID_LOG_ERROR);
        if (i == 0) continue;
        auto gap = lines[i].when - lines[i - 1].when;
        EXPECT_GE(gap, 1900ms) << "line " << i;
        EXPECT_LE(gap, 10s) << "line " << i;
    }
    EXPECT_EQ(log.tagged("KIVClientThread").size(), lines.size());
    // One attempt per line, and perhaps the next one under way.
    if (mDaemon != nullptr) {
        const size_t logged = retryLines(log).size();
        EXPECT_GE(static_cast<size_t>(mDaemon->requestCount(kivtest::kOpen)), logged);
        EXPECT_LE(static_cast<size_t>(mDaemon->requestCount(kivtest::kOpen)), logged + 1);
    }
}

TEST_P(ListenerRetry, RemovalDuringThePauseReturnsBeforeThePauseEnds) {
    kivtest::LogCapture log;
    int fan = mRegistrations.add("fan", recordingCallback(0));
    ASSERT_TRUE(waitUntil([&] { return retryLines(log).size() == 1; }));

    kivtest::Background removal([&] { mRegistrations.remove(fan); });
    auto took = removal.finish("a removal during the pause");
    EXPECT_LT(took, 1s);
    EXPECT_EQ(retryLines(log).size(), 1u);
    EXPECT_TRUE(waitUntil([] { return kivtest::countNamed("fan") == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Cases, ListenerRetry, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
