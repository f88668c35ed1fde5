// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// thermal_client_get_int / _get_float by the record they are given: they read
// nothing but its four fields. Inside a callback the record being dispatched
// is read from its value text, which the callback may have rewritten; outside,
// one of the library's records gives the numbers taken at dispatch while its
// last_value is the pointer dispatch stored, and its text once the caller
// pointed it elsewhere; any other record is read from its text.
#include <gtest/gtest.h>
#include <kivc/kivc.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "EventProbe.h"
#include "Support.h"

namespace {

using evtest::Registrations;

struct Read {
    int number;
    double real;  // NaN: NaN
};

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// What the callback of the "fan" registration does, and what it reads back.
struct InCallback {
    const char* rewrite = nullptr;  // copied over the value text first
    Read seen{0, 0.0};
};
InCallback inCallback;

thermal_cb_params* fanRecord = nullptr;

int readingCallback(int, char* text, char*) {
    if (inCallback.rewrite != nullptr) strcpy(text, inCallback.rewrite);
    inCallback.seen = {thermal_client_get_int(fanRecord), thermal_client_get_float(fanRecord)};
    return 0;
}

enum class Record {
    kCallerBuilt,       // a thermal_cb_params of the caller's own, exactly its size
    kCallerBuiltNull,   // the same with a null last_value
    kLibrary,           // the registration's record after dispatching `line`
    kLibraryRepointed,  // that record, with last_value pointed at the caller's text
};

struct ReadCase {
    const char* label;
    Record record;
    const char* text;     // kCallerBuilt / kLibraryRepointed: last_value's text
    const char* line;     // kLibrary*: the line dispatched first
    const char* rewrite;  // kLibrary*: what the callback writes over the value
    Read inside;          // what the callback reads (kLibrary* only)
    Read outside;         // what any thread reads after the dispatch
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// clang-format off
const ReadCase kCases[] = {
    {"CallerBuiltRecordReadsItsText", Record::kCallerBuilt, "42.5", nullptr, nullptr,
     {0, 0.0}, {42, 42.5}},
    {"CallerBuiltRecordWithNoText", Record::kCallerBuiltNull, nullptr, nullptr, nullptr,
     {0, 0.0}, {-1, kNaN}},
    {"LibraryRecordGivesTheNumbersOfTheDispatch", Record::kLibrary, nullptr, "fan=42\n", nullptr,
     {42, 42.0}, {42, 42.0}},
    {"TextRewrittenInsideTheCallbackIsSeenThere", Record::kLibrary, nullptr, "fan=42\n", "77",
     {77, 77.0}, {42, 42.0}},
    {"RepointedLastValueIsReadFromItsText", Record::kLibraryRepointed, "-3.25", "fan=42\n",
     nullptr, {42, 42.0}, {-3, -3.25}},
};
// clang-format on

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.label; }

class ValueRead : public testing::TestWithParam<ReadCase> {
protected:
    void TearDown() override { inCallback = {}; }
    Registrations mRegistrations;
};

TEST_P(ValueRead, ReadsOnlyTheRecordItIsGiven) {
    const ReadCase& c = GetParam();
    thermal_cb_params* record = nullptr;
    // Exactly the public struct's size, so that a read behind it is caught.
    std::unique_ptr<thermal_cb_params> own;
    std::string text = c.text != nullptr ? c.text : "";

    switch (c.record) {
        case Record::kCallerBuilt:
        case Record::kCallerBuiltNull:
            own.reset(new thermal_cb_params{"fan", readingCallback, nullptr,
                                            c.text != nullptr ? text.data() : nullptr});
            record = own.get();
            break;
        case Record::kLibrary:
        case Record::kLibraryRepointed: {
            mRegistrations.add("fan", readingCallback);
            record = fanRecord = thermal_client_find("fan");
            ASSERT_NE(record, nullptr);
            inCallback.rewrite = c.rewrite;
            std::string line = c.line;
            thermal_client_invoke(line.data());
            EXPECT_EQ(inCallback.seen.number, c.inside.number);
            EXPECT_TRUE(same(inCallback.seen.real, c.inside.real)) << inCallback.seen.real;
            if (c.record == Record::kLibraryRepointed) record->last_value = text.data();
            // The line's owner reuses its buffer, as the listener does.
            line.assign(line.size(), '9');
            break;
        }
    }

    EXPECT_EQ(thermal_client_get_int(record), c.outside.number);
    EXPECT_TRUE(same(thermal_client_get_float(record), c.outside.real))
        << thermal_client_get_float(record);
}

INSTANTIATE_TEST_SUITE_P(Cases, ValueRead, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
