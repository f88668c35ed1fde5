// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Expect steps judged against calls at their times on the timeline's clock:
// met, missed, violated, the live state and the verdict.
#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Expectations.h"
#include "Platform.h"
#include "Scenario.h"

namespace {

using kivd::CallRecord;
using kivd::Expectations;
using Call = CallRecord::Call;

// Feeds Expectations with hand-made call records and checks its judgements, with no daemon
// running. load() turns a scenario's text into steps, call() and its short forms set, get, admin
// and open build the records, observe() takes them one by one, and status() or finish() tells the
// outcome as text. Times are passed in, in the records and in status()'s argument, so windows of
// many seconds are tested without waiting. The scenario is loaded under the name "s", so its steps
// are reported as "s:" and their line number.
kivd::Scenario load(const std::string& text) {
    kivd::Scenario scenario;
    std::string error;
    std::istringstream in(text);
    EXPECT_TRUE(kivd::loadScenario(in, "s", &scenario, &error)) << error;
    return scenario;
}

// A call whose arguments were read, at `atMs` on the timeline (none: before
// its clock started), by `pid`.
CallRecord call(Call kind, std::vector<std::string> args, std::optional<int64_t> atMs,
                pid_t pid = 100) {
    CallRecord record;
    record.call = kind;
    record.pid = pid;
    // Needed for the record to count: one whose arguments were not read neither meets nor violates
    // an expectation, as the refused record in the cases below shows.
    record.argumentsRead = true;
    // Milliseconds to microseconds, the unit status() takes as well: 1200 becomes 1200000. Without
    // a time the field keeps its default.
    if (atMs) record.timelineUs = *atMs * 1000;
    // Fills up with empty strings, so that args[2] exists for a get, which passes two, and args[0]
    // even for an empty list.
    args.resize(3);
    switch (kind) {
        case Call::Admin:
            record.command = args[0];
            break;
        case Call::Open:
            record.name = args[0];
            break;
        // Set and get share this branch; a get leaves value empty.
        default:
            record.name = args[0];
            record.property = args[1];
            record.value = args[2];
            break;
    }
    return record;
}

CallRecord set(const std::string& key, const std::string& value, std::optional<int64_t> atMs,
               pid_t pid = 100) {
    // Splits at the first dot: "throttle.level" gives the name "throttle" and the property
    // "level". The key must have a dot. Without one, dot + 1 wraps round to 0 and both parts would
    // be the whole key.
    const size_t dot = key.find('.');
    return call(Call::SetProperty, {key.substr(0, dot), key.substr(dot + 1), value}, atMs, pid);
}
CallRecord get(const std::string& key, std::optional<int64_t> atMs) {
    const size_t dot = key.find('.');
    return call(Call::GetProperty, {key.substr(0, dot), key.substr(dot + 1)}, atMs);
}
CallRecord admin(const std::string& command, std::optional<int64_t> atMs) {
    return call(Call::Admin, {command}, atMs);
}
CallRecord open(const std::string& name, std::optional<int64_t> atMs) {
    return call(Call::Open, {name}, atMs);
}

// What finish() prints, and its exit code.
struct Verdict {
    std::vector<std::string> lines;
    int code;
};

Verdict finish(Expectations& expectations) {
    // open_memstream writes into a buffer it allocates and enlarges itself, so the report can have
    // any length. The buffer belongs to the caller, hence the free below.
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    const int code = expectations.finish(out);
    // Has to come before text and size are used: the stream sets them when it is flushed or
    // closed.
    fclose(out);
    Verdict verdict{kivtest::splitLines(std::string(text, size)), code};
    free(text);
    return verdict;
}

// The calls are observed in the order listed, which need not be the order of their times: one case
// passes 999, 1501 and then 1200 ms.
struct JudgeCase {
    const char* step;
    std::vector<CallRecord> calls;
    std::string line;  // the verdict's line for it, after "kivd: expect s:1 "
};

// Each kind of expectation met, missed and (expect no) violated by a call,
// counting only calls at its time or later and within its window.
TEST(ExpectationsTest, EachKindIsMetMissedOrViolated) {
    // Would match both "get cpu.temp" and "get cpu.*" by its name and property, so a case using it
    // fails if unread arguments are not told apart.
    CallRecord refused = get("cpu.temp", 0);
    refused.argumentsRead = false;
    // Windows include their last millisecond: "at 1s" with "within 500ms" takes a call at 1500 but
    // not at 999 or 1501, and "until 5s" is violated at 5000 but not at 5001. In a pattern '*'
    // stands for any text, so "4*2" takes "4x2" and not "4x3", while '?' is an ordinary character.
    // "admin *" does not count the command "scenario". In the last case the cut comes before the
    // escaping: 4 bytes and 252 of the 300 v's make 256.
    const JudgeCase cases[] = {
        {"at 1s expect set throttle.level=2 within 500ms",
         {set("throttle.level", "2", 1200, 42)},
         "met at 1.200s by pid 42: set throttle.level=2 within 500ms"},
        {"at 1s expect set throttle.level=2 within 500ms",
         {set("throttle.level", "2", 999), set("throttle.level", "2", 1501),
          set("throttle.level", "3", 1200), set("throttle.mode", "2", 1200)},
         "missed: set throttle.level=2 within 500ms"},
        {"at 1s expect set throttle.level=2 within 500ms",
         {set("throttle.level", "2", 1500, 7)},
         "met at 1.500s by pid 7: set throttle.level=2 within 500ms"},
        {"expect set fan.*=4*2",
         {set("fan.speed", "4", 10), set("fan.speed", "4x3", 20), set("fan.speed", "4x2", 30)},
         "met at 0.030s by pid 100: set fan.*=4*2"},
        {"expect set a.b=?", {set("a.b", "x", 10)}, "missed: set a.b=?"},
        {"expect get cpu.temp",
         {get("cpu.tem", 5), refused, get("cpu.temp", 90000)},
         "met at 90.000s by pid 100: get cpu.temp"},
        {"at 2s expect get *.temp within 1s",
         {get("gpu.temp", 3001)},
         "missed: get *.temp within 1s"},
        {"expect admin ping within 2s",
         {admin("ping ", 1), admin("ping", std::nullopt)},
         "met at 0.000s by pid 100: admin ping within 2s"},
        {"expect admin *", {admin("scenario", 5)}, "missed: admin *"},
        {"expect admin emit x=*",
         {admin("emit x=1", 5)},
         "met at 0.005s by pid 100: admin emit x=*"},
        {"expect open within 1s", {open("*", 1001)}, "missed: open within 1s"},
        {"expect open within 1s", {open("*", 1000)}, "met at 1.000s by pid 100: open within 1s"},
        {"expect open fan", {open("*", 10), open("fan", 20)}, "met at 0.020s by pid 100: open fan"},
        {"at 1s expect no set fan.*",
         {set("fan.speed", "1", 999), set("gpu.x", "1", 2000)},
         "met: no set fan.*"},
        {"at 1s expect no set fan.*",
         {set("fan.speed", "3", 2000, 9), set("fan.mode", "a", 2500)},
         "violated at 2.000s by pid 9 (set fan.speed=3): no set fan.*"},
        {"expect no set fan.speed=3 until 5s",
         {set("fan.speed", "4", 1000), set("fan.speed", "3", 5001)},
         "met: no set fan.speed=3 until 5s"},
        {"expect no set fan.speed=3 until 5s",
         {set("fan.speed", "3", 5000)},
         "violated at 5.000s by pid 100 (set fan.speed=3): no set fan.speed=3 until 5s"},
        {"expect no get cpu.*",
         {refused, get("cpu.load", 1)},
         "violated at 0.001s by pid 100 (get cpu.load): no get cpu.*"},
        {"expect no admin sleep*",
         {admin("ping", 1), admin("scenario", 2)},
         "met: no admin sleep*"},
        {"expect no admin sleep*",
         {admin("sleep 100", 3)},
         "violated at 0.003s by pid 100 (admin sleep 100): no admin sleep*"},
        // A client's text shows escaped, as kivd logs it, and cut.
        {"expect no set a.*",
         {set("a.b", "x\ny\\" + std::string(300, 'v'), 1)},
         "violated at 0.001s by pid 100 (set a.b=x\\ny\\\\" + std::string(252, 'v') +
             "): no set a.*"},
    };
    for (const JudgeCase& c : cases) {
        SCOPED_TRACE(c.step);
        Expectations expectations(load(std::string(c.step) + "\n"));
        for (const CallRecord& record : c.calls) expectations.observe(record);
        const Verdict verdict = finish(expectations);
        // One line for the step and one for the verdict over all. It must be an ASSERT, as
        // lines[0] is read next.
        ASSERT_EQ(verdict.lines.size(), 2u);
        EXPECT_EQ(verdict.lines[0], std::string("kivd: expect s:1 ") + c.line);
        // Takes the outcome from the line itself: " met" follows "s:1" when the step held. No
        // missed or violated case in the table may contain that text elsewhere, or the wrong exit
        // code would be expected.
        const bool held = verdict.lines[0].find(" met") != std::string::npos;
        EXPECT_EQ(verdict.code, held ? 0 : kivd::kExitExpectationsFailed);
    }
}

// The state as `admin scenario` shows it while kivd runs: pending until the
// window closes; then missed, or for expect no, met.
TEST(ExpectationsTest, StateSettlesOnceItsWindowCloses) {
    Expectations expectations(
        load("at 1s expect get a.b within 1s\n"
             "expect no set c.*\n"
             "expect no get d.e until 3s\n"
             "expect admin ping\n"));
    // At exactly 2 s the first window, from 1 s to 2 s, is still open, so nothing is settled yet.
    EXPECT_EQ(expectations.status(2000000),
              "expect.1=pending\nexpect.2=pending\nexpect.3=pending\nexpect.4=pending");
    // Both calls carry times before the 2 s just asked about. They are judged by their own times,
    // not by when they are observed.
    expectations.observe(set("c.d", "1", 100));
    expectations.observe(admin("ping", 200));
    // A violation and a met step show at once, without waiting for a window to close. The third
    // step stays pending at 3000000, the last microsecond of its window, and is met one
    // microsecond later.
    EXPECT_EQ(expectations.status(3000000),
              "expect.1=missed\nexpect.2=violated\nexpect.3=pending\nexpect.4=met");
    EXPECT_EQ(expectations.status(3000001),
              "expect.1=missed\nexpect.2=violated\nexpect.3=met\nexpect.4=met");
}

// The verdict over several: a line for each in the file's order, the count,
// and calls that come after it count for nothing.
TEST(ExpectationsTest, VerdictCountsEveryExpectationInFileOrder) {
    Expectations expectations(
        load("at 0 set x.y=1\n"
             "expect get a.b\n"
             "expect no admin ping\n"
             "expect open\n"));
    expectations.observe(get("a.b", 10));
    expectations.observe(admin("ping", 20));
    const Verdict verdict = finish(expectations);
    EXPECT_EQ(verdict.lines, (kivtest::Lines{
                                 "kivd: expect s:2 met at 0.010s by pid 100: get a.b",
                                 "kivd: expect s:3 violated at 0.020s by pid 100 (admin ping): no "
                                 "admin ping",
                                 "kivd: expect s:4 missed: open",
                                 "kivd: verdict: 1 met, 1 missed, 1 violated: FAIL",
                             }));
    EXPECT_EQ(verdict.code, kivd::kExitExpectationsFailed);
    // An open at 30 ms would have met the third expectation had it come before finish(). Calling
    // finish() again must repeat the first judgement.
    expectations.observe(open("*", 30));
    EXPECT_EQ(finish(expectations).lines[2], "kivd: expect s:4 missed: open");

    // With no calls at all, an "expect no" step is met, and the verdict is PASS.
    Expectations passing(load("expect no get a.b\n"));
    EXPECT_EQ(finish(passing).lines,
              (kivtest::Lines{"kivd: expect s:1 met: no get a.b",
                              "kivd: verdict: 1 met, 0 missed, 0 violated: PASS"}));
}

// Judged in a child made by fork (a daemon of the supervisor), known to the
// parent that made the expectations before the fork.
TEST(ExpectationsTest, JudgementsMadeInAForkedChildReachTheParent) {
    // After a fork, ordinary memory is separate in parent and child, so a judgement kept in plain
    // members by the child's observe() would be lost here. The object must exist before the fork
    // for both to use the same one.
    Expectations expectations(load("expect get a.b\nexpect no set c.d\n"));
    EXPECT_EQ(kivtest::inChild([&] {
                  expectations.observe(get("a.b", 1500));
                  expectations.observe(set("c.d", "1", 1600, 77));
                  return std::string();
              }),
              "");
    // The parent has observed nothing itself, so the times, the pids and the text of the violating
    // call in these lines all come from the child: 1500 ms shows as 1.500s, and pid 77 as given to
    // set().
    EXPECT_EQ(
        finish(expectations).lines,
        (kivtest::Lines{"kivd: expect s:1 met at 1.500s by pid 100: get a.b",
                        "kivd: expect s:2 violated at 1.600s by pid 77 (set c.d=1): no set c.d",
                        "kivd: verdict: 1 met, 0 missed, 1 violated: FAIL"}));
}

}  // namespace
