// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A scenario's expectations judged by kivd against a client of the real
// library: the verdict it prints when it stops, its exit code, the state
// `admin scenario` shows meanwhile, and both kept across restarts.
#include <gtest/gtest.h>
#include <kivc/kivc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "Support.h"

namespace {

using kivtest::Kivd;
using kivtest::Lines;

char gReply[1 << 16];

// `lines` with each "at SECONDS by pid PID" of this process as "at T by us".
Lines timeless(Lines lines) {
    const std::regex when("at [0-9]+\\.[0-9]{3}s by pid " + std::to_string(getpid()));
    for (std::string& line : lines) line = std::regex_replace(line, when, "at T by us");
    return lines;
}

// kiv_set is one-way: waits until kivd shows `state` (such as
// "expect.3=violated") in `admin scenario`, which it does once it judged the call.
void waitForState(const std::string& state) {
    EXPECT_TRUE(kivtest::waitUntil([&] {
        return kivtest::admin("scenario").find("\n" + state) != std::string::npos;
    })) << state;
}

// Starts kivd with `scenario` and standard output kept; "FILE" in what it
// prints stands for the scenario's path.
struct Played {
    explicit Played(const std::string& scenario, Lines options = {}) {
        path = kivtest::writeTempFile("expect.scenario", scenario);
        Lines args = {"--props", kivtest::writeTempFile("expect.props", "fan.speed=42\n"),
                      "--scenario", path};
        args.insert(args.end(), options.begin(), options.end());
        kivd = std::make_unique<Kivd>(args);
        kivd->child().options().out = kivtest::Child::Stream::kPipe;
    }
    Lines printed() const {
        Lines lines = kivtest::splitLines(kivd->child().out());
        for (std::string& line : lines) {
            for (size_t at; (at = line.find(path)) != std::string::npos;)
                line.replace(at, path.size(), "FILE");
        }
        return lines;
    }

    std::string path;
    std::unique_ptr<Kivd> kivd;
};

const char* const kExpectations =
    "expect admin ping\n"
    "expect get fan.speed within 1000s\n"
    "expect no set fan.*\n"
    "expect set throttle.level=2\n"
    "expect open sensor\n"
    "expect no get *.secret\n";

// The client: one call meets each of the first two, one violates the third,
// one sets another value than the fourth wants.
void misbehave() {
    EXPECT_EQ(kiv_admin("ping", gReply), 0);
    EXPECT_EQ(kiv_get("fan", "speed", gReply), 0);
    EXPECT_EQ(kiv_set("throttle", "level", "1"), 0);
    EXPECT_EQ(kiv_set("fan", "speed", "3"), 0);
    waitForState("expect.3=violated");
}

const Lines kMisbehaved = {
    "kivd: ready",
    "kivd: expect FILE:1 met at T by us: admin ping",
    "kivd: expect FILE:2 met at T by us: get fan.speed within 1000s",
    "kivd: expect FILE:3 violated at T by us (set fan.speed=3): no set fan.*",
    "kivd: expect FILE:4 missed: set throttle.level=2",
    "kivd: expect FILE:5 missed: open sensor",
    "kivd: expect FILE:6 met: no get *.secret",
    "kivd: verdict: 3 met, 2 missed, 1 violated: FAIL",
};

// The verdict comes last when kivd stops, on SIGTERM or at an end step
// (here due at the open that starts the clock, after the client's calls),
// with exit code 4 unless every expectation held.
TEST(ExpectationsTest, VerdictAtTheStopSaysWhatHeld) {
    struct Case {
        const char* label;
        bool endStep;
        std::function<void()> client;
        int code;
        Lines printed;
    };
    const Case cases[] = {
        {"Sigterm", false, misbehave, 4, kMisbehaved},
        {"EndStep", true, misbehave, 4, kMisbehaved},
        {"AllHeld",
         false,
         [] {
             EXPECT_EQ(kiv_admin("ping", gReply), 0);
             EXPECT_EQ(kiv_get("fan", "speed", gReply), 0);
             EXPECT_EQ(kiv_set("throttle", "level", "2"), 0);
             waitForState("expect.4=met");
             const int fd = kiv_open("sensor", 511);
             EXPECT_GE(fd, 0);
             close(fd);
         },
         0,
         {"kivd: ready", "kivd: expect FILE:1 met at T by us: admin ping",
          "kivd: expect FILE:2 met at T by us: get fan.speed within 1000s",
          "kivd: expect FILE:3 met: no set fan.*",
          "kivd: expect FILE:4 met at T by us: set throttle.level=2",
          "kivd: expect FILE:5 met at T by us: open sensor",
          "kivd: expect FILE:6 met: no get *.secret",
          "kivd: verdict: 6 met, 0 missed, 0 violated: PASS"}},
    };
    kivtest::AoutCapture aout;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Played played(std::string(kExpectations) + (c.endStep ? "at 0 end\n" : ""),
                      c.endStep ? Lines{"--start-on-open"} : Lines{});
        ASSERT_TRUE(played.kivd->start());
        c.client();
        if (c.endStep) {
            const int fd = kiv_open("*", 511);  // starts the clock, and the end
            if (fd >= 0) close(fd);
        } else {
            played.kivd->child().signal(SIGTERM);
        }
        EXPECT_EQ(played.kivd->child().finish(), c.code);
        EXPECT_EQ(timeless(played.printed()), c.printed);
    }
}

// `admin scenario` tells each expectation's state as it stands, and is
// itself no call that any of them counts.
TEST(ExpectationsTest, AdminScenarioShowsTheStatesAndCountsForNone) {
    Played played("expect no admin *\nexpect get fan.speed\nat 1s expect open within 1ms\n",
                  {"--speed", "1000"});
    ASSERT_TRUE(played.kivd->start());
    kivtest::AoutCapture aout;
    auto states = [] {
        const std::string status = kivtest::admin("scenario");
        return status.substr(std::min(status.find("\nexpect."), status.size()));
    };
    // At --speed 1000 the open's window closes 1 ms after the start.
    EXPECT_TRUE(
        kivtest::waitUntil([&] { return states().find("expect.3=missed") != std::string::npos; }));
    EXPECT_EQ(states(), "\nexpect.1=pending\nexpect.2=pending\nexpect.3=missed");
    EXPECT_EQ(kiv_get("fan", "speed", gReply), 0);
    EXPECT_EQ(states(), "\nexpect.1=pending\nexpect.2=met\nexpect.3=missed");
    played.kivd->child().signal(SIGTERM);
    EXPECT_EQ(played.kivd->child().finish(), 4);
    EXPECT_EQ(played.printed().at(1), "kivd: expect FILE:1 met: no admin *");
}

std::vector<nlohmann::json> callLog(const std::string& path) {
    std::ifstream in(path);
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// Across a restart the supervisor keeps every expectation, met or violated
// by either daemon, and prints the verdict once; both daemons append to
// the call log, each line saying which start wrote it.
TEST(ExpectationsTest, RestartKeepsExpectationsAndTheCallLogGoesOn) {
    const std::string calls = kivtest::serviceDir() + "/restart.calls";
    Played played(
        "expect admin ping\n"
        "at 500ms expect get fan.speed\n"
        "expect no set fan.speed=9\n"
        "at 100ms exit 3\n",
        {"--start-on-open", "--restart-after", "500", "--calls", calls});
    ASSERT_TRUE(played.kivd->start());
    const pid_t supervisor = played.kivd->pid();
    kivtest::AoutCapture aout;
    EXPECT_EQ(kiv_admin("ping", gReply), 0);  // before the clock starts: at 0
    const int fd = kiv_open("*", 511);
    ASSERT_GE(fd, 0);
    close(fd);
    // Only the second daemon runs the fourth step.
    ASSERT_TRUE(kivtest::waitUntil(
        [] { return kivtest::admin("scenario").find("steps.run=4") != std::string::npos; }));
    EXPECT_EQ(kiv_get("fan", "speed", gReply), 0);
    EXPECT_EQ(kiv_set("fan", "speed", "9"), 0);
    waitForState("expect.3=violated");
    played.kivd->child().signal(SIGTERM);
    EXPECT_EQ(played.kivd->child().finish(), 4);
    const Lines printed = played.printed();
    ASSERT_EQ(printed.size(), 6u);
    EXPECT_EQ(printed[2], "kivd: expect FILE:1 met at 0.000s by pid " + std::to_string(getpid()) +
                              ": admin ping");
    EXPECT_EQ(
        timeless(printed),
        (Lines{"kivd: ready", "kivd: ready", "kivd: expect FILE:1 met at T by us: admin ping",
               "kivd: expect FILE:2 met at T by us: get fan.speed",
               "kivd: expect FILE:3 violated at T by us (set fan.speed=9): no set fan.speed=9",
               "kivd: verdict: 2 met, 0 missed, 1 violated: FAIL"}));

    const std::vector<nlohmann::json> lines = callLog(calls);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front()["args"]["command"], "ping");
    EXPECT_EQ(lines.front()["start"], 1);
    EXPECT_FALSE(lines.front().contains("t"));  // the clock had not started
    EXPECT_EQ(lines[1]["call"], "open");
    EXPECT_EQ(lines[1]["start"], 1);
    const auto set = std::find_if(lines.begin(), lines.end(), [](const nlohmann::json& line) {
        return line["call"] == "set_property";
    });
    ASSERT_NE(set, lines.end());
    EXPECT_EQ((*set)["args"]["value"], "9");
    EXPECT_EQ((*set)["start"], 2);
    EXPECT_GE((*set)["t"].get<double>(), 0.6);  // the exit step, then the pause
    int start = 1;
    for (const nlohmann::json& line : lines) {
        EXPECT_EQ(line["pid_kivd"], supervisor);
        EXPECT_GE(line["start"].get<int>(), start);
        start = line["start"];
    }
}

}  // namespace
