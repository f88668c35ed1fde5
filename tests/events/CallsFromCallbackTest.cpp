// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Registry calls made by a callback, which runs while its dispatch holds the
// library lock: each answers at once (a lookup finds, a registration is
// refused, a removal and a nested dispatch are carried out), and other
// threads use the registry afterwards as before. The callback runs on the
// listener, for a line from the pipe, or on a thread that called
// thermal_client_invoke itself.
#include <android/log.h>
#include <gtest/gtest.h>
#include <kivc/kivc.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "EventProbe.h"
#include "FakeKivd.h"
#include "Support.h"

namespace {

using evtest::Recorder;
using evtest::recordingCallback;
using evtest::Registrations;
using evtest::writeAll;
using kivtest::Background;
using kivtest::waitUntil;

// What the callback of "fan" does the next time it runs, and what it found.
class Inside {
public:
    using Action = std::function<std::string(char* text)>;  // failures, or ""

    void set(Action action) {
        std::lock_guard<std::mutex> lock(mLock);
        mAction = std::move(action);
        mRan = false;
    }
    // Runs the action once; later calls do nothing.
    void run(char* text) {
        Action action;
        {
            std::lock_guard<std::mutex> lock(mLock);
            action.swap(mAction);
        }
        if (!action) return;
        std::string failures = action(text);
        std::lock_guard<std::mutex> lock(mLock);
        mFailures = failures;
        mRan = true;
        mChanged.notify_all();
    }
    // The action's failures once it has returned; "never returned" at the deadline.
    std::string waitForFailures() {
        std::unique_lock<std::mutex> lock(mLock);
        if (!mChanged.wait_for(lock, kivtest::kDeadline, [this] { return mRan; })) {
            return "the callback's call never returned";
        }
        return mFailures;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    Action mAction;
    bool mRan = false;
    std::string mFailures;
};

Inside gInside;

int onFan(int, char* text, char*) {
    gInside.run(text);
    return 0;
}

// The registrations a case starts from: "fan" (handle `fan`, its callback
// the one that calls), and "cpu" recording as slot 1 unless the case wants
// "fan" to be the only one with a name.
struct Start {
    int fan;
    thermal_cb_params* fanRecord;
};

struct Case {
    const char* label;
    bool fanAlone;
    // Inside the callback of the line fan=1.
    std::function<std::string(const Start&, char* text)> inside;
    // Afterwards, on the test's thread; `log` holds what was logged from the
    // dispatch on.
    std::function<void(const Start&, const kivtest::LogCapture& log)> after;
};

const Case kCases[] = {
    {"FindAnswers", false,
     [](const Start& s, char*) {
         std::string failures;
         if (thermal_client_find("fan") != s.fanRecord) failures += "fan not found; ";
         if (thermal_client_find("gpu") != nullptr) failures += "gpu found; ";
         return failures;
     },
     [](const Start& s, const kivtest::LogCapture&) {
         EXPECT_EQ(thermal_client_find("fan"), s.fanRecord);
     }},
    {"RegisterIsRefusedWithALogLine", false,
     [](const Start&, char*) {
         int handle = thermal_client_register_callback("gpu", recordingCallback(2), nullptr);
         return handle == -1 ? std::string() : "handle " + std::to_string(handle);
     },
     [](const Start&, const kivtest::LogCapture& log) {
         EXPECT_EQ(thermal_client_find("gpu"), nullptr);
         std::vector<kivtest::LogLine> lines = log.tagged("KIV.API");
         ASSERT_EQ(lines.size(), 1u);
         EXPECT_EQ(lines[0].priority, ANDROID_LOG_ERROR);
         EXPECT_EQ(lines[0].message,
                   "thermal_client_register_callback: called from a callback, refused");
     }},
    // Carried out at once: the next line no longer reaches it, and the
    // listener goes on for the other named registration.
    {"UnregisterItselfIsCarriedOut", false,
     [](const Start& s, char*) {
         thermal_client_unregister_callback(s.fan);
         return thermal_client_find("fan") == nullptr ? std::string() : "fan still found";
     },
     [](const Start&, const kivtest::LogCapture& log) {
         EXPECT_EQ(thermal_client_find("fan"), nullptr);
         EXPECT_EQ(log.count("KIV.API", "Stopping thread..."), 0u);
         EXPECT_EQ(kivtest::countNamed("fan"), 1u);
     }},
    // The last named registration: the listener is stopped, and has ended
    // once the dispatch is over (at once when it dispatched itself).
    {"UnregisterTheLastNamedStopsTheListener", true,
     [](const Start& s, char*) {
         thermal_client_unregister_callback(s.fan);
         return thermal_client_find("fan") == nullptr ? std::string() : "fan still found";
     },
     [](const Start&, const kivtest::LogCapture& log) {
         EXPECT_EQ(log.count("KIV.API", "Stopping thread..."), 1u);
         EXPECT_TRUE(waitUntil([] { return kivtest::countNamed("fan") == 0; }));
     }},
    // A nested dispatch reaches its registration on the same thread, and the
    // callback's own record reads its own (rewritten) text afterwards.
    {"InvokeDispatchesInTheSameHold", false,
     [](const Start& s, char* text) {
         text[0] = '9';
         char line[] = "cpu=7";
         thermal_client_invoke(line);
         std::string failures;
         std::vector<evtest::Call> calls = Recorder::instance().calls();
         if (calls.size() != 1 || calls[0].slot != 1 || calls[0].value != 7) {
             failures += "cpu=7 did not reach cpu once; ";
         } else if (calls[0].tid != kivtest::currentTid()) {
             failures += "cpu=7 went to another thread; ";
         }
         if (thermal_client_get_int(s.fanRecord) != 9) failures += "fan lost its own text; ";
         return failures;
     },
     [](const Start&, const kivtest::LogCapture&) {}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

enum class Source { kListener, kDirect };

void PrintTo(Source source, std::ostream* os) {
    *os << (source == Source::kListener ? "on the listener" : "in a direct dispatch");
}

class CallsFromCallback : public ::testing::TestWithParam<std::tuple<Case, Source>> {
protected:
    void SetUp() override {
        Recorder::instance().clear();
        mDaemon = kivtest::FakeKivd::forEvents();
        ASSERT_NE(mDaemon, nullptr);
    }
    void TearDown() override {
        mRegistrations.removeAll();
        if (mWriter >= 0) close(mWriter);
    }

    // Dispatches fan=1 from the source under test (a direct dispatch that
    // does not return by the deadline ends the test process); false when the
    // listener's pipe could not be written.
    bool dispatchFan(Source source) {
        if (source == Source::kDirect) {
            Background dispatch([] {
                char line[] = "fan=1";
                thermal_client_invoke(line);
            });
            dispatch.finish("a dispatch whose callback calls the registry");
            return true;
        }
        mWriter = mDaemon->takeWriter();
        return mWriter >= 0 && writeAll(mWriter, "fan=1\n");
    }

    android::sp<kivtest::FakeKivd> mDaemon;
    Registrations mRegistrations;
    int mWriter = -1;
};

TEST_P(CallsFromCallback, AnswersAndLeavesTheRegistryWorking) {
    const Case& c = std::get<0>(GetParam());
    const Source source = std::get<1>(GetParam());
    Start start{};
    start.fan = mRegistrations.add("fan", onFan);
    ASSERT_GE(start.fan, 0);
    if (!c.fanAlone) {
        ASSERT_GE(mRegistrations.add("cpu", recordingCallback(1)), 0);
    }
    start.fanRecord = thermal_client_find("fan");
    ASSERT_NE(start.fanRecord, nullptr);
    // The listener, under the name of the lowest slot.
    ASSERT_TRUE(waitUntil([] { return kivtest::countNamed("fan") == 1; }));
    gInside.set([&](char* text) { return c.inside(start, text); });

    kivtest::LogCapture log;
    ASSERT_TRUE(dispatchFan(source));
    // A call that never returned still holds the library lock: go no further.
    ASSERT_EQ(gInside.waitForFailures(), "");
    c.after(start, log);

    if (source == Source::kListener && !c.fanAlone) {
        // The listener reads on.
        Recorder::instance().clear();
        ASSERT_TRUE(writeAll(mWriter, "cpu=2\n"));
        ASSERT_TRUE(Recorder::instance().waitForCount(1));
        EXPECT_EQ(Recorder::instance().calls()[0].value, 2);
    }
    // Another thread registers, finds, dispatches and removes as ever.
    Recorder::instance().clear();
    Background other([] {
        int gpu = thermal_client_register_callback("gpu", recordingCallback(2), nullptr);
        thermal_cb_params* found = thermal_client_find("gpu");
        char line[] = "gpu=3";
        thermal_client_invoke(line);
        thermal_client_unregister_callback(gpu);
        EXPECT_GE(gpu, 0);
        EXPECT_NE(found, nullptr);
        EXPECT_EQ(thermal_client_find("gpu"), nullptr);
    });
    other.finish("registry calls from another thread afterwards");
    std::vector<evtest::Call> calls = Recorder::instance().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].slot, 2);
    EXPECT_EQ(calls[0].value, 3);
}

INSTANTIATE_TEST_SUITE_P(Calls, CallsFromCallback,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Source::kListener, Source::kDirect)),
                         [](const ::testing::TestParamInfo<std::tuple<Case, Source>>& info) {
                             return std::string(std::get<0>(info.param).label) +
                                    (std::get<1>(info.param) == Source::kListener
                                         ? "_OnTheListener"
                                         : "_InADirectDispatch");
                         });

}  // namespace
