// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include <gtest/gtest.h>

#include "OneLine.h"

namespace common {
namespace {

using namespace std::string_view_literals;

TEST(OneLine, ControlBytesAndBackslashesAreEscapedTheRestKept) {
    struct Case {
        std::string_view text;
        const char* logged;
    };
    // A backslash is itself doubled, so text holding a backslash and an n logs as two backslashes
    // and an n, and cannot be taken for an escaped newline. The NUL case needs its sv suffix: a
    // view made from a plain pointer ends at "nul".
    const Case cases[] = {
        {"ping", "ping"},
        {"reboot\nkivd: forged line", "reboot\\nkivd: forged line"},
        {"fan.rpm=900\nfan.speed=10", "fan.rpm=900\\nfan.speed=10"},
        {"a\rb\tc", "a\\rb\\tc"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"nul\0byte"sv, "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"back\\n slash", "back\\\\n slash"},
        {"température 日本", "température 日本"},
    };
    for (const Case& c : cases) EXPECT_EQ(oneLine(c.text), c.logged) << c.logged;
}

}  // namespace
}  // namespace common
