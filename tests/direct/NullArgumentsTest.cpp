// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A null pointer argument breaks the interface's limits: the call logs an
// error under "KIV.API" and returns -1, before binding and without touching
// any buffer.
#include <android/log.h>
#include <gtest/gtest.h>
#include <kivc/kivc.h>

#include <string>

#include "KivdFixture.h"
#include "OutputBuffer.h"
#include "Support.h"

namespace kivtest {
namespace {

struct NullCase {
    const char* name;
    const char* function;
    int (*call)(char* buffer);  // `buffer` stands for the call's output buffer
};

const NullCase kNullCases[] = {
    {"AdminCommand", "kiv_admin", [](char* b) { return kiv_admin(nullptr, b); }},
    {"AdminReply", "kiv_admin", [](char*) { return kiv_admin("ping", nullptr); }},
    {"GetName", "kiv_get", [](char* b) { return kiv_get(nullptr, "speed", b); }},
    {"GetProperty", "kiv_get", [](char* b) { return kiv_get("fan", nullptr, b); }},
    {"GetValue", "kiv_get", [](char*) { return kiv_get("fan", "speed", nullptr); }},
    {"SetName", "kiv_set", [](char*) { return kiv_set(nullptr, "speed", "1"); }},
    {"SetProperty", "kiv_set", [](char*) { return kiv_set("fan", nullptr, "1"); }},
    {"SetValue", "kiv_set", [](char*) { return kiv_set("fan", "speed", nullptr); }},
    {"OpenName", "kiv_open", [](char*) { return kiv_open(nullptr, 511); }},
};

class NullArguments : public ::testing::TestWithParam<NullCase> {};

// With no daemon at all a call that bound would answer 11.
TEST_P(NullArguments, MinusOneAndAnErrorBeforeBinding) {
    const NullCase& c = GetParam();
    OutputBuffer buffer;
    LogCapture log;
    EXPECT_EQ(c.call(buffer.data()), -1);
    EXPECT_TRUE(buffer.untouched()) << buffer.text();

    std::vector<LogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, ANDROID_LOG_ERROR);
    EXPECT_EQ(lines[0].tag, "KIV.API");
    EXPECT_NE(lines[0].message.find(c.function), std::string::npos) << lines[0].message;
}

INSTANTIATE_TEST_SUITE_P(Cases, NullArguments, ::testing::ValuesIn(kNullCases),
                         [](const auto& info) { return std::string(info.param.name); });

class NullArgumentsWithKivd : public KivdFixture, public ::testing::WithParamInterface<NullCase> {};

// Had the call bound, kiv_bind would keep the proxy after the daemon is hidden.
TEST_P(NullArgumentsWithKivd, LeaveTheLibraryUnbound) {
    OutputBuffer buffer;
    EXPECT_EQ(GetParam().call(buffer.data()), -1);
    ASSERT_TRUE(hideDaemon());
    EXPECT_EQ(kiv_bind(), -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, NullArgumentsWithKivd, ::testing::ValuesIn(kNullCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivtest
