// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Scenario files: parsing, placeholders, the order of runs, and the timeline
// against recorded actions.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Faults.h"
#include "Platform.h"
#include "Scenario.h"
#include "TemplateText.h"
#include "Timeline.h"

namespace {

using kivd::Scenario;
using kivd::Schedule;
using kivd::Step;

Scenario load(const std::string& text) {
    Scenario scenario;
    std::string error;
    std::istringstream in(text);
    EXPECT_TRUE(kivd::loadScenario(in, "s", &scenario, &error)) << error;
    return scenario;
}

TEST(ScenarioTest, MalformedLinesSayWhereAndWhatWasExpected) {
    struct Case {
        const char* line;
        const char* message;  // after "s:2: "
    };
    const Case cases[] = {
        {"emit fan=1",
         "expected 'at TIME STEP' or 'every PERIOD from TIME until TIME STEP', got "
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
         "clear or end"},
        {"at 5 shout x=1",
         "unknown step 'shout', expected emit, set, delay, fail, close-events, "
         "no-descriptor, exit, clear or end"},
        {"at 5 emit", "emit needs a LINE"},
        {"at 5 emit x={n}", "{n} and {ramp A B} belong to every lines; write {{ for a '{'"},
        {"at 5 emit x={",
         "unclosed placeholder '{', expected {n}, {ramp A B}, or {{ for a "
         "literal '{'"},
        {"every 1s from 0 until 2s emit x={ramp 1}",
         "unknown placeholder '{ramp 1}', expected {n}, {ramp A B}, or {{ for a literal '{'"},
        {"every 1s from 0 until 2s emit x={m}",
         "unknown placeholder '{m}', expected {n}, {ramp A B}, or {{ for a literal '{'"},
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
    };
    for (const Case& c : cases) {
        Scenario scenario;
        std::string error;
        std::istringstream in(std::string("at 0 emit ok=1\n") + c.line + "\nat 9 end\n");
        EXPECT_FALSE(kivd::loadScenario(in, "s", &scenario, &error)) << c.line;
        EXPECT_EQ(error, std::string("s:2: ") + c.message) << c.line;
    }
}

TEST(ScenarioTest, TimesInMillisecondsOrWithAUnit) {
    const std::pair<const char*, int64_t> cases[] = {
        {"0", 0},          {"250", 250000}, {"250ms", 250000},
        {"1.5s", 1500000}, {"0.5ms", 500},  {"2s", 2000000},
    };
    for (const auto& [text, us] : cases) EXPECT_EQ(kivd::parseTime(text), us) << text;
    for (const char* bad : {"", "s", "ms", "1.", ".5", "1e3", "5 s", "1.5.2s"}) {
        EXPECT_FALSE(kivd::parseTime(bad)) << bad;
    }
}

TEST(ScenarioTest, EveryLineExpandsCountRampAndBraces) {
    Scenario scenario = load(
        "# a comment, then a blank line\n"
        "\n"
        "every 250ms from 1s until 2s emit t={n} i={ramp 10 20} d={ramp 0 -1.5} {{n}\n");
    ASSERT_EQ(scenario.steps.size(), 1u);
    const Step& step = scenario.steps[0];
    EXPECT_EQ(step.line, 3u);
    ASSERT_EQ(step.count(), 4u);  // 1000, 1250, 1500, 1750; until is exclusive
    std::vector<std::string> texts;
    for (uint64_t n = 1; n <= step.count(); ++n) {
        texts.push_back(step.text.expand(n, step.fractionOf(n)));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "t=1 i=10 d=0 {n}",
                         "t=2 i=13 d=-0.375 {n}",
                         "t=3 i=15 d=-0.75 {n}",
                         "t=4 i=18 d=-1.125 {n}",
                     }));
    EXPECT_EQ(step.timeOf(4), 1750000);
}

TEST(ScenarioTest, EscapedTextReadsBackUnchanged) {
    for (const char* text : {"plain=1", "a={n}", "{{", "}{", "x={ramp 1 2}"}) {
        std::string error;
        auto parsed = kivd::TextTemplate::parse(common::escapeTemplate(text), &error);
        ASSERT_TRUE(parsed) << text << ": " << error;
        EXPECT_FALSE(parsed->hasPlaceholders()) << text;
        EXPECT_EQ(parsed->expand(1, 0), text);
    }
}

std::vector<std::string> order(Schedule& schedule, const Scenario& scenario) {
    std::vector<std::string> out;
    while (auto run = schedule.peek()) {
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
        kivd::Timeline first(scenario, 10, faults, actions, resume);
        first.start();
        ASSERT_TRUE(kivtest::waitUntil([&] { return doneCount() == 5; }));
        ASSERT_TRUE(kivtest::waitUntil(
            [&] { return kivtest::splitLines(first.status()).back() == "state=done"; }));
    }
    EXPECT_EQ(faults.check(kivd::FaultCall::Get, "fan.speed").exception, -5);
    EXPECT_FALSE(faults.check(kivd::FaultCall::Admin, "fan.speed").exception);
    EXPECT_TRUE(resume.restarting);
    EXPECT_EQ(resume.runsDone, 6u);

    kivd::Faults fresh;
    kivd::Timeline second(scenario, 10, fresh, actions, resume);
    second.start();
    ASSERT_TRUE(kivtest::waitUntil(
        [&] { return kivtest::splitLines(second.status()).back() == "state=done"; }));
    EXPECT_EQ(done, (std::vector<std::string>{"set fan.speed=1", "t=1", "t=2", "t=3", "exit 7",
                                              "last=1"}));
    std::vector<std::string> status = kivtest::splitLines(second.status());
    ASSERT_EQ(status.size(), 8u);
    status.erase(status.begin() + 2);  // the time
    EXPECT_EQ(status, (std::vector<std::string>{"steps.run=8", "steps.total=8", "last.line=6",
                                                "last.n=1", "last.at=40",
                                                "last.text=at 40 emit last=1", "state=done"}));
}

}  // namespace
