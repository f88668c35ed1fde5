// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// thermal_client_invoke as one table: the registrations made, the line
// dispatched, and which slot receives what. No daemon: the listener that the
// first registration starts only retries in the background.
#include <android/log.h>
#include <gtest/gtest.h>
#include <kivc/kivc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "EventProbe.h"
#include "Support.h"

namespace {

using evtest::Recorder;
using evtest::recordingCallback;
using evtest::Registrations;

// A registration to make before the dispatch. Its index in the case's list is also the handle it
// must get and the number its callback records under.
struct Slot {
    // Compared with the key over its own length: "fan" takes "fan0" and "fanspeed" but not "fa".
    // The empty name has length 0 and so takes a key such as "cpu" that the slots before it left.
    // A slot with a null name gets nothing.
    const char* name;
    // Compared over the length of name, not its own. Beside "gpu", three characters of
    // "temperature" decide, so "tem5" fits and "te" does not. Beside "battery", seven characters
    // reach past the end of "bat", so "bat" fits and "bat0" does not.
    const char* altName;
};

// The receiver decides how the rest is read: key, text, value and number are looked at only when
// it is not -1, which is why the other rows can leave null and 0 there.
struct DispatchCase {
    const char* label;
    std::vector<Slot> slots;
    const char* line;  // null: a null line pointer
    int receiver;      // slot that receives the line; -1: none
    const char* key;
    const char* text;
    // The text as atoi reads it, which stops at the first character that fits no integer: " 3.5e1"
    // gives 3, "0x1A" gives 0 and "b=c" gives 0.
    int value;
    // Differs from value where atof reads further: " 3.5e1" gives 35 and "0x1A" gives 26.
    double number;       // what get_float gives for the receiver
    const char* logged;  // the one error under "KIV.API", or null
};

// When adding a row, keep the slots in registration order, since the walk stops at the first one
// that fits: "fanspeed=3" goes to "fan" in slot 0 although slot 1 has the exact name.
const DispatchCase kCases[] = {
    {"NameTakesItsOwnKey", {{"fan", nullptr}}, "fan=1", 0, "fan", "1", 1, 1.0, nullptr},
    {"NameTakesKeyWithDigitSuffix", {{"fan", nullptr}}, "fan0=1", 0, "fan0", "1", 1, 1.0, nullptr},
    {"NameTakesLongerKey", {{"fan", nullptr}}, "fanspeed=1", 0, "fanspeed", "1", 1, 1.0, nullptr},
    {"NameLongerThanKeyTakesNothing",
     {{"fan", nullptr}},
     "fa=1",
     -1,
     nullptr,
     nullptr,
     0,
     0.0,
     nullptr},
    {"FirstMatchWins",
     {{"fan", nullptr}, {"fanspeed", nullptr}},
     "fanspeed=3",
     0,
     "fanspeed",
     "3",
     3,
     3.0,
     nullptr},
    {"WalkPassesSlotsThatDoNotFit",
     {{"fanspeed", nullptr}, {"fan", nullptr}},
     "fan=2",
     1,
     "fan",
     "2",
     2,
     2.0,
     nullptr},
    {"EmptyNameTakesWhatEarlierSlotsLeave",
     {{"fan", nullptr}, {"", nullptr}},
     "cpu=2",
     1,
     "cpu",
     "2",
     2,
     2.0,
     nullptr},
    {"EmptyNameAfterAMatchGetsNothing",
     {{"fan", nullptr}, {"", nullptr}},
     "fan=2",
     0,
     "fan",
     "2",
     2,
     2.0,
     nullptr},
    {"AltNameComparedOverLengthOfName",
     {{"gpu", "temperature"}},
     "tem5=1",
     0,
     "tem5",
     "1",
     1,
     1.0,
     nullptr},
    {"AltNameKeyShorterThanNameTakesNothing",
     {{"gpu", "temperature"}},
     "te=1",
     -1,
     nullptr,
     nullptr,
     0,
     0.0,
     nullptr},
    {"ShortAltNameTakesItsWholeText",
     {{"battery", "bat"}},
     "bat=1",
     0,
     "bat",
     "1",
     1,
     1.0,
     nullptr},
    {"ShortAltNameIsNoPrefix",
     {{"battery", "bat"}},
     "bat0=1",
     -1,
     nullptr,
     nullptr,
     0,
     0.0,
     nullptr},
    {"NullNameGetsNothingEvenWhenAltNameFits",
     {{nullptr, "fan"}},
     "fan=1",
     -1,
     nullptr,
     nullptr,
     0,
     0.0,
     nullptr},
    {"NullNameIsPassedOver",
     {{nullptr, "fan"}, {"", nullptr}},
     "fan=1",
     1,
     "fan",
     "1",
     1,
     1.0,
     nullptr},
    {"ValueKeepsLaterEqualsSigns", {{"a", nullptr}}, "a=b=c", 0, "a", "b=c", 0, 0.0, nullptr},
    {"EmptyKeyReachesEmptyName",
     {{"fan", nullptr}, {"", nullptr}},
     "=5",
     1,
     "",
     "5",
     5,
     5.0,
     nullptr},
    {"EmptyKeyReachesEmptyAltName", {{"x", ""}}, "=5", 0, "", "5", 5, 5.0, nullptr},
    {"EmptyKeyMissesNamedSlot", {{"fan", nullptr}}, "=5", -1, nullptr, nullptr, 0, 0.0, nullptr},
    {"LineWithoutEqualsIsNoEvent",
     {{"fan", nullptr}},
     "fan1",
     -1,
     nullptr,
     nullptr,
     0,
     0.0,
     "value is null!"},
    {"NullLineIsReported",
     {{"fan", nullptr}},
     nullptr,
     -1,
     nullptr,
     nullptr,
     0,
     0.0,
     "key_value is null!"},
    {"NewlineStaysInTheValue", {{"fan", nullptr}}, "fan=42\n", 0, "fan", "42\n", 42, 42.0, nullptr},
    {"NumbersAreAtoiAndAtofOfTheText",
     {{"fan", nullptr}},
     "fan= 3.5e1\r\n",
     0,
     "fan",
     " 3.5e1\r\n",
     3,
     35.0,
     nullptr},
    {"HexValueIsZeroButNotAsFloat",
     {{"fan", nullptr}},
     "fan=0x1A\n",
     0,
     "fan",
     "0x1A\n",
     0,
     26.0,
     nullptr},
    {"SignedValue", {{"fan", nullptr}}, "fan=+5\n", 0, "fan", "+5\n", 5, 5.0, nullptr},
    {"TenDigitValue",
     {{"fan", nullptr}},
     "fan=-1234567890\n",
     0,
     "fan",
     "-1234567890\n",
     -1234567890,
     -1234567890.0,
     nullptr},
    {"EmptyValueIsZero", {{"fan", nullptr}}, "fan=", 0, "fan", "", 0, 0.0, nullptr},
    {"UnmatchedLineIsStillCut",
     {{"fan", nullptr}},
     "cpu=1=2",
     -1,
     nullptr,
     nullptr,
     0,
     0.0,
     nullptr},
};

// gtest finds this by argument-dependent lookup and prints the label for a parameter instead of
// its raw bytes.
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.label; }

class Dispatch : public ::testing::TestWithParam<DispatchCase> {
protected:
    // The recorder is one instance shared by the tests, so calls left from an earlier one would be
    // counted here.
    void SetUp() override { Recorder::instance().clear(); }
    // Each case expects its handles to start at 0, so the registrations of one must be gone before
    // the next begins.
    Registrations mRegistrations;
};

TEST_P(Dispatch, ReachesTheFirstSlotThatTakesTheKey) {
    const DispatchCase& c = GetParam();
    std::vector<thermal_cb_params*> records;
    for (size_t i = 0; i < c.slots.size(); ++i) {
        int handle = mRegistrations.add(c.slots[i].name, recordingCallback(static_cast<int>(i)),
                                        c.slots[i].altName);
        // The receiver is given as an index into slots, so the checks below mean nothing unless
        // handle and index agree.
        ASSERT_EQ(handle, static_cast<int>(i));
        // A null name cannot be looked up. Its null record is still pushed, so that records and
        // slots keep the same indices.
        thermal_cb_params* record =
            c.slots[i].name != nullptr ? thermal_client_find(c.slots[i].name) : nullptr;
        records.push_back(record);
        // Must come before the dispatch, because the getters are also tried on the record while
        // the callback runs.
        Recorder::instance().setRecord(static_cast<int>(i), record);
    }

    std::vector<char> buffer;
    // The dispatch writes into the line, so it needs a writable copy of the literal. The + 1 takes
    // the terminating NUL along: "fan=1" fills 6 bytes.
    if (c.line != nullptr) buffer.assign(c.line, c.line + strlen(c.line) + 1);
    std::vector<char> expected = buffer;
    if (c.line != nullptr && strchr(c.line, '=') != nullptr) {
        // Only the first '=' is replaced: "a=b=c" becomes "a", a NUL and "b=c".
        expected[strchr(c.line, '=') - c.line] = '\0';
    }

    // Started after the registrations, so that what they log does not count.
    kivtest::LogCapture log;
    thermal_client_invoke(c.line != nullptr ? buffer.data() : nullptr);

    std::vector<evtest::Call> calls = Recorder::instance().calls();
    if (c.receiver < 0) {
        // The streamed message is evaluated only on failure, when calls has a first element to
        // read.
        EXPECT_TRUE(calls.empty()) << "slot " << calls[0].slot << " got " << calls[0].key;
    } else {
        // Stops the test here unless there is exactly one call, both because calls[0] is read next
        // and because a second fitting slot must not be called as well.
        ASSERT_EQ(calls.size(), 1u);
        const evtest::Call& call = calls[0];
        EXPECT_EQ(call.slot, c.receiver);
        EXPECT_EQ(call.key, c.key);
        EXPECT_EQ(call.text, c.text);
        EXPECT_EQ(call.value, c.value);
        // The callback runs on the thread that called thermal_client_invoke, not on the listener.
        EXPECT_EQ(call.tid, static_cast<pid_t>(syscall(SYS_gettid)));
        // Read back inside the callback.
        EXPECT_EQ(call.getInt, c.value);
        EXPECT_DOUBLE_EQ(call.getFloat, c.number);
    }

    std::vector<kivtest::LogLine> errors = log.tagged("KIV.API");
    // A key that no slot takes is no error: "cpu=1=2" logs nothing, while a line without '=' logs
    // one.
    if (c.logged != nullptr) {
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].message, c.logged);
        EXPECT_EQ(errors[0].priority, ANDROID_LOG_ERROR);
    } else {
        EXPECT_TRUE(errors.empty()) << errors[0].message;
    }

    // Cut in place at the first '=' whether or not a slot took it; untouched
    // when there is none.
    EXPECT_EQ(buffer, expected);

    for (size_t i = 0; i < records.size(); ++i) {
        thermal_cb_params* record = records[i];
        if (record == nullptr) continue;
        SCOPED_TRACE("slot " + std::to_string(i));
        if (static_cast<int>(i) == c.receiver) {
            // The record points into the caller's buffer, just behind the cut: for "fanspeed=3" at
            // offset 8 + 1. It can therefore be read only as long as that buffer lives.
            EXPECT_EQ(record->last_value, buffer.data() + strlen(c.key) + 1);
            EXPECT_EQ(thermal_client_get_int(record), c.value);
            EXPECT_DOUBLE_EQ(thermal_client_get_float(record), c.number);
        } else {
            EXPECT_EQ(record->last_value, nullptr);
            // An event with the text "-1" gives the same integer, so only last_value or the NaN
            // below tells that nothing has arrived.
            EXPECT_EQ(thermal_client_get_int(record), -1);
            EXPECT_TRUE(std::isnan(thermal_client_get_float(record)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, Dispatch, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DispatchCase>& info) {
                             // Labels must be unique and hold only letters and digits to serve in
                             // test names.
                             return std::string(info.param.label);
                         });

}  // namespace
