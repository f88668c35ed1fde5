// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Scenario files: parsing, placeholders, the order of runs, and the timeline
// against recorded actions.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Expectations.h"
#include "Faults.h"
#include "Platform.h"
#include "Scenario.h"
#include "TemplateText.h"
#include "Timeline.h"
#include "Utf8.h"

namespace {

using kivd::Scenario;
using kivd::Schedule;
using kivd::Step;

// Parses a scenario that the test expects to be well formed, under the source name "s" that error
// messages begin with. The check is an EXPECT because gtest's fatal assertions cannot be used in a
// function that returns a value; after a failure the caller goes on with whatever was loaded.
Scenario load(const std::string& text) {
    Scenario scenario;
    std::string error;
    std::istringstream in(text);
    EXPECT_TRUE(kivd::loadScenario(in, "s", &scenario, &error)) << error;
    return scenario;
}

// Expected for a bare expect, for an unknown call such as put, and for "expect no open", since
// open is not among the calls that can be forbidden.
constexpr const char* kExpectUsage =
    "expect takes set NAME.PROPERTY=VALUE, get NAME.PROPERTY, admin COMMAND or open [NAME], then "
    "[within DURATION]; expect no takes set NAME.PROPERTY[=VALUE], get NAME.PROPERTY or admin "
    "COMMAND, then [until TIME]";

TEST(ScenarioTest, MalformedLinesSayWhereAndWhatWasExpected) {
    struct Case {
        const char* line;
        const char* message;  // after "s:2: "
    };
    // Several cases sit right on a limit: a delay of 600001 and an exit code of 256 are one too
    // high, and an until equal to its from, or to the step's own time, leaves an empty window. In
    // "a.b={x00}" the placeholder is well formed, and the line is refused for the NUL byte it
    // stands for.
    const Case cases[] = {
        {"emit fan=1",
         "expected 'at TIME STEP', 'every PERIOD from TIME until TIME STEP' or 'expect ...', got "
         "'emit'"},
        {"at",
         "expected a TIME in milliseconds, or a number followed by ms or s (250ms, 1.5s), got "
         "nothing"},
        {"at 1.5m emit x=1",
         "expected a TIME in milliseconds, or a number followed by ms or s "
         "(250ms, 1.5s), got '1.5m'"},
        {"at -5 emit x=1",
         "expected a TIME in milliseconds, or a number followed by ms or s "
         "(250ms, 1.5s), got '-5'"},
        {"at 5",
         "expected a step: emit, set, delay, fail, close-events, no-descriptor, exit, "
         "clear, end or expect"},
        {"at 5 shout x=1",
         "unknown step 'shout', expected emit, set, delay, fail, close-events, "
         "no-descriptor, exit, clear, end or expect"},
        {"at 5 emit", "emit needs a LINE"},
        {"at 5 emit x={n}", "{n} and {ramp A B} belong to every lines; write {{ for a '{'"},
        {"at 5 emit x={",
         "unclosed placeholder '{', expected {n}, {ramp A B}, {cr} or {xHH} for a byte, or {{ "
         "for a literal '{'"},
        {"every 1s from 0 until 2s emit x={ramp 1}",
         "unknown placeholder '{ramp 1}', expected {n}, {ramp A B}, {cr} or {xHH} for a byte, or "
         "{{ for a literal '{'"},
        {"every 1s from 0 until 2s emit x={m}",
         "unknown placeholder '{m}', expected {n}, {ramp A B}, {cr} or {xHH} for a byte, or {{ "
         "for a literal '{'"},
        {"at 5 emit x={x1}",
         "unknown placeholder '{x1}', expected {n}, {ramp A B}, {cr} or {xHH} for a byte, or {{ "
         "for a literal '{'"},
        {"at 5 set fan=1", "set needs NAME.PROPERTY=VALUE, got 'fan=1'"},
        {"at 5 set fan.speed", "set needs NAME.PROPERTY=VALUE, got 'fan.speed'"},
        {"at 5 set .speed=1", "set needs NAME.PROPERTY=VALUE, got '.speed=1'"},
        {"every 0 from 0 until 1s emit x=1", "the PERIOD of an every line must be above 0"},
        {"every 1s until 2s emit x=1", "expected 'every PERIOD from TIME until TIME STEP'"},
        {"every 1s from 2s until 2s emit x=1", "the until TIME must come after the from TIME"},
        {"every 1s from 0 until 2s clear", "every repeats emit or set, not 'clear'"},
        {"at 5 delay put fan.* 100", "delay takes get|admin PATTERN MS"},
        {"at 5 delay get fan.*", "delay takes get|admin PATTERN MS"},
        {"at 5 delay get fan.* 600001", "delay takes get|admin PATTERN MS, MS from 0 to 600000"},
        {"at 5 fail get fan.*", "fail takes get|admin PATTERN EXCEPTION [MESSAGE]"},
        {"at 5 fail admin ping 0",
         "fail takes get|admin PATTERN EXCEPTION [MESSAGE], EXCEPTION a "
         "binder exception code from -1 to -127, got '0'"},
        {"at 5 no-descriptor", "no-descriptor takes open"},
        {"at 5 no-descriptor open now", "no-descriptor takes nothing after open"},
        {"at 5 clear all", "clear takes no argument"},
        {"at 5 exit", "exit takes CODE from 0 to 255"},
        {"at 5 exit 256", "exit takes CODE from 0 to 255"},
        {"at 5 expect", kExpectUsage},
        {"at 5 expect put a.b=1", kExpectUsage},
        {"at 5 expect no open", kExpectUsage},
        {"every 1s from 0 until 2s expect get a.b", "every repeats emit or set, not 'expect'"},
        {"expect set a.b", "expect set needs NAME.PROPERTY=VALUE, got 'a.b'"},
        {"expect set =1", "expect set needs NAME.PROPERTY=VALUE, got '=1'"},
        {"expect no set a b=1", "expect no set needs NAME.PROPERTY[=VALUE], got 'a b=1'"},
        {"expect set a.b={n}", "{n} and {ramp A B} belong to every lines; write {{ for a '{'"},
        {"expect set a.b={x00}", "a value holds no newline and no NUL, and is valid UTF-8"},
        {"expect set a.b={",
         "unclosed placeholder '{', expected {n}, {ramp A B}, {cr} or {xHH} for a byte, or {{ "
         "for a literal '{'"},
        {"expect get", "expect get needs NAME.PROPERTY, a pattern of one word, got ''"},
        {"expect get a.b c.d",
         "expect get needs NAME.PROPERTY, a pattern of one word, got 'a.b c.d'"},
        {"expect admin within 1s", "expect admin needs a COMMAND"},
        {"expect admin scenario", "admin scenario counts for no expectation"},
        {"expect open a b", "expect open takes one NAME at most, got 'a b'"},
        {"expect get a.b within", "'within' needs a DURATION"},
        {"expect no get a.b until", "'until' needs a TIME"},
        {"expect get a.b within 1m",
         "expected a DURATION after within in milliseconds, or a number followed by ms or s "
         "(250ms, 1.5s), got '1m'"},
        {"expect get a.b within 0", "within needs a DURATION above 0"},
        {"expect get a.b until 5s", "expect takes within DURATION, expect no takes until TIME"},
        {"expect no get a.b within 5s", "expect takes within DURATION, expect no takes until TIME"},
        {"at 5s expect no get a.b until 5s", "the until TIME must come after the step's TIME"},
    };
    for (const Case& c : cases) {
        Scenario scenario;
        std::string error;
        // The line under test stands between two valid ones, so the expected "s:2: " shows that
        // the error names the line itself, not the start or the end of the file.
        std::istringstream in(std::string("at 0 emit ok=1\n") + c.line + "\nat 9 end\n");
        EXPECT_FALSE(kivd::loadScenario(in, "s", &scenario, &error)) << c.line;
        EXPECT_EQ(error, std::string("s:2: ") + c.message) << c.line;
    }
}

// Exact to the microsecond up to the maximum, which a refusal names.
TEST(ScenarioTest, TimesInMillisecondsOrWithAUnit) {
    // Fractions of a microsecond round to the nearest, halves up: 0.0004 ms is 0.4 us and gives 0,
    // 0.0005 ms is 0.5 us and gives 1. The maximum is 10000000000 ms, or 10^13 us, and is checked
    // after rounding: 9999999.9999995s is half a microsecond short and rounds up to it, while
    // 9999999999.9994 ms rounds down to one below. Leading zeros do not count towards the size.
    const std::pair<const char*, int64_t> cases[] = {
        {"0", 0},
        {"250", 250000},
        {"250ms", 250000},
        {"1.5s", 1500000},
        {"0.5ms", 500},
        {"2s", 2000000},
        {"0.0004", 0},
        {"0.0005", 1},
        {"000000000000000000000001.25", 1250},
        {"10000000000", kivd::kMaxTimeUs},
        {"10000000s", kivd::kMaxTimeUs},
        {"9999999.9999995s", kivd::kMaxTimeUs},
        {"9999999999.9994", kivd::kMaxTimeUs - 1},
    };
    std::string error;
    for (const auto& [text, us] : cases)
        EXPECT_EQ(kivd::parseTime(text, "a TIME", &error), us) << text;
    for (const char* bad : {"", "s", "ms", "1.", ".5", "1e3", "5 s", "1.5.2s", "-1", "+1"}) {
        EXPECT_FALSE(kivd::parseTime(bad, "a TIME", &error)) << bad;
        EXPECT_EQ(error.rfind("expected a TIME in milliseconds", 0), 0u) << error;
    }
    // The first and third are a single microsecond over the maximum. The last does not fit in 64
    // bits, so it must be refused while its digits are read rather than wrap around to a time that
    // looks valid.
    for (const char* over : {"10000000000.001", "10000000001", "10000000.000001s",
                             "100000000000000000000000000000000000000000"}) {
        EXPECT_FALSE(kivd::parseTime(over, "a TIME", &error)) << over;
        EXPECT_EQ(error,
                  std::string("expected a TIME of at most 10000000000 ms (some 115 days), got '") +
                      over + "'");
    }
}

// What each expect step asks for, and from when until when on the
// timeline's clock.
TEST(ScenarioTest, ExpectStepsNameACallAndItsWindow) {
    using Call = kivd::ExpectedCall::Call;
    // Both ends are absolute times on the timeline: "at 2s ... within 500ms" ends at 2000000 +
    // 500000 = 2500000, while "until 5s" is itself the end, 5000000. Without "at" the window opens
    // at 0, and without a limit endUs is empty. An empty value string differs from no value:
    // "a.b=" asks for the empty value, "fan.*" names none.
    struct Case {
        const char* line;
        Call call;
        bool forbidden;
        const char* pattern;
        std::optional<std::string> value;
        int64_t atUs;
        std::optional<int64_t> endUs;
        const char* text;
    };
    // In the second case {{ becomes '{' and {x21} becomes '!', so the value is "4* {x!" without
    // the trailing blanks, while text keeps the step as written, blanks included. In the admin
    // case with "y  within   1" the command ends before the blanks in front of within, and the
    // bare 1 is a millisecond: the window runs from 1000 to 2000.
    const Case cases[] = {
        {"at 2s expect set throttle.level=2 within 500ms", Call::Set, false, "throttle.level", "2",
         2000000, 2500000, "set throttle.level=2 within 500ms"},
        {"expect set fan.*=4* {{x{x21}  ", Call::Set, false, "fan.*", "4* {x!", 0, std::nullopt,
         "set fan.*=4* {{x{x21}  "},
        {"expect set a.b=", Call::Set, false, "a.b", "", 0, std::nullopt, "set a.b="},
        {"expect get cpu.temp", Call::Get, false, "cpu.temp", std::nullopt, 0, std::nullopt,
         "get cpu.temp"},
        {"at 0 expect admin ping within 2s", Call::Admin, false, "ping", std::nullopt, 0, 2000000,
         "admin ping within 2s"},
        {"at 1 expect admin emit x=1 y  within   1", Call::Admin, false, "emit x=1 y", std::nullopt,
         1000, 2000, "admin emit x=1 y  within   1"},
        {"expect open within 1s", Call::Open, false, "", std::nullopt, 0, 1000000,
         "open within 1s"},
        {"expect open fan*", Call::Open, false, "fan*", std::nullopt, 0, std::nullopt, "open fan*"},
        {"at 1s expect no set fan.*", Call::Set, true, "fan.*", std::nullopt, 1000000, std::nullopt,
         "no set fan.*"},
        {"expect no set fan.speed=3 until 5s", Call::Set, true, "fan.speed", "3", 0, 5000000,
         "no set fan.speed=3 until 5s"},
        {"expect no get *.temp until 1.5s", Call::Get, true, "*.temp", std::nullopt, 0, 1500000,
         "no get *.temp until 1.5s"},
        {"expect no admin sleep*", Call::Admin, true, "sleep*", std::nullopt, 0, std::nullopt,
         "no admin sleep*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string error;
        std::optional<Step> step = kivd::parseStep(c.line, 1, &error);
        // Asserted, because what follows dereferences the step; a line that does not parse also
        // ends the loop, so later cases do not run.
        ASSERT_TRUE(step) << error;
        EXPECT_EQ(step->kind, Step::Kind::Expect);
        EXPECT_EQ(step->atUs, c.atUs);
        const kivd::ExpectedCall& expected = step->expected;
        EXPECT_EQ(expected.call, c.call);
        EXPECT_EQ(expected.forbidden, c.forbidden);
        EXPECT_EQ(expected.pattern, c.pattern);
        EXPECT_EQ(expected.value, c.value);
        EXPECT_EQ(expected.endUs, c.endUs);
        EXPECT_EQ(expected.text, c.text);
    }
}

// In a file with expectations, 4 is the verdict's exit code.
TEST(ScenarioTest, ExitFourIsRefusedBesideExpectations) {
    std::string error;
    EXPECT_TRUE(kivd::checkExitCodes(load("at 1s exit 4\n"), &error));
    EXPECT_TRUE(kivd::checkExitCodes(load("expect get a.b\nat 1s exit 3\n"), &error));
    // The exit step comes before the expectation here, so the check has to look at the whole file
    // rather than at what was read so far. The error names the line of the exit step.
    EXPECT_FALSE(kivd::checkExitCodes(load("at 1s exit 4\nexpect get a.b\n"), &error));
    EXPECT_EQ(error, "s:1: exit code 4 is the verdict's");
}

// The texts of a step's repetitions in order. Repetitions are numbered from 1, so the loop
// includes count().
std::vector<std::string> expandAll(const Step& step) {
    std::vector<std::string> texts;
    for (uint64_t n = 1; n <= step.count(); ++n)
        texts.push_back(step.text.expand(step.positionOf(n)));
    return texts;
}

TEST(ScenarioTest, EveryLineExpandsCountRampAndBraces) {
    Scenario scenario = load(
        "# a comment, then a blank line\n"
        "\n"
        "every 250ms from 1s until 2s emit t={n} i={ramp 10 20} d={ramp 0 -1.5} {{n}{x1b}{cr}\n"
        // Exact at both ends of 64 bits, where a double would be off or overflow.
        "every 1 from 0 until 4 emit {ramp 0 9223372036854775807} "
        "{ramp 9223372036854775807 -9223372036854775808}\n");
    ASSERT_EQ(scenario.steps.size(), 2u);
    const Step& step = scenario.steps[0];
    EXPECT_EQ(step.line, 3u);
    ASSERT_EQ(step.count(), 4u);  // 1000, 1250, 1500, 1750; until is exclusive
    // A ramp would reach its end at the until time, which is not played: repetition n gets A + (B
    // - A) * (n - 1) / count. From 10 to 20 over four that is 10, 12.5, 15 and 17.5, and with
    // whole bounds halves round away from zero, to 13 and 18. The bound -1.5 has a fraction, so
    // that ramp keeps its decimals. In {{n} the doubled brace is a literal '{', and the n behind
    // it is plain text.
    EXPECT_EQ(expandAll(step), (std::vector<std::string>{
                                   "t=1 i=10 d=0 {n}\x1b\r",
                                   "t=2 i=13 d=-0.375 {n}\x1b\r",
                                   "t=3 i=15 d=-0.75 {n}\x1b\r",
                                   "t=4 i=18 d=-1.125 {n}\x1b\r",
                               }));
    EXPECT_EQ(step.timeOf(4), 1750000);
    // The second ramp spans 2^64 - 1, more than a signed 64-bit difference can hold. Its third
    // value is exactly -0.5 and rounds away from zero to -1. In the first ramp, a quarter of the
    // way is 2305843009213693951.75, which rounds up to the value ending in 952.
    EXPECT_EQ(expandAll(scenario.steps[1]),
              (std::vector<std::string>{
                  "0 9223372036854775807", "2305843009213693952 4611686018427387903",
                  "4611686018427387904 -1", "6917529027641081855 -4611686018427387904"}));
}

// What kiv record writes: one line of UTF-8 text, no control byte but the
// tab, that the reader turns back into the same bytes.
TEST(ScenarioTest, EscapedTextReadsBackUnchanged) {
    using namespace std::string_literals;
    // The s suffix keeps the NUL in "nul=\0", which a plain literal would end at. The last three
    // are not valid UTF-8: stray bytes, an encoded surrogate and a sequence cut short. They have
    // to come back byte for byte as well.
    for (const std::string& text :
         {"plain=1"s, "a={n}"s, "{{"s, "}{"s, "x={ramp 1 2}"s, "cr=1\r"s, "tab\t=\t"s,
          "esc=\x1b[1m"s, "del=\x7f"s, "nul=\0"s, "w\\x0a\\"s, "t=40 \u00b0C \U0001f525"s,
          "bad=\xff\xfe\xc3"s, "surrogate=\xed\xa0\x80"s, "cut=\xe2\x82"s}) {
        const std::string escaped = common::escapeTemplate(text);
        EXPECT_FALSE(common::invalidUtf8At(escaped)) << escaped;
        // The cast matters where char is signed: the bytes of a UTF-8 sequence would be negative
        // there and fail the comparison with 0x20.
        for (char c : escaped)
            EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\t') << escaped;
        std::string error;
        std::optional<Step> step = kivd::parseStep("at 0 emit " + escaped, 1, &error);
        ASSERT_TRUE(step) << escaped << ": " << error;
        // Escapes such as {{, {cr} and {xHH} do not count as placeholders, so the text no longer
        // depends on the repetition and a default Position will do. Text that held {n} must come
        // back as those characters, not as a number.
        EXPECT_FALSE(step->text.hasPlaceholders()) << escaped;
        EXPECT_EQ(step->text.expand(kivd::Position{}), text) << escaped;
    }
}

std::vector<std::string> order(Schedule& schedule, const Scenario& scenario) {
    std::vector<std::string> out;
    while (const kivd::Run* run = schedule.next()) {
        out.push_back(std::to_string(run->atUs / 1000) + ":" +
                      std::to_string(scenario.steps[run->step].line) + "." +
                      std::to_string(run->n));
        schedule.pop();
    }
    return out;
}

TEST(ScenarioTest, RunsPlayByTimeThenFileOrderAndResumeBehindAStep) {
    Scenario scenario = load(
        "every 100 from 0 until 300 emit a={n}\n"
        "at 100 exit 3\n"
        "at 50 emit b=1\n"
        "at 100 emit c=1\n");
    Schedule schedule(scenario);
    EXPECT_EQ(schedule.total(), 6u);
    EXPECT_EQ(
        order(schedule, scenario),
        (std::vector<std::string>{"0:1.1", "50:3.1", "100:1.2", "100:2.1", "100:4.1", "200:1.3"}));

    // Behind the exit step: what follows it at the same time, then the rest.
    Schedule resumed(scenario);
    resumed.skipThrough(kivd::Run{100000, 1, 1});
    EXPECT_EQ(order(resumed, scenario), (std::vector<std::string>{"100:4.1", "200:1.3"}));
}

// A late timeline passes over the repetitions of an every line that are
// overdue, up to the latest one due, and plays them after the at steps due
// before it; an at step, and the last repetition, are never passed over.
TEST(ScenarioTest, OverdueRepetitionsArePassedOverButNoAtStep) {
    Scenario scenario = load(
        "every 10 from 0 until 100 emit a={n}\n"
        "at 25 emit b=1\n"
        "at 35 emit c=1\n");
    Schedule schedule(scenario);
    EXPECT_EQ(schedule.skipOverdue(0), 0u);  // a.1 is due, a.2 is not
    schedule.pop();
    // One microsecond before a.2 is due at 10 ms, so nothing is overdue yet.
    EXPECT_EQ(schedule.skipOverdue(9999), 0u);
    EXPECT_EQ(schedule.skipOverdue(55000), 4u);  // a.2 to a.5: on to a.6 at 50
    EXPECT_EQ(schedule.skipOverdue(55000), 0u);  // b's turn
    EXPECT_EQ(order(schedule, scenario).front(), "25:2.1");

    Schedule late(scenario);
    late.pop();
    // With a.1 popped, a.2 to a.10 remain; all of them are overdue, and the last is kept, which
    // leaves 8 to skip.
    EXPECT_EQ(late.skipOverdue(1'000'000'000), 8u);  // on to the last, a.10
    EXPECT_EQ(late.skipOverdue(1'000'000'000), 0u);
    EXPECT_EQ(order(late, scenario), (std::vector<std::string>{"25:2.1", "35:3.1", "90:1.10"}));
}

// The clock that times calls: nothing before the first start, then the
// timeline's time, --speed counted.
TEST(ScenarioTest, TimelineClockCountsFromTheFirstStartAtItsSpeed) {
    using namespace std::chrono_literals;
    kivd::ResumePoint resume;
    const kivd::TimelineClock clock(resume, 4);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(clock.at(start), std::nullopt);
    // The clock was built before this assignment and must still see it: it reads the resume point
    // at each call instead of copying it, so the resume point has to outlive the clock. The value
    // is in nanoseconds of the steady clock.
    resume.startNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
    // 250 ms at speed 4 is one second on the timeline, 1000000 us.
    EXPECT_EQ(clock.at(start + 250ms), 1000000);
    EXPECT_EQ(clock.at(start - 1ms), std::nullopt);
}

// The timeline against recorded actions, fast: the exit step ends it, and a
// second timeline on the same resume point goes on behind it.
TEST(ScenarioTest, TimelinePlaysInOrderAndResumesAfterExit) {
    Scenario scenario = load(
        "at 0 set fan.speed=1\n"
        "every 10 from 0 until 30 emit t={n}\n"
        "at 15 fail get fan.* -5 gone\n"
        "at 20 exit 7\n"
        "at 25 clear\n"
        "at 40 emit last=1\n");
    // Actions can be recorded while the test polls doneCount(), so both sides take the lock.
    std::mutex lock;
    std::vector<std::string> done;
    auto note = [&](std::string what) {
        std::lock_guard<std::mutex> guard(lock);
        done.push_back(std::move(what));
    };
    kivd::TimelineActions actions;
    actions.emit = [&](const std::string& line) { note(line); };
    actions.set = [&](const std::string& n, const std::string& p, const std::string& v) {
        note("set " + n + "." + p + "=" + v);
    };
    actions.closeEvents = [&] { note("close"); };
    actions.exit = [&](int code) { note("exit " + std::to_string(code)); };
    actions.end = [&] { note("end"); };
    auto doneCount = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return done.size();
    };

    kivd::ResumePoint resume;
    kivd::Faults faults;
    {
        // The block ends the first timeline before a second one is built on the same resume point.
        kivd::Timeline first(scenario, 10, faults, actions, resume);
        first.start();
        // The five are set, t=1, t=2, t=3 and exit. The fail step at 15 acts on the faults and
        // calls no action, so it is not recorded.
        ASSERT_TRUE(kivtest::waitUntil([&] { return doneCount() == 5; }));
        // The exit action being recorded does not yet mean that the timeline has finished, and the
        // checks below read the state it leaves behind.
        ASSERT_TRUE(kivtest::waitUntil(
            [&] { return kivtest::splitLines(first.status()).back() == "state=done"; }));
    }
    EXPECT_EQ(faults.check(kivd::FaultCall::Get, "fan.speed").exception, -5);
    EXPECT_FALSE(faults.check(kivd::FaultCall::Admin, "fan.speed").exception);
    EXPECT_TRUE(resume.restarting);
    // Unlike the recorded actions, this counts the fail step too: set, three emits, fail and exit.
    EXPECT_EQ(resume.runsDone, 6u);

    // The second timeline starts with no faults, so what carries over from the first is the resume
    // point.
    kivd::Faults fresh;
    kivd::Timeline second(scenario, 10, fresh, actions, resume);
    second.start();
    ASSERT_TRUE(kivtest::waitUntil(
        [&] { return kivtest::splitLines(second.status()).back() == "state=done"; }));
    EXPECT_EQ(done, (std::vector<std::string>{"set fan.speed=1", "t=1", "t=2", "t=3", "exit 7",
                                              "last=1"}));
    std::vector<std::string> status = kivtest::splitLines(second.status());
    ASSERT_EQ(status.size(), 9u);
    // The fourth line varies from run to run and cannot be compared. The rest can: steps.run
    // counts across both timelines, 6 from the first and then clear and the last emit, which makes
    // 8.
    status.erase(status.begin() + 3);  // the time
    EXPECT_EQ(status, (std::vector<std::string>{"steps.run=8", "steps.skipped=0", "steps.total=8",
                                                "last.line=6", "last.n=1", "last.at=40",
                                                "last.text=at 40 emit last=1", "state=done"}));
}

}  // namespace
