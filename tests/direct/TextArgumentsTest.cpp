// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Text arguments must be UTF-8 as RFC 3629 has it. A call given anything else
// logs one error under "KIV.API" and returns -1 before anything is sent, so
// that nothing the daemon stores changes; valid text, up to the last code
// point, reaches the daemon as the same characters.
#include <android/log.h>
#include <gtest/gtest.h>
#include <kivc/kivc.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "FakeKivd.h"
#include "OutputBuffer.h"
#include "Support.h"

namespace kivtest {
namespace {

const char* const kInvalid[] = {
    "caf\xe9",           // a lead byte without its continuation
    "\x80",              // a continuation without a lead
    "\xc0\xaf",          // overlong '/' in two bytes
    "\xc1\xbf",          // overlong in two bytes, the highest
    "\xe0\x80\xaf",      // overlong in three
    "\xf0\x80\x80\xaf",  // overlong in four
    "\xed\xa0\x80",      // high surrogate U+D800
    "\xed\xbf\xbf",      // low surrogate U+DFFF
    "\xf4\x90\x80\x80",  // U+110000
    "\xf5\x80\x80\x80",  // no such lead byte
    "\xff",              // nor this
    "ok\xe2\x82",        // cut short by the end of the text
    "\xe2\x82!",         // cut short by another character
};

// One text argument of one call; `text` goes in that argument, valid text in
// the others.
struct Slot {
    const char* name;
    const char* function;
    std::function<int(const char* text, char* out)> call;
};

constexpr const char* kOk = "fan";

const Slot kSlots[] = {
    {"AdminCommand", "kiv_admin", [](const char* t, char* out) { return kiv_admin(t, out); }},
    {"GetName", "kiv_get", [](const char* t, char* out) { return kiv_get(t, kOk, out); }},
    {"GetProperty", "kiv_get", [](const char* t, char* out) { return kiv_get(kOk, t, out); }},
    {"SetName", "kiv_set", [](const char* t, char*) { return kiv_set(t, kOk, "1"); }},
    {"SetProperty", "kiv_set", [](const char* t, char*) { return kiv_set(kOk, t, "1"); }},
    {"SetValue", "kiv_set", [](const char* t, char*) { return kiv_set(kOk, kOk, t); }},
    {"OpenName", "kiv_open", [](const char* t, char*) { return kiv_open(t, 511); }},
    {"ExecAdminCommand", "kiv_exec",
     [](const char* t, char* out) { return kiv_exec(KIV_OP_ADMIN, t, "", out, 30000); }},
    {"ExecGetName", "kiv_exec",
     [](const char* t, char* out) { return kiv_exec(KIV_OP_GET, t, kOk, out, 30000); }},
    {"ExecGetProperty", "kiv_exec",
     [](const char* t, char* out) { return kiv_exec(KIV_OP_GET, kOk, t, out, 30000); }},
    {"ExecSetName", "kiv_exec",
     [](const char* t, char*) {
         std::string value = "1";
         return kiv_exec(KIV_OP_SET, t, kOk, value.data(), 30000);
     }},
    {"ExecSetValue", "kiv_exec",
     [](const char* t, char*) {
         std::string value = t;
         return kiv_exec(KIV_OP_SET, kOk, kOk, value.data(), 30000);
     }},
};

class TextArguments : public FakeKivdTest, public ::testing::WithParamInterface<Slot> {};

TEST_P(TextArguments, InvalidUtf8IsRefusedBeforeAnythingIsSent) {
    const Slot& slot = GetParam();
    for (const char* text : kInvalid) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        OutputBuffer out;
        LogCapture log;
        EXPECT_EQ(slot.call(text, out.data()), -1);
        EXPECT_TRUE(out.untouched()) << out.text();
        EXPECT_TRUE(mKivd->requests().empty());
        std::vector<LogLine> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].priority, ANDROID_LOG_ERROR);
        EXPECT_EQ(lines[0].tag, "KIV.API");
        EXPECT_NE(lines[0].message.find(slot.function), std::string::npos) << lines[0].message;
        EXPECT_NE(lines[0].message.find("UTF-8"), std::string::npos) << lines[0].message;
    }
}

// The edges of what is valid pass: the smallest two-byte form, the last code
// point before the surrogates and the first after, the first four-byte form
// and the last code point.
TEST_P(TextArguments, ValidEdgesReachTheDaemonUnchanged) {
    const Slot& slot = GetParam();
    const std::vector<std::pair<const char*, std::u16string>> valid = {
        {"\xc2\x80", u"\u0080"},
        {"\xed\x9f\xbf", u"\ud7ff"},
        {"\xee\x80\x80", u"\ue000"},
        {"\xf0\x90\x80\x80", u"\U00010000"},
        {"\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
    };
    for (const auto& [text, utf16] : valid) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        mKivd->reset();
        OutputBuffer out;
        slot.call(text, out.data());
        // A set reaches the daemon after the call returns, and an exec's
        // worker on its own thread: either way, before long.
        ASSERT_TRUE(waitUntil([&] { return mKivd->requests().size() == 1; }));
        const std::vector<std::u16string> strings = mKivd->requests()[0].strings;
        EXPECT_NE(std::find(strings.begin(), strings.end(), utf16), strings.end());
    }
}

INSTANTIATE_TEST_SUITE_P(Slots, TextArguments, ::testing::ValuesIn(kSlots),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivtest
