// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include <gtest/gtest.h>

#include "AdminCommands.h"
#include "EventHub.h"

namespace kivd {
namespace {

using Kind = AdminCommand::Kind;
using namespace std::string_view_literals;

// Runs parseAdminCommand over two tables, one of texts that must parse and one of texts that must
// be refused. A good row is compared on kind, line and sleepMs alike, so a value its command does
// not use is pinned at "" or 0. A bad row needs just its text: the parser must return no command
// and leave a non-empty error. The labels become the tests' names, so they must be unique within
// their table and hold no blanks or dashes.
struct GoodCase {
    const char* label;
    std::string_view text;
    Kind kind;
    const char* line;
    uint32_t sleepMs;
};

// "k=" takes 2 bytes, so the line is exactly kMaxEventLine long. These strings must stay above the
// tables: rows hold views and pointers into them, and globals of one file are initialised in
// order.
const std::string kLongestLine = "k=" + std::string(kMaxEventLine - 2, 'v');
const std::string kEmitLongest = "emit " + kLongestLine;
const std::string kEmitTooLong = kEmitLongest + "v";

// An emit line is what follows the first blank, unchanged: "emit  a b=c " gives " a b=c ".
const GoodCase kGood[] = {
    {"Ping", "ping", Kind::Ping, "", 0},
    {"Props", "props", Kind::Props, "", 0},
    {"Stats", "stats", Kind::Stats, "", 0},
    {"CloseEvents", "close-events", Kind::CloseEvents, "", 0},
    {"EmitKeyValue", "emit fan=42", Kind::Emit, "fan=42", 0},
    {"EmitKeepsInnerAndOuterBlanks", "emit  a b=c ", Kind::Emit, " a b=c ", 0},
    {"EmitWithoutKey", "emit hello", Kind::Emit, "hello", 0},
    {"EmitLongestLine", kEmitLongest, Kind::Emit, kLongestLine.c_str(), 0},
    {"SleepZero", "sleep 0", Kind::Sleep, "", 0},
    {"SleepLeadingZeros", "sleep 0015", Kind::Sleep, "", 15},
    // As many as a scenario's delay takes: zeros do not count towards the maximum.
    {"SleepManyLeadingZeros", "sleep 000000000015", Kind::Sleep, "", 15},
    {"SleepMaximum", "sleep 600000", Kind::Sleep, "", 600000},
};

// gtest finds this overload by its argument's type and prints the label instead of the struct's
// bytes.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.label; }

class AdminGoodTest : public testing::TestWithParam<GoodCase> {};

TEST_P(AdminGoodTest, Parses) {
    const GoodCase& c = GetParam();
    std::string error;
    std::optional<AdminCommand> command = parseAdminCommand(c.text, &error);
    // Must be an ASSERT: the lines below dereference the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(command.has_value()) << error;
    EXPECT_EQ(command->kind, c.kind);
    EXPECT_EQ(command->line, c.line);
    EXPECT_EQ(command->sleepMs, c.sleepMs);
}

INSTANTIATE_TEST_SUITE_P(Commands, AdminGoodTest, testing::ValuesIn(kGood),
                         [](const auto& info) { return std::string(info.param.label); });

struct BadCase {
    const char* label;
    std::string_view text;
};

// "\0001" is a NUL and then '1', as an octal escape ends after three digits. The sv suffix keeps
// both; as a plain C string the text would end at "emit a=".
const BadCase kBad[] = {
    {"Empty", ""},
    {"Unknown", "reboot"},
    {"WrongCase", "PING"},
    {"TrailingSpace", "ping "},
    {"LeadingSpace", " ping"},
    {"ArgumentToPlainCommand", "stats all"},
    {"EmitWithoutLine", "emit"},
    {"EmitEmptyLine", "emit "},
    {"EmitNewline", "emit a=1\nb=2"},
    {"EmitNul", "emit a=\0001"sv},
    {"EmitLineTooLongForAPipeToTakeWhole", kEmitTooLong},
    {"SleepWithoutArgument", "sleep"},
    {"SleepEmptyArgument", "sleep "},
    {"SleepNegative", "sleep -1"},
    {"SleepPlusSign", "sleep +1"},
    {"SleepFraction", "sleep 1.5"},
    {"SleepTrailingSpace", "sleep 10 "},
    {"SleepTwoSpaces", "sleep  10"},
    {"SleepOverMaximum", "sleep 600001"},
    {"SleepOverflow", "sleep 99999999999999999999"},
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.label; }

class AdminBadTest : public testing::TestWithParam<BadCase> {};

TEST_P(AdminBadTest, IsRefusedWithAReason) {
    std::string error;
    EXPECT_FALSE(parseAdminCommand(GetParam().text, &error).has_value());
    EXPECT_FALSE(error.empty());
}

INSTANTIATE_TEST_SUITE_P(Commands, AdminBadTest, testing::ValuesIn(kBad),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kivd
