// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include <gtest/gtest.h>

#include <sstream>

#include "Properties.h"

namespace kivd {
namespace {

// For Skip and Malformed lines the name, property and value stay "" and are not compared. The line
// is a string_view with its own length, because a plain pointer could not carry the NUL of
// NulInValue.
struct LineCase {
    const char* label;
    std::string_view line;
    PropsLine::Kind kind;
    const char* name;
    const char* property;
    const char* value;
};

using Kind = PropsLine::Kind;
using namespace std::string_view_literals;

// The first '.' must stand before the first '=': "a.b.c=x=y" gives a, b.c and x=y, while "fan=a.b"
// has no dot in its key and is malformed. Blanks may come before a '#', but not before an entry.
// The control bytes are octal escapes, which end after three digits; a hex escape would swallow
// the "eed" behind it.
const LineCase kLineCases[] = {
    {"Plain", "fan.speed=42", Kind::Entry, "fan", "speed", "42"},
    {"EmptyValue", "fan.speed=", Kind::Entry, "fan", "speed", ""},
    {"SplitAtFirstDotAndFirstEquals", "a.b.c=x=y", Kind::Entry, "a", "b.c", "x=y"},
    {"ValueKeepsBlanks", "fan.mode= quiet ", Kind::Entry, "fan", "mode", " quiet "},
    {"CrlfDropsCarriageReturn", "fan.speed=42\r", Kind::Entry, "fan", "speed", "42"},
    {"Utf8Name", "l\u00fcfter.speed=1", Kind::Entry, "l\u00fcfter", "speed", "1"},
    {"Empty", "", Kind::Skip, "", "", ""},
    {"Blanks", " \t ", Kind::Skip, "", "", ""},
    {"Comment", "# fan.speed=1", Kind::Skip, "", "", ""},
    {"IndentedComment", "  #note", Kind::Skip, "", "", ""},
    {"NoEquals", "fan.speed", Kind::Malformed, "", "", ""},
    {"NoDot", "fanspeed=1", Kind::Malformed, "", "", ""},
    {"DotOnlyInValue", "fan=a.b", Kind::Malformed, "", "", ""},
    {"EmptyName", ".speed=1", Kind::Malformed, "", "", ""},
    {"EmptyProperty", "fan.=1", Kind::Malformed, "", "", ""},
    {"EmptyKey", "=1", Kind::Malformed, "", "", ""},
    {"BlankInName", "fan x.speed=1", Kind::Malformed, "", "", ""},
    {"LeadingBlank", " fan.speed=1", Kind::Malformed, "", "", ""},
    {"BlankBeforeEquals", "fan.speed =1", Kind::Malformed, "", "", ""},
    {"ControlByteInProperty", "fan.sp\001eed=1", Kind::Malformed, "", "", ""},
    {"NulInValue", "fan.speed=4\0002"sv, Kind::Malformed, "", "", ""},
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of LineCase.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.label; }

class PropsLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(PropsLineTest, Parses) {
    const LineCase& c = GetParam();
    PropsLine parsed = parsePropsLine(c.line);
    // A wrong kind ends the case here, before its fields are compared.
    ASSERT_EQ(parsed.kind, c.kind) << parsed.error;
    if (c.kind == Kind::Entry) {
        EXPECT_EQ(parsed.name, c.name);
        EXPECT_EQ(parsed.property, c.property);
        EXPECT_EQ(parsed.value, c.value);
    }
    if (c.kind == Kind::Malformed) {
        EXPECT_FALSE(parsed.error.empty());
    }
}

// The label becomes part of the test's name, so gtest needs it unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, PropsLineTest, testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(PropsLoadTest, LaterEntryWinsAndLinesAreSorted) {
    std::istringstream in(
        "# defaults\n"
        "gpu.temp=40\n"
        "\n"
        "fan.speed=1\n"
        "fan.mode=auto\n"
        "fan.speed=2\n");
    Properties props;
    std::string error;
    ASSERT_TRUE(loadProps(in, "test.props", &props, &error)) << error;
    // Asserted, because the next check dereferences the pointer.
    ASSERT_NE(props.find("fan", "speed"), nullptr);
    EXPECT_EQ(*props.find("fan", "speed"), "2");
    EXPECT_EQ(props.find("fan", "nope"), nullptr);
    EXPECT_EQ(props.lines(),
              (std::vector<std::string>{"fan.mode=auto", "fan.speed=2", "gpu.temp=40"}));
}

TEST(PropsLoadTest, MalformedLineNamesSourceAndLineNumber) {
    std::istringstream in("fan.speed=1\n# ok\n\nbroken line\nlater.x=1\n");
    Properties props;
    std::string error;
    EXPECT_FALSE(loadProps(in, "/etc/kivd.props", &props, &error));
    // rfind at position 0 tests for a prefix. The comment and the blank line count too, which
    // makes the broken line number 4.
    EXPECT_EQ(error.rfind("/etc/kivd.props:4: ", 0), 0u) << error;
    EXPECT_EQ(props.find("later", "x"), nullptr);
}

TEST(PropsLoadTest, MissingFileIsAnErrorNamingIt) {
    Properties props;
    std::string error;
    EXPECT_FALSE(loadPropsFile("/nonexistent/kivd.props", &props, &error));
    EXPECT_NE(error.find("/nonexistent/kivd.props"), std::string::npos) << error;
}

// A property may hold dots and a value '=', since a line splits at the first of each. A '=' in a
// property would move that split, and a newline in a value would make two lines of one.
TEST(PropsValidityTest, RequestKeysFollowTheFileRules) {
    EXPECT_TRUE(isValidName("fan"));
    EXPECT_FALSE(isValidName("fan.x"));  // would not split back at the first '.'
    EXPECT_FALSE(isValidName(""));
    EXPECT_TRUE(isValidProperty("speed.max"));
    EXPECT_FALSE(isValidProperty("a=b"));
    EXPECT_TRUE(isValidValue("a=b c"));
    EXPECT_FALSE(isValidValue("two\nlines"));
}

}  // namespace
}  // namespace kivd
