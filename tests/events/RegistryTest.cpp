// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The registry's handles and records: slots that never move, handles of no
// registration, lookups, null callbacks and the values read back.
#include <android/log.h>
#include <gtest/gtest.h>
#include <kivc/kivc.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "EventProbe.h"
#include "Support.h"

namespace {

using evtest::Recorder;
using evtest::recordingCallback;
using evtest::Registrations;
using kivtest::countNamed;
using kivtest::waitUntil;

// Fixture for tests that drive the registry directly, feeding lines in by hand on the test thread
// instead of through a daemon. Several tests expect their first handle to be 0, so each needs slot
// numbering that starts afresh.
class Registry : public ::testing::Test {
protected:
    void SetUp() override { Recorder::instance().clear(); }

    // Dispatches a copy of `line`; the slots whose callbacks it reached.
    static std::vector<int> dispatch(const std::string& line) {
        // Clearing first means the result holds this line's calls alone; calls recorded earlier in
        // the test are lost.
        Recorder::instance().clear();
        // The buffer dies on return, so a record's last_value must not be followed after a
        // dispatch that reached it.
        std::vector<char> buffer(line.begin(), line.end());
        buffer.push_back('\0');
        thermal_client_invoke(buffer.data());
        std::vector<int> slots;
        // The slot here is the number given to recordingCallback, not the handle; the two agree
        // only where a test registers them that way.
        for (const evtest::Call& call : Recorder::instance().calls()) slots.push_back(call.slot);
        return slots;
    }

    Registrations mRegistrations;
};

TEST_F(Registry, HandlesAreSlotsThatNeverMove) {
    ASSERT_EQ(mRegistrations.add("a", recordingCallback(0)), 0);
    ASSERT_EQ(mRegistrations.add("b", recordingCallback(1)), 1);
    ASSERT_EQ(mRegistrations.add("c", recordingCallback(2)), 2);
    mRegistrations.remove(1);
    EXPECT_EQ(thermal_client_find("b"), nullptr);
    // Slot 1 is free by now, yet "d" gets 3: a vacated slot is not handed out again, so an old
    // handle cannot come to mean a newer registration.
    EXPECT_EQ(mRegistrations.add("d", recordingCallback(3)), 3);

    EXPECT_EQ(dispatch("a=1"), std::vector<int>{0});
    EXPECT_EQ(dispatch("b=1"), std::vector<int>{});
    EXPECT_EQ(dispatch("c=1"), std::vector<int>{2});
    EXPECT_EQ(dispatch("d=1"), std::vector<int>{3});
    // Removing by handle 2 removes c and nothing else.
    mRegistrations.remove(2);
    EXPECT_EQ(thermal_client_find("c"), nullptr);
    EXPECT_NE(thermal_client_find("a"), nullptr);
    EXPECT_NE(thermal_client_find("d"), nullptr);
}

// Removed slots are skipped whatever their number and place (first, middle,
// last): dispatch and lookups still go by slot order among the rest.
TEST_F(Registry, ManyRemovedSlotsChangeNeitherHandlesNorOrder) {
    const int first = mRegistrations.add("fan", recordingCallback(0));
    for (int i = 0; i < 1000; ++i) {
        // These bypass mRegistrations because each is removed at once. Probe 5 must never turn up
        // in a later dispatch.
        int handle = thermal_client_register_callback("fan", recordingCallback(5), nullptr);
        ASSERT_EQ(handle, first + 1 + i);
        thermal_client_unregister_callback(handle);
    }
    const int speed = mRegistrations.add("fanspeed", recordingCallback(1));
    // The loop used first + 1 to first + 1000, so this is first + 1001, and the next two are first
    // + 1002 and first + 1003.
    EXPECT_EQ(speed, first + 1001);
    const int second = mRegistrations.add("fan", recordingCallback(2));
    const int last = mRegistrations.add("fanspeed", recordingCallback(3));
    EXPECT_EQ(last, second + 1);

    // A record matches when its name begins the line, and the first match in slot order takes it:
    // "fan" in the first slot wins over the exact "fanspeed" behind it.
    EXPECT_EQ(dispatch("fanspeed=1"), std::vector<int>{0});
    mRegistrations.remove(first);
    EXPECT_EQ(dispatch("fanspeed=1"), std::vector<int>{1});
    // "fanspeed" does not begin "fan=1", so the line passes that record and reaches the second
    // "fan".
    EXPECT_EQ(dispatch("fan=1"), std::vector<int>{2});
    mRegistrations.remove(second);  // between two live slots
    EXPECT_EQ(dispatch("fan=1"), std::vector<int>{});
    EXPECT_EQ(dispatch("fanspeed=1"), std::vector<int>{1});
    mRegistrations.remove(speed);
    EXPECT_EQ(dispatch("fanspeed=1"), std::vector<int>{3});
    thermal_cb_params* found = thermal_client_find("fanspeed");
    ASSERT_NE(found, nullptr);
    // Both "fanspeed" records had the same name, so the callback tells which one was found.
    EXPECT_EQ(found->callback, recordingCallback(3));
    mRegistrations.remove(last);  // the only one left
    EXPECT_EQ(thermal_client_find("fanspeed"), nullptr);
    EXPECT_EQ(dispatch("fanspeed=1"), std::vector<int>{});

    // A registration after all that is the last slot, reached and found.
    const int again = mRegistrations.add("fan", recordingCallback(4));
    // Even an emptied registry goes on counting.
    EXPECT_EQ(again, last + 1);
    EXPECT_EQ(dispatch("fan=1"), std::vector<int>{4});
    EXPECT_NE(thermal_client_find("fan"), nullptr);
}

class HandleOfNoRegistration : public Registry, public ::testing::WithParamInterface<int> {};

TEST_P(HandleOfNoRegistration, LogsAnErrorAndChangesNothing) {
    ASSERT_EQ(mRegistrations.add("fan", recordingCallback(0)), 0);
    // The listener thread carries the record's name. Its ids are taken only once it is up, or the
    // comparison below could start from an empty list.
    ASSERT_TRUE(waitUntil([] { return kivtest::countNamed("fan") == 1; }));
    std::vector<pid_t> listener = kivtest::threadsNamed("fan");
    thermal_cb_params* record = thermal_client_find("fan");

    kivtest::LogCapture log;
    thermal_client_unregister_callback(GetParam());

    std::vector<kivtest::LogLine> lines = log.tagged("KIV.API");
    // Exactly one line also rules out the "Stopping thread..." message, which is logged under the
    // same tag.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, ANDROID_LOG_ERROR);
    EXPECT_EQ(thermal_client_find("fan"), record);
    EXPECT_EQ(dispatch("fan=1"), std::vector<int>{0});
    // The same thread ids mean the listener was neither stopped nor replaced.
    EXPECT_EQ(kivtest::threadsNamed("fan"), listener);
    // Handle 1 is among the bad handles tried, and it is still the next one given out.
    EXPECT_EQ(mRegistrations.add("cpu", recordingCallback(1)), 1);
}

// The values suit a registry whose only handle is 0. Test names may not contain a minus sign,
// hence the words; a new value needs its own case, or it would share the name IntMax.
INSTANTIATE_TEST_SUITE_P(Handles, HandleOfNoRegistration,
                         ::testing::Values(-1, INT_MIN, 1, 2, INT_MAX),
                         [](const ::testing::TestParamInfo<int>& info) {
                             switch (info.param) {
                                 case -1:
                                     return std::string("MinusOne");
                                 case INT_MIN:
                                     return std::string("IntMin");
                                 case 1:
                                     return std::string("OneBeyondTheLast");
                                 case 2:
                                     return std::string("TwoBeyondTheLast");
                                 default:
                                     return std::string("IntMax");
                             }
                         });

// Slot 0 is emptied and then unregistered again while a nameless record lives in slot 1. The
// second call still stops the listener, although a registration remains.
TEST_F(Registry, RemovingAnEmptySlotStillRunsTheStopStep) {
    int fan = mRegistrations.add("fan", recordingCallback(0));
    mRegistrations.remove(fan);
    // A nameless record alone starts a listener too, but does not keep it.
    ASSERT_EQ(mRegistrations.add(nullptr, recordingCallback(1)), 1);
    ASSERT_TRUE(waitUntil([] { return kivtest::countNamed("KIVClientThread") == 1; }));

    kivtest::LogCapture log;
    thermal_client_unregister_callback(fan);
    EXPECT_EQ(log.count("KIV.API", "Stopping thread..."), 1u);
    EXPECT_TRUE(waitUntil([] { return kivtest::countNamed("KIVClientThread") == 0; }));
    // An empty slot is no bad handle: nothing is reported as an error.
    for (const kivtest::LogLine& line : log.tagged("KIV.API")) {
        EXPECT_NE(line.priority, ANDROID_LOG_ERROR) << line.message;
    }
}

// The first three records are near misses: "fan" given only as the third argument, and "fanspeed",
// which merely begins with "fan" and "fans". A null name must not find the nameless record either.
TEST_F(Registry, FindWantsAWholeNonNullName) {
    mRegistrations.add(nullptr, recordingCallback(0), "fan");
    mRegistrations.add("fanspeed", recordingCallback(1));
    mRegistrations.add("cpu", recordingCallback(2), "fan");
    EXPECT_EQ(thermal_client_find(nullptr), nullptr);
    EXPECT_EQ(thermal_client_find("fan"), nullptr);
    EXPECT_EQ(thermal_client_find("fans"), nullptr);

    mRegistrations.add("fan", recordingCallback(3));
    mRegistrations.add("fan", recordingCallback(4));
    thermal_cb_params* fan = thermal_client_find("fan");
    ASSERT_NE(fan, nullptr);
    EXPECT_STREQ(fan->name, "fan");
    EXPECT_EQ(fan->callback, recordingCallback(3));  // the first of the two
    EXPECT_EQ(thermal_client_find(nullptr), nullptr);
}

// A null callback still claims its line: neither the second "fan" nor the empty name, which begins
// every line, is called for it.
TEST_F(Registry, NullCallbackTakesItsLinesWithoutACall) {
    ASSERT_EQ(mRegistrations.add("fan", nullptr), 0);
    ASSERT_EQ(mRegistrations.add("fan", recordingCallback(1)), 1);
    ASSERT_EQ(mRegistrations.add("", recordingCallback(2)), 2);
    thermal_cb_params* silent = thermal_client_find("fan");
    ASSERT_EQ(silent->callback, nullptr);

    char line[] = "fan=17\n";
    thermal_client_invoke(line);
    EXPECT_TRUE(Recorder::instance().calls().empty());
    // "fan=" is four characters, so last_value points at the "1" inside the caller's own buffer.
    EXPECT_EQ(silent->last_value, line + 4);
    EXPECT_EQ(thermal_client_get_int(silent), 17);
    EXPECT_DOUBLE_EQ(thermal_client_get_float(silent), 17.0);
    // Lines it does not take still reach the others.
    EXPECT_EQ(dispatch("cpu=1"), std::vector<int>{2});
}

TEST_F(Registry, FreshRecordGivesMinusOneAndNaN) {
    mRegistrations.add("fan", recordingCallback(0));
    thermal_cb_params* fan = thermal_client_find("fan");
    ASSERT_NE(fan, nullptr);
    EXPECT_EQ(fan->last_value, nullptr);
    EXPECT_EQ(thermal_client_get_int(fan), -1);
    EXPECT_TRUE(std::isnan(thermal_client_get_float(fan)));
    // A null record reads like one that has had no line yet.
    EXPECT_EQ(thermal_client_get_int(nullptr), -1);
    EXPECT_TRUE(std::isnan(thermal_client_get_float(nullptr)));
}

TEST_F(Registry, ValuesReadBackOutliveTheLine) {
    mRegistrations.add("fan", recordingCallback(0));
    thermal_cb_params* fan = thermal_client_find("fan");

    char line[] = "fan=42\n";
    thermal_client_invoke(line);
    // The line's owner reuses its buffer, as the listener does for its next line.
    memcpy(line, "999999", 7);
    // The buffer now has "99" where last_value points, so a getter that followed the pointer would
    // give 99 instead of 42.
    EXPECT_EQ(thermal_client_get_int(fan), 42);
    EXPECT_DOUBLE_EQ(thermal_client_get_float(fan), 42.0);

    char next[] = "fan=-2.5";
    thermal_client_invoke(next);
    // The integer reading drops the fraction towards zero, giving -2 and not -3. This line has no
    // newline, so the number may also end at the terminator.
    EXPECT_EQ(thermal_client_get_int(fan), -2);
    EXPECT_DOUBLE_EQ(thermal_client_get_float(fan), -2.5);
}

}  // namespace
