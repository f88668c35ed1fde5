// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The verdict's reader, on kivd's output with and without a verdict, with
// texts of others that hold kivd's own separators, and on lines that do not
// parse or do not add up; and the verdict of a stopped kivd.
#include <gtest/gtest.h>
#include <kivc/testkit.h>

#include <string>

#include "StubKit.h"

namespace kivtest {
namespace {

using kivc::testkit::Error;
using kivc::testkit::Expectation;
using kivc::testkit::readVerdict;
using kivc::testkit::Verdict;
using State = Expectation::State;

// The texts hold the separators that the reader splits at: the path has a blank and a colon, a
// step has ": " in it, and a call has parentheses and "): ". A second "kivd: ready" stands between
// the expectations and must be passed over. The closing counts fit the lines: 4 and 9 met, 5
// missed, 7 violated.
const std::string kVerdict =
    "kivd: ready\n"
    "kivd: expect /tmp/my dir/a:b.scenario:4 met at 2.310s by pid 4242: set throttle.level=2 "
    "within 500ms\n"
    "kivd: expect /tmp/my dir/a:b.scenario:5 missed: admin emit note: a: b\n"
    "kivd: expect /tmp/my dir/a:b.scenario:7 violated at 13.100s by pid 17 (set fan.speed=3 "
    "(x): y): no set fan.*\n"
    "kivd: ready\n"
    "kivd: expect /tmp/my dir/a:b.scenario:9 met: no get cpu.*\n"
    "kivd: verdict: 2 met, 1 missed, 1 violated: FAIL\n";

TEST(Verdict, ReadsEachStateAndTheTextsAroundThem) {
    const Verdict verdict = readVerdict(kVerdict);
    ASSERT_TRUE(verdict.found);
    EXPECT_FALSE(verdict.passed);
    EXPECT_EQ(verdict.met, 2);
    EXPECT_EQ(verdict.missed, 1);
    EXPECT_EQ(verdict.violated, 1);
    ASSERT_EQ(verdict.expectations.size(), 4u);

    const Expectation& met = verdict.expectations[0];
    EXPECT_EQ(met.file, "/tmp/my dir/a:b.scenario");
    EXPECT_EQ(met.line, 4);
    EXPECT_EQ(met.state, State::kMet);
    ASSERT_TRUE(met.at.has_value());
    EXPECT_DOUBLE_EQ(*met.at, 2.31);
    EXPECT_EQ(met.pid, 4242);
    EXPECT_EQ(met.step, "set throttle.level=2 within 500ms");
    // 12 is the length of "kivd: ready\n", so the comparison starts at the first expectation's
    // line: text is that whole line, prefix included, without its newline.
    EXPECT_EQ(met.text + "\n", kVerdict.substr(12, met.text.size() + 1));

    const Expectation& missed = verdict.expectations[1];
    EXPECT_EQ(missed.line, 5);
    EXPECT_EQ(missed.state, State::kMissed);
    EXPECT_FALSE(missed.at.has_value());
    // The step starts after the ": " that follows the state, and the later ones belong to it.
    EXPECT_EQ(missed.step, "admin emit note: a: b");

    const Expectation& violated = verdict.expectations[2];
    EXPECT_EQ(violated.state, State::kViolated);
    EXPECT_DOUBLE_EQ(*violated.at, 13.1);
    EXPECT_EQ(violated.pid, 17);
    // The call ends at the last "): " of the line. Cut at the first one, it would be "set
    // fan.speed=3 (x" and the step "y): no set fan.*".
    EXPECT_EQ(violated.call, "set fan.speed=3 (x): y");
    EXPECT_EQ(violated.step, "no set fan.*");

    const Expectation& held = verdict.expectations[3];
    EXPECT_EQ(held.line, 9);
    EXPECT_EQ(held.state, State::kMet);
    // A "no" expectation is met by nothing having happened, so its line names no time and no pid.
    EXPECT_FALSE(held.at.has_value());
    EXPECT_EQ(held.step, "no get cpu.*");
}

TEST(Verdict, PassesOrIsAbsent) {
    // The closing line has no newline here and must be read all the same.
    const Verdict passed = readVerdict(
        "kivd: expect s:1 met at 0.000s by pid 1: get a.b\nkivd: verdict: 1 met, 0 missed, 0 "
        "violated: PASS");
    EXPECT_TRUE(passed.found);
    EXPECT_TRUE(passed.passed);
    EXPECT_EQ(passed.expectations.size(), 1u);

    // Output without expectations or a closing line is no error, just no verdict. "kivd: expected
    // nothing" checks that the blank after "expect" is part of what marks an expectation line.
    for (const char* output : {"", "kivd: ready\n", "kivd: expected nothing\n"}) {
        const Verdict none = readVerdict(output);
        EXPECT_FALSE(none.found) << output;
        EXPECT_FALSE(none.passed) << output;
    }
}

TEST(Verdict, RefusesLinesThatDoNotParseOrAddUp) {
    struct Case {
        const char* name;
        const char* output;
        // A part of the error's text, so that a row cannot pass by being refused for another
        // reason.
        const char* why;
    };
    // Most rows break one thing and keep the rest well formed. In "a pass with a miss" the counts
    // 0, 1, 0 agree with the one missed line, so the word PASS alone is wrong; in "counts that
    // differ" the same line is counted as met.
    const Case cases[] = {
        {"no location", "kivd: expect met at 1.000s by pid 1: x\n", "no FILE:LINE"},
        {"an unknown state", "kivd: expect s:1 kept: x\n", "no FILE:LINE"},
        {"a time of two decimals", "kivd: expect s:1 met at 1.25s by pid 1: x\n", "SECONDS.MMMs"},
        {"no pid", "kivd: expect s:1 met at 1.250s: x\n", "SECONDS.MMMs by pid"},
        {"no call", "kivd: expect s:1 violated at 1.250s by pid 1: x\n", "(CALL)"},
        {"no step", "kivd: expect s:1 missed: \n", "no step"},
        {"counts that differ",
         "kivd: expect s:1 missed: x\nkivd: verdict: 1 met, 0 missed, 0 "
         "violated: FAIL\n",
         "counts"},
        {"a pass with a miss",
         "kivd: expect s:1 missed: x\nkivd: verdict: 0 met, 1 missed, 0 "
         "violated: PASS\n",
         "says PASS"},
        {"neither pass nor fail", "kivd: verdict: 0 met, 0 missed, 0 violated: OK\n",
         "neither PASS nor FAIL"},
        {"a malformed closing line", "kivd: verdict: all met\n", "not 'N met"},
        {"a line after the closing one",
         "kivd: verdict: 0 met, 0 missed, 0 violated: PASS\n"
         "kivd: expect s:1 missed: x\n",
         "after the closing"},
        {"no closing line", "kivd: expect s:1 missed: x\n", "no closing verdict line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            readVerdict(c.output);
            ADD_FAILURE() << "read as a verdict: " << c.output;
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
    }
}

TEST(Verdict, StopReadsWhatKivdPrintedAtItsEnd) {
    std::string script;
    for (size_t begin = 0, end; (end = kVerdict.find('\n', begin)) != std::string::npos;
         begin = end + 1) {
        script += "at-stop " + kVerdict.substr(begin, end - begin) + "\n";
    }
    kivc::testkit::Kivd kivd(stubOptions(script + "stop-code 4"));
    EXPECT_EQ(kivd.output(), "") << "printed before its end";
    const kivc::testkit::Result result = kivd.stop();
    EXPECT_EQ(result.output, kVerdict);
    EXPECT_EQ(result.code, 4);
    EXPECT_TRUE(result.verdict.found);
    EXPECT_EQ(result.verdict.violated, 1);
    // Both the exit code 4 and the FAIL verdict speak against passing.
    EXPECT_FALSE(result.passed());
}

}  // namespace
}  // namespace kivtest
