// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The kit with the real kivd: this process's libkivc calls reach the kit's
// kivd, its call log holds them, its verdict says whether the scenario's
// expectations held, and kivd ends when the process that made the kit is
// killed, also behind its restart supervisor.
#include <binder/HostServiceDirectory.h>
#include <gtest/gtest.h>
#include <kivc/kivc.h>
#include <kivc/testkit.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "KilledHolder.h"
#include "Support.h"

namespace kivtest {
namespace {

using kivc::testkit::Call;
using kivc::testkit::Expectation;
using kivc::testkit::Kivd;
using kivc::testkit::Options;
using kivc::testkit::Result;

Options realKivd(const std::string& scenario) {
    Options options;
    options.kivd = KIVD_PATH;
    options.scenario = scenario;
    return options;
}

// This process's calls in the log.
std::vector<Call> mine(const std::vector<Call>& calls) {
    std::vector<Call> out;
    for (const Call& call : calls) {
        // Calls by other processes are left out, so that the count and the indexes the test uses
        // hold for its own calls alone.
        if (call.pid == getpid()) out.push_back(call);
    }
    return out;
}

TEST(KitWithKivd, TheLibraryReachesItAndTheLogHoldsTheCalls) {
    // The ping and the get below meet the first two expectations. The third is met when nothing
    // has set a fan property by the end, which makes the 3 met that the verdict must count.
    Options options = realKivd(
        "at 0 expect admin ping within 20s\n"
        "expect get cpu.temp\n"
        "expect no set fan.*\n");
    options.props = "cpu.temp=40\n";
    Kivd kivd(options);
    EXPECT_EQ(admin("ping"), "pong");
    char value[64] = "";
    EXPECT_EQ(kiv_get("cpu", "temp", value), 0);
    EXPECT_STREQ(value, "40");
    // Waits until the get is in the log, so that calls() below is not read too early. The ping
    // came first, so it is expected at index 0 and the get at index 1.
    EXPECT_TRUE(
        kivd.waitForCall([](const Call& c) { return c.call == "get_property"; }, kDeadline));

    const std::vector<Call> calls = mine(kivd.calls());
    ASSERT_EQ(calls.size(), 2u) << kivd.output();
    EXPECT_EQ(calls[0].call, "admin");
    EXPECT_EQ(calls[0].command, "ping");
    EXPECT_EQ(calls[0].reply, "pong");
    EXPECT_EQ(calls[1].key(), "cpu.temp");
    EXPECT_EQ(calls[1].reply, "40");
    for (const Call& call : calls) {
        EXPECT_EQ(call.start, 1);
        EXPECT_EQ(call.kivdPid, kivd.pid());
        EXPECT_EQ(call.uid, static_cast<long>(geteuid()));
        EXPECT_TRUE(call.t.has_value()) << "no timeline time while the scenario plays";
    }

    const Result result = kivd.stop();
    EXPECT_TRUE(result.passed()) << result.output;
    EXPECT_EQ(result.verdict.met, 3) << result.output;
    EXPECT_EQ(result.verdict.expectations[0].pid, getpid());
}

TEST(KitWithKivd, AViolationFailsWithWhoAndWhat) {
    Kivd kivd(realKivd("expect no set fan.*\n"));
    // The set itself succeeds: a violated expectation does not refuse the call, it shows in the
    // verdict and the exit code.
    EXPECT_EQ(kiv_set("fan", "speed", "3"), 0);
    EXPECT_TRUE(kivd.waitForCall([](const Call& c) { return c.key() == "fan.speed"; }, kDeadline));
    const Result result = kivd.stop();
    EXPECT_FALSE(result.passed());
    // kivd ends normally even so, and the failure is told by its code 4, not by a signal.
    EXPECT_EQ(result.ending, Result::Ending::kExited);
    EXPECT_EQ(result.code, 4);
    ASSERT_EQ(result.verdict.expectations.size(), 1u) << result.output;
    const Expectation& broken = result.verdict.expectations[0];
    EXPECT_EQ(broken.state, Expectation::State::kViolated);
    EXPECT_EQ(broken.pid, getpid());
    EXPECT_NE(broken.call.find("fan.speed=3"), std::string::npos) << broken.text;
    EXPECT_EQ(broken.step, "no set fan.*");
    // Lines count from 1, and the scenario has just this one.
    EXPECT_EQ(broken.line, 1);
}

TEST(KitWithKivd, EndsWhenTheTestProcessIsKilled) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"serving", {}},
        {"behind its supervisor", {"--restart-after", "100"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The scenario's own end is ten minutes off, so a kivd that ends sooner does so because
        // its holder was killed.
        Options options = realKivd("at 600s end\n");
        options.arguments = c.arguments;
        const Orphan orphan = killHolderOf(options);
        ASSERT_GE(orphan.pidfd, 0);
        EXPECT_TRUE(endsWithin(orphan.pidfd)) << "kivd outlived the process that started it";
        close(orphan.pidfd);
        // The process being gone is not enough: the name "kivd" must have no holder left in the
        // orphan's directory either. This has to be asked before the directory is removed below.
        EXPECT_EQ(android::hostbinder::serviceNameHolder(orphan.directory, "kivd").kind,
                  android::hostbinder::ServiceNameHolder::kNothing)
            << "kivd did not stop as on SIGTERM";
        std::filesystem::remove_all(orphan.directory);  // the holder had no time to
    }
}

}  // namespace
}  // namespace kivtest
