// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A daemon on the host layer's own server answers every transaction with one
// kind of bad reply: malformed, truncated, oversized or wrongly typed
// values, extra descriptors, an error status, or an exit inside the call.
// Each call meets a freshly started daemon, so that one that exits cannot
// hide what the next call would do.
#include <gtest/gtest.h>

#include <string>

#include "HostileScripts.h"
#include "HostileTest.h"

namespace kivtest {
namespace {

using namespace hostile;

struct ParcelCase {
    const char* name;    // the test's name
    const char* script;  // what the daemon answers
    Expected expected;
};

void PrintTo(const ParcelCase& c, std::ostream* os) { *os << c.name; }

const std::string kSeven = kShortText;
const std::string kLongText(kOneMiBTextUnits, static_cast<char>(kFillUnit));

// Behind a no-exception header every read that fails yields an empty text,
// so a broken string still gives 0 and ""; any exception code gives -1.
const ParcelCase kParcelCases[] = {
    {"ExceptionThenGarbage", kExceptionThenGarbage, {-1, "", false}},
    {"ExceptionCutShort", kExceptionCutShort, {-1, "", false}},
    {"ReplyHeaderMarkerAsCode", kReplyHeaderCode, {-1, "", false}},
    {"DescriptorBehindAnException", kDescriptorBehindException, {-1, "", true}},
    {"NoHeaderAtAll", kNoHeaderAtAll, {-1, "", false}},
    {"StringLengthHuge", kStringLengthHuge, {0, "", false}},
    {"StringLengthNegative", kStringLengthNegative, {0, "", false}},
    {"NullString", kNullString, {0, "", false}},
    {"StringWithoutTerminator", kStringWithoutTerminator, {0, "", false}},
    {"IntegerWhereAStringBelongs", kIntegerForString, {0, "", false}},
    {"DescriptorWhereAStringBelongs", kDescriptorForString, {0, "", true}},
    {"StringWhereADescriptorBelongs", kStringForDescriptor, {0, kSeven, false}},
    {"ExtraDescriptors", kExtraDescriptors, {0, kSeven, true}},
    {"MostDescriptorsAFrameCarries", kMostDescriptorsAFrameCarries, {0, kSeven, true}},
    {"MoreDescriptorsThanAFrameCarries", kTooManyDescriptors, {-1, "", false}},
    {"ReplyOfExactlyOneMiB", kExactlyOneMiB, {0, kLongText, true}},
    {"ReplyOverOneMiB", kOverOneMiB, {-1, "", false}},
    {"ErrorStatus", kErrorStatus, {-1, "", false}},
    {"ErrorStatusAfterGarbage", kErrorStatusAfterGarbage, {-1, "", false}},
    {"HangUpInsideTheCall", kHangUpInsideTheCall, {-1, "", false}},
};

class ParcelReplies : public HostileTest, public ::testing::WithParamInterface<ParcelCase> {};

TEST_P(ParcelReplies, EveryCallGivesAnInterfaceResultAndASoundDaemonIsServedAfter) {
    const ParcelCase& c = GetParam();
    for (CallKind kind : kEveryCall) {
        Kivd hostile({c.script}, KIVC_HOSTILE_KIVD);
        ASSERT_TRUE(hostile.start()) << "the hostile daemon did not start";
        expectCall(kind, c.expected);
    }
    expectRecovered();
}

INSTANTIATE_TEST_SUITE_P(Scripts, ParcelReplies, ::testing::ValuesIn(kParcelCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivtest
