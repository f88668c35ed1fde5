// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The one reading of numbers that people type, for every kind of number.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "BoundedNumber.h"

namespace {

using namespace std::string_view_literals;

// Checks common::parseBounded through tables of rows, each holding a text, an inclusive range and
// the result wanted, with nullopt for a refusal. Each test fills an array for one number type and
// hands it to expectParsed, which calls the parser once per row and compares. The rows share no
// state, so their order is free.
template <typename Number>
struct Case {
    // A view keeps its length, so the "1\0"sv row carries two bytes; without the suffix the text
    // would end at the NUL and read as a plain 1.
    std::string_view text;
    Number min, max;
    // Being optional keeps a parsed zero apart from a refusal: "-0" gives 0 from -5 to 5, but
    // nullopt from 0 to 100.
    std::optional<Number> expected;
};

template <typename Number, size_t N>
void expectParsed(const Case<Number> (&cases)[N]) {
    for (const Case<Number>& c : cases) {
        // A failed EXPECT_EQ does not end the loop and reports the same line for every row, so the
        // trace has to name the row.
        SCOPED_TRACE("'" + std::string(c.text) + "' from " + testing::PrintToString(c.min) +
                     " to " + testing::PrintToString(c.max));
        EXPECT_EQ(common::parseBounded(c.text, c.min, c.max), c.expected);
    }
}

constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();

TEST(BoundedNumberTest, WholeNumbersAreDigitsWithNothingAround) {
    const Case<int64_t> cases[] = {
        {"42", 0, 100, 42},
        {"0", 0, 100, 0},
        {"100", 0, 100, 100},
        {"007", 0, 100, 7},
        {"000000000000000000000015", 0, 100, 15},
        {"101", 0, 100, std::nullopt},
        {"-5", -5, 5, -5},
        {"-0", -5, 5, 0},
        {"-6", -5, 5, std::nullopt},
        {"-9223372036854775808", kLowest, kHighest, kLowest},
        {"9223372036854775807", kLowest, kHighest, kHighest},
        {"9223372036854775808", kLowest, kHighest, std::nullopt},
        {"-9223372036854775809", kLowest, kHighest, std::nullopt},
        {"99999999999999999999", 0, kHighest, std::nullopt},
        // A sign where only numbers from 0 up are asked for, even for zero.
        {"-1", 0, 100, std::nullopt},
        {"-0", 0, 100, std::nullopt},
        {"+1", 0, 100, std::nullopt},
        {"", 0, 100, std::nullopt},
        {"-", -5, 5, std::nullopt},
        {" 1", 0, 100, std::nullopt},
        {"1 ", 0, 100, std::nullopt},
        {"\t1", 0, 100, std::nullopt},
        {"1\n", 0, 100, std::nullopt},
        {"1\0"sv, 0, 100, std::nullopt},
        {"1.0", 0, 100, std::nullopt},
        {"1e2", 0, 1000, std::nullopt},
        {"0x10", 0, 100, std::nullopt},
    };
    expectParsed(cases);
}

TEST(BoundedNumberTest, UnsignedNumbersTakeTheirWholeRangeAndNoSign) {
    // 4294967296 would wrap to 0 in 32 bits and "-1" to kMax, both inside the range, so these rows
    // catch a conversion that narrows before it checks.
    constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
    const Case<uint32_t> cases[] = {
        {"4294967295", 0, kMax, kMax}, {"4294967296", 0, kMax, std::nullopt},
        {"-0", 0, kMax, std::nullopt}, {"-1", 0, kMax, std::nullopt},
        {"600000", 0, 600000, 600000}, {"600001", 0, 600000, std::nullopt},
    };
    expectParsed(cases);
}

TEST(BoundedNumberTest, DecimalsTakeAFractionAndAnExponentButNothingElse) {
    // lowest() is the most negative double; min() would be the smallest positive normal one. With
    // the whole finite range allowed, "1e400" has to be refused for overflow.
    constexpr double kLow = std::numeric_limits<double>::lowest();
    constexpr double kHigh = std::numeric_limits<double>::max();
    const Case<double> cases[] = {
        {"0.5", 0, 10, 0.5},
        {".5", 0, 10, 0.5},
        {"2.", 0, 10, 2},
        {"1e3", 0, 1e6, 1000},
        {"1E3", 0, 1e6, 1000},
        {"1e6", 0, 1e6, 1e6},
        {"1.5e-3", 0, 1, 0.0015},
        {"-1.5", -10, 10, -1.5},
        {"1e7", 0, 1e6, std::nullopt},
        {"-0.5", 0, 10, std::nullopt},
        {"-0", 0, 10, std::nullopt},
        {"+1", 0, 10, std::nullopt},
        {" 1", 0, 10, std::nullopt},
        {"1 ", 0, 10, std::nullopt},
        {"0x10", 0, 100, std::nullopt},
        {"0x1p3", 0, 100, std::nullopt},
        {"1e400", kLow, kHigh, std::nullopt},
        // No bound shuts these out on its own.
        {"inf", kLow, kHigh, std::nullopt},
        {"-inf", kLow, kHigh, std::nullopt},
        {"infinity", kLow, kHigh, std::nullopt},
        {"nan", kLow, kHigh, std::nullopt},
        {"-nan", kLow, kHigh, std::nullopt},
        {"", kLow, kHigh, std::nullopt},
    };
    expectParsed(cases);
}

}  // namespace
