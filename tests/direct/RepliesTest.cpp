// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// How kiv_admin and kiv_get turn the daemon's reply into the caller's buffer.
#include <binder/Status.h>
#include <gtest/gtest.h>
#include <kivc/kivc.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <optional>
#include <string>

#include "FakeKivd.h"
#include "OutputBuffer.h"

namespace kivtest {
namespace {

using android::binder::Status;

// One scripted answer with the outcome expected of both kiv_admin and kiv_get, so a row added to
// the table checks the two calls at once.
struct ReplyCase {
    const char* name;
    Answer answer;
    int result;
    // An empty string is not the same as none: "" expects the call to write an empty text.
    std::optional<std::string> written;  // none: the buffer stays untouched
};

// With its NUL this takes 5001 bytes, so it must stay below the 8192 the test gives each buffer.
const std::string kLong(5000, 'x');

// What converting with String8 and copying up to the first NUL gives.
std::string throughString8(const std::u16string& text) {
    // The explicit size carries a U+0000 into the String16; the cut comes only when std::string is
    // built from the char pointer.
    return android::String8(android::String16(text.data(), text.size())).string();
}

// Split into three literals because a hex escape takes every hex digit behind it: in one literal,
// \xD800b would be a single escape. The text has a high surrogate before a letter, a low one
// without a high, and a high one at the end.
const std::u16string kLoneSurrogates =
    u"a\xD800"
    u"b\xDC00"
    u"c\xD800";
// The length 4 counts a, the surrogate, U+0000 and b; without it the string would end before the
// U+0000.
const std::u16string kSurrogateBeforeU0000(u"a\xD800\0b", 4);

const ReplyCase kReplyCases[] = {
    {"Plain", Answer::withText(u"pong"), 0, "pong"},
    {"Empty", Answer::withText(u""), 0, ""},
    {"HeaderWithoutText", Answer{}, 0, ""},
    {"NonAsciiAsUtf8", Answer::withText(u"temp\u00e9rature 25 \u00b0C \u2713 \U0001F321"), 0,
     u8"temp\u00e9rature 25 \u00b0C \u2713 \U0001F321"},
    {"CutAtU0000", Answer::withText(std::u16string(u"ab\0cd", 5)), 0, "ab"},
    {"LoneSurrogatesAsString8HasThem", Answer::withText(kLoneSurrogates), 0,
     throughString8(kLoneSurrogates)},
    {"LoneSurrogateCutAtU0000", Answer::withText(kSurrogateBeforeU0000), 0,
     throughString8(kSurrogateBeforeU0000)},
    {"LongerThanAnyLimit", Answer::withText(std::u16string(kLong.begin(), kLong.end())), 0, kLong},
    {"IllegalArgument", Answer::withException(Status::EX_ILLEGAL_ARGUMENT), -1, std::nullopt},
    {"Security", Answer::withException(Status::EX_SECURITY), -1, std::nullopt},
    {"ServiceSpecific", Answer::withException(Status::EX_SERVICE_SPECIFIC), -1, std::nullopt},
    {"PositiveCode", Answer::withException(7), -1, std::nullopt},
    {"TransactionFailedEmptyReply", Answer::failing(android::UNKNOWN_TRANSACTION), -1,
     std::nullopt},
};

// FakeKivdTest is already a gtest fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ProxyReplies : public FakeKivdTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ProxyReplies, AdminAndGetWriteTheReplyText) {
    const ReplyCase& c = GetParam();
    mKivd->answer(kAdmin, c.answer);
    mKivd->answer(kGetProperty, c.answer);

    OutputBuffer reply(8192);
    EXPECT_EQ(kiv_admin("props", reply.data()), c.result);
    OutputBuffer value(8192);
    EXPECT_EQ(kiv_get("fan", "speed", value.data()), c.result);

    for (OutputBuffer* buffer : {&reply, &value}) {
        // Asks whether a text is expected at all, so the rows expecting "" are checked here and
        // not as untouched.
        if (c.written) {
            EXPECT_TRUE(buffer->holdsExactly(*c.written)) << buffer->text();
        } else {
            EXPECT_TRUE(buffer->untouched()) << buffer->text();
        }
    }
}

// The names become parts of test names, so they must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, ProxyReplies, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

using ProxySet = FakeKivdTest;

// kiv_set learns nothing of the outcome: it is one-way.
TEST_F(ProxySet, ReturnsZeroWhateverTheDaemonAnswers) {
    for (const Answer& answer : {Answer{}, Answer::withException(Status::EX_ILLEGAL_ARGUMENT),
                                 Answer::failing(android::UNKNOWN_TRANSACTION)}) {
        mKivd->answer(kSetProperty, answer);
        EXPECT_EQ(kiv_set("fan", "speed", "bad value"), 0);
    }
    // Nothing resets the daemon inside the loop, so the three calls add up.
    EXPECT_EQ(mKivd->requests().size(), 3u);
}

}  // namespace
}  // namespace kivtest
