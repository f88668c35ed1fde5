// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A process's start time read from its stat line, whatever it named itself.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>

#include "ProcessStart.h"
#include "Sys.h"

namespace hbtest {
namespace {

using android::hostbinder::startTimeFromStat;

// The fields from the state (3) to the start time (22).
std::string statLine(const std::string& name, const std::string& startTime) {
    // The state S is field 3 and the 0 before startTime is field 21, so startTime is field 22 only
    // while the literal keeps those nineteen values.
    return "4242 (" + name + ") S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " +
           startTime + " 1000 200 18446744073709551615 1 1 0 0 0 0 0 0 0 17 3 0 0\n";
}

TEST(ProcessStart, IsFieldTwentyTwoCountedAfterTheName) {
    struct Case {
        const char* label;
        std::string line;
        uint64_t startTime;
    };
    // In the forging name, a parser that stopped at the first closing parenthesis would take S as
    // field 3 and 99 as field 22, and return 99 instead of 5. The cut line keeps 40 characters,
    // which end after field 10, so it holds no start time and must give 0.
    const Case cases[] = {
        {"Plain", statLine("kiv", "123456"), 123456},
        {"BlanksInTheName", statLine("a b c", "77"), 77},
        {"ParenthesesInTheName", statLine("x) 1 2 (y", "88"), 88},
        {"ANameThatForgesFields",
         statLine(") S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 99", "5"), 5},
        {"EmptyName", statLine("", "9"), 9},
        {"Largest", statLine("n", "18446744073709551615"), UINT64_MAX},
        {"Cut", statLine("n", "123").substr(0, 40), 0},
        {"NoName", "4242 S 1 2", 0},
        {"NotANumber", statLine("n", "12x"), 0},
        {"Empty", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(startTimeFromStat(c.line), c.startTime);
    }
}

TEST(ProcessStart, OfThisProcessWhateverItIsNamed) {
    const uint64_t before = android::hostbinder::sys::processStartTime(getpid());
    ASSERT_GT(before, 0u);
    // The kernel limits a thread name to 16 bytes with its terminator, so this buffer holds any
    // name to put back.
    char saved[16] = {};
    prctl(PR_GET_NAME, saved);
    prctl(PR_SET_NAME, "odd) 1 2 3 (x");
    EXPECT_EQ(android::hostbinder::sys::processStartTime(getpid()), before);
    prctl(PR_SET_NAME, saved);
    EXPECT_EQ(android::hostbinder::sys::processStartTime(-1), 0u);
}

}  // namespace
}  // namespace hbtest
