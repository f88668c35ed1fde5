// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The absolute deadline of a timed call, from a clock reading and a timeout.
#include <gtest/gtest.h>
#include <stdint.h>

#include "kivInternal.h"

namespace {

constexpr int64_t kMs = 1000000;
// 64-bit, because the products below outgrow 32 bits: 3 * kSec is already past INT32_MAX.
constexpr int64_t kSec = 1000000000;
// The largest timeout kiv_exec accepts, in nanoseconds.
constexpr int64_t kLargestTimeout = int64_t{INT32_MAX} * kMs;

struct DeadlineCase {
    const char* label;
    int32_t nowSec;
    int32_t nowNsec;
    int64_t timeoutNs;
    // The expected deadline, nsec being what remains below one second after the carry into sec.
    int64_t sec;
    int64_t nsec;
};

// Seconds stop at INT32_MAX while the nanoseconds keep the carried sum: INT32_MAX - 1 s plus 5 s
// is clamped, yet 400 ms + 300 ms still gives 700000000.
const DeadlineCase kCases[] = {
    {"HalfAMillisecondBeforeASecondPlusOneCarries", 41, 999500000, 1 * kMs, 42, 500000},
    {"SumOfExactlyOneSecondCarries", 41, 400000000, 600 * kMs, 42, 0},
    {"NoCarryKeepsSumAsNanoseconds", 41, 100, 1500 * kMs, 42, 500000100},
    {"WholeSecondsOnly", 7, 250, 3 * kSec, 10, 250},
    {"ZeroTimeoutIsNow", 7, 999999999, 0, 7, 999999999},
    {"LargestTimeoutWithoutOverflow", 100, 500000000, kLargestTimeout, 100 + 2147483 + 1,
     147000000},
    {"ClampKeepsNanosecondSum", INT32_MAX - 1, 400000000, 5 * kSec + 300 * kMs, INT32_MAX,
     700000000},
    {"ClampAfterCarry", INT32_MAX, 999999999, 1, INT32_MAX, 0},
    {"ClampWithLargestTimeout", INT32_MAX - 10, 600000000, kLargestTimeout, INT32_MAX, 247000000},
    {"JustBelowTheClamp", INT32_MAX - 2, 0, 1 * kSec, INT32_MAX - 1, 0},
};

class DeadlineTest : public testing::TestWithParam<DeadlineCase> {};

TEST_P(DeadlineTest, Computes) {
    const DeadlineCase& c = GetParam();
    timespec deadline = kiv_deadline(c.nowSec, c.nowNsec, c.timeoutNs);
    // Widened to 64 bits so that the comparison does not depend on the width of the timespec
    // fields.
    EXPECT_EQ(int64_t{deadline.tv_sec}, c.sec);
    EXPECT_EQ(int64_t{deadline.tv_nsec}, c.nsec);
}

// Each label becomes part of a test name, so it must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Readings, DeadlineTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
