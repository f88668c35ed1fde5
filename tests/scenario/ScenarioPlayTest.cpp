// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// kivd playing scenarios, seen through the library: events at their times,
// faults on calls, the daemon ending, stopping and coming back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kivc/kivc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Support.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivtest::Kivd;
using kivtest::Lines;
using namespace std::chrono_literals;

char gReply[1 << 16];

// The answer of `admin scenario` by key; empty when the call failed.
std::map<std::string, std::string> scenarioStatus() {
    std::map<std::string, std::string> status;
    if (kiv_admin("scenario", gReply) != 0) return status;
    for (const std::string& line : kivtest::splitLines(gReply)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) status[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return status;
}

long statusNumber(const std::string& key) {
    auto status = scenarioStatus();
    return status.count(key) ? std::stol(status[key]) : -1;
}

bool waitForSteps(long n) {
    return kivtest::waitUntil([n] { return statusNumber("steps.run") >= n; });
}

std::string get(const char* name, const char* property) {
    int result = kiv_get(name, property, gReply);
    return result == 0 ? std::string(gReply) : "<" + std::to_string(result) + ">";
}

struct Arrival {
    std::string line;
    Clock::time_point when;
};

std::mutex gLock;
std::vector<Arrival> gArrivals;

int onEvent(int, char* text, char* key) {
    std::string value(text);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    std::lock_guard<std::mutex> lock(gLock);
    gArrivals.push_back({std::string(key) + "=" + value, Clock::now()});
    return 0;
}

std::vector<Arrival> arrivals() {
    std::lock_guard<std::mutex> lock(gLock);
    return gArrivals;
}

bool arrived(const std::string& line) {
    return kivtest::waitUntil([&] {
        for (const Arrival& a : arrivals()) {
            if (a.line == line) return true;
        }
        return false;
    });
}

// The lines of a raw event pipe, until `enough` holds of them (never, when
// not given) or the pipe ends, by the deadline.
Lines readEvents(int fd, const std::function<bool(const Lines&)>& enough = {}) {
    Lines lines;
    std::string partial;
    std::vector<char> chunk(1 << 16);
    const auto end = Clock::now() + kivtest::kDeadline;
    for (pollfd pipe = {fd, POLLIN, 0}; !(enough && enough(lines)) && Clock::now() < end;) {
        if (poll(&pipe, 1, 100) <= 0) continue;
        const ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n <= 0) break;
        partial.append(chunk.data(), static_cast<size_t>(n));
        size_t start = 0;
        for (size_t eol; (eol = partial.find('\n', start)) != std::string::npos; start = eol + 1) {
            lines.push_back(partial.substr(start, eol - start));
        }
        partial.erase(0, start);
    }
    return lines;
}

// A recording of `steps` events at 1 kHz, as kiv record writes one.
std::string recordingOf(int steps) {
    std::string text = "# kiv record, a busy stream\n";
    char step[64];
    for (int i = 0; i < steps; ++i) {
        snprintf(step, sizeof step, "at %d.%03ds emit rec.n=%d\n", i / 1000, i % 1000, i);
        text += step;
    }
    snprintf(step, sizeof step, "at %d.%03ds end\n", steps / 1000, steps % 1000);
    return text + step;
}

class ScenarioTest : public testing::Test {
protected:
    void TearDown() override {
        if (mHandle >= 0) thermal_client_unregister_callback(mHandle);
        if (mKivd && mKivd->running()) {
            EXPECT_EQ(mKivd->terminate(), 0);
        }
    }

    bool play(const std::string& scenario, Lines options = {}) {
        Lines args = {"--props", kivtest::writeTempFile("props", "fan.speed=42\ngpu.temp=40\n"),
                      "--scenario", kivtest::writeTempFile("scenario", scenario)};
        args.insert(args.end(), options.begin(), options.end());
        mKivd = std::make_unique<Kivd>(args);
        return mKivd->start();
    }

    // Every event from now on; with --start-on-open this starts the clock,
    // so no step runs before `mListenStart`.
    void listen() {
        mListenStart = Clock::now();
        mHandle = thermal_client_register_callback("", onEvent, nullptr);
        ASSERT_GE(mHandle, 0);
    }

    // The parcel dumps of the many polls, kept off the test's output.
    kivtest::AoutCapture mAout;
    std::unique_ptr<Kivd> mKivd;
    int mHandle = -1;
    Clock::time_point mListenStart;
};

// Each event comes in the order of the file, never before its time (the
// clock starts at the listener's open, after mListenStart), and the ramp and
// count fill in. The upper bound only catches a timeline that stalls.
TEST_F(ScenarioTest, StepsPlayInOrderAtTheirTimes) {
    struct Case {
        double speed;
        const char* scenario;
        Lines lines;
        std::vector<int> atMs;  // in scenario time
    };
    const Case cases[] = {
        {1,
         "at 0 set fan.speed=5\n"
         "every 200ms from 100 until 1.1s emit tick={n} temp={ramp 40 90}\n"
         "at 1.2s emit done={{1}\n",
         {"fan.speed=5", "tick=1 temp=40", "tick=2 temp=50", "tick=3 temp=60", "tick=4 temp=70",
          "tick=5 temp=80", "done={1}"},
         {0, 100, 300, 500, 700, 900, 1200}},
        {10,
         "every 1s from 0 until 4s emit tick={n}\n"
         "at 4s emit done=1\n",
         {"tick=1", "tick=2", "tick=3", "tick=4", "done=1"},
         {0, 1000, 2000, 3000, 4000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        {
            std::lock_guard<std::mutex> lock(gLock);
            gArrivals.clear();
        }
        ASSERT_TRUE(play(c.scenario, {"--start-on-open", "--speed", std::to_string(c.speed)}));
        listen();
        ASSERT_TRUE(arrived(c.lines.back()));
        std::vector<Arrival> got = arrivals();
        ASSERT_EQ(got.size(), c.lines.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].line, c.lines[i]);
            auto ms = std::chrono::duration<double, std::milli>(got[i].when - mListenStart).count();
            EXPECT_GE(ms, c.atMs[i] / c.speed) << got[i].line;
        }
        auto last = std::chrono::duration<double, std::milli>(got.back().when - mListenStart);
        EXPECT_LT(last.count(), c.atMs.back() / c.speed + 10000);
        // At speed 10 the whole timeline fits well inside its first second.
        if (c.speed > 1) {
            EXPECT_LT(last.count(), c.atMs.back());
        }
        EXPECT_EQ(get("fan", "speed"), c.speed == 1 ? "5" : "42");

        // A step counts once its effect is in place: its event may come first.
        ASSERT_TRUE(kivtest::waitUntil([] { return scenarioStatus()["state"] == "done"; }));
        auto status = scenarioStatus();
        EXPECT_EQ(status["steps.run"], std::to_string(c.lines.size()));
        EXPECT_EQ(status["steps.total"], std::to_string(c.lines.size()));
        EXPECT_EQ(status["last.at"], std::to_string(c.atMs.back()));
        EXPECT_EQ(status["state"], "done");
        EXPECT_GE(std::stol(status["time"]), c.atMs.back());

        thermal_client_unregister_callback(mHandle);
        mHandle = -1;
        ASSERT_EQ(mKivd->terminate(), 0);
    }
}

struct FaultCase {
    const char* name;
    const char* scenario;  // every step at 0: in place once the daemon is ready
    std::function<void()> check;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Faults : public ScenarioTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, ApplyToMatchingCallsOnly) {
    const FaultCase& c = GetParam();
    ASSERT_TRUE(play(c.scenario));
    // Steps due at the start run before the daemon serves.
    long total = statusNumber("steps.total");
    EXPECT_GT(total, 0);
    EXPECT_EQ(statusNumber("steps.run"), total);
    c.check();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Faults,
    testing::Values(
        FaultCase{"DelayedGetRunsOutOfTime", "at 0 delay get fan.* 2000\n",
                  [] {
                      char value[64] = "";
                      EXPECT_EQ(kiv_exec(KIV_OP_GET, "fan", "speed", value, 300), 0);
                      EXPECT_STREQ(value, "NAN");
                      EXPECT_EQ(get("gpu", "temp"), "40");
                      // The library must not unload under the worker's get.
                      EXPECT_TRUE(kivtest::waitUntil([] {
                          char reply[64] = "";
                          return kiv_exec(KIV_OP_ADMIN, "ping", "", reply, 30000) == 0 &&
                                 strcmp(reply, "pong") == 0;
                      }));
                  }},
        FaultCase{"FailedGetGivesMinusOneWithTheLatestException",
                  "at 0 fail get fan.* -5 sensor gone\n"
                  "at 0 fail get *.speed -3\n",
                  [] {
                      kivtest::LogCapture log;
                      EXPECT_EQ(get("fan", "speed"), "<-1>");
                      EXPECT_EQ(get("fan", "mode"), "<-1>");  // -5, and no such property anyway
                      EXPECT_EQ(get("gpu", "temp"), "40");
                      Lines messages;
                      for (const kivtest::LogLine& line : log.lines()) {
                          messages.push_back(line.message);
                      }
                      EXPECT_EQ(messages,
                                (Lines{"KivClient::get_property(fan.speed) - Exception code: -3",
                                       "KivClient::get_property(fan.mode) - Exception code: -5"}));
                  }},
        FaultCase{"FailedAdminSparesOtherCommandsAndTheScenarioItself",
                  "at 0 fail admin pi?g -7 down\n",
                  [] {
                      EXPECT_EQ(kiv_admin("ping", gReply), -1);
                      EXPECT_EQ(kiv_admin("props", gReply), 0);
                      EXPECT_EQ(kiv_admin("scenario", gReply), 0);
                  }},
        FaultCase{"OpenWithoutDescriptor", "at 0 no-descriptor open\n",
                  [] {
                      EXPECT_EQ(kiv_open("*", 511), -1);
                      EXPECT_EQ(kiv_admin("ping", gReply), 0);
                  }},
        FaultCase{"ClearedFaultsAreGone",
                  "at 0 delay get fan.* 20000\n"
                  "at 0 fail get gpu.* -5\n"
                  "at 0 fail admin ping -7\n"
                  "at 0 no-descriptor open\n"
                  "at 0 clear\n",
                  [] {
                      char value[64] = "";
                      EXPECT_EQ(kiv_exec(KIV_OP_GET, "fan", "speed", value, 10000), 0);
                      EXPECT_STREQ(value, "42");
                      EXPECT_EQ(get("gpu", "temp"), "40");
                      EXPECT_EQ(kiv_admin("ping", gReply), 0);
                      int fd = kiv_open("*", 511);
                      EXPECT_GE(fd, 0);
                      if (fd >= 0) close(fd);
                  }}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// The open that starts the clock gets its pipe closed by the step at 0; the
// next open gets a working one.
TEST_F(ScenarioTest, CloseEventsEndsTheOpenPipes) {
    ASSERT_TRUE(play("at 0 close-events\n", {"--start-on-open"}));
    int first = kiv_open("*", 511);
    ASSERT_GE(first, 0);
    char byte;
    EXPECT_EQ(read(first, &byte, 1), 0);
    close(first);

    int second = kiv_open("*", 511);
    ASSERT_GE(second, 0);
    ASSERT_EQ(kiv_admin("emit x=1", gReply), 0);
    char line[4];
    ASSERT_EQ(read(second, line, sizeof line), 4);
    EXPECT_EQ(std::string(line, 4), "x=1\n");
    close(second);
}

// exit ends the daemon like a crash: its socket stays and clients find no
// daemon; end stops it cleanly.
TEST_F(ScenarioTest, ExitAndEndStopTheDaemon) {
    struct Case {
        const char* scenario;
        int status;
        bool socketStays;
    };
    const Case cases[] = {
        {"at 0 exit 7\n", 7, true},
        {"at 0 end\n", 0, false},
    };
    const std::string socket = kivtest::serviceDir() + "/binder/kivd";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        ASSERT_TRUE(play(c.scenario, {"--start-on-open"}));
        int fd = kiv_open("*", 511);  // starts the clock; the daemon goes meanwhile
        if (fd >= 0 && fd != KIV_UNREACHABLE) close(fd);
        EXPECT_EQ(mKivd->waitForExit(), c.status);
        EXPECT_EQ(access(socket.c_str(), F_OK) == 0, c.socketStays);
        EXPECT_EQ(kiv_admin("ping", gReply), KIV_UNREACHABLE);
    }
}

// After the exit step the supervisor starts the daemon again: properties are
// back to the file's, the timeline goes on behind the exit step, and its
// clock still counts from the first start.
TEST_F(ScenarioTest, RestartAfterExitGoesOnWithTheTimeline) {
    ASSERT_TRUE(
        play("at 0 set fan.speed=7\n"
             "at 200ms exit 3\n"
             "at 200ms set gpu.temp=90\n",
             {"--start-on-open", "--restart-after", "1000"}));
    const pid_t supervisor = mKivd->pid();
    int fd = kiv_open("*", 511);
    ASSERT_GE(fd, 0);
    close(fd);

    ASSERT_TRUE(waitForSteps(3));
    auto status = scenarioStatus();
    EXPECT_EQ(status["steps.run"], "3");
    EXPECT_EQ(status["last.line"], "3");
    EXPECT_GE(std::stol(status["time"]), 1200);  // the exit step, then the pause
    EXPECT_EQ(get("fan", "speed"), "42");
    EXPECT_EQ(get("gpu", "temp"), "90");
    EXPECT_EQ(mKivd->pid(), supervisor);
    EXPECT_EQ(kill(supervisor, 0), 0);
}

// Bad scenarios and options stop kivd before it serves, saying where; so
// does anything in them that kivd cannot hold or play as written.
TEST(ScenarioStartTest, BadScenarioOrOptionsStopKivdBeforeServing) {
    using namespace std::string_literals;
    const std::string bad = kivtest::writeTempFile("bad", "at 0 emit x=1\nat 5 explode\n");
    const std::string good = kivtest::writeTempFile("good", "at 0 emit x=1\n");
    // The second line of a scenario whose first is good.
    auto second = [](const std::string& name, const std::string& line) {
        return kivtest::writeTempFile(name, "at 0 emit ok=1\n" + line + "\n");
    };
    const std::string huge = "1" + std::string(400, '0');
    const std::string integers =
        "a ramp of integers goes from -9223372036854775808 to 9223372036854775807 at most, got ";
    const std::string byValue = "a value holds no newline and no NUL, and is valid UTF-8";
    struct Case {
        Lines args;
        std::string error;
    };
    const Case cases[] = {
        {{"--scenario", bad},
         "kivd: bad scenario: %s:2: unknown step 'explode', expected emit, set, delay, fail, "
         "close-events, no-descriptor, exit, clear, end or expect"},
        {{"--scenario", second("expect-get", "at 1s expect get")},
         "kivd: bad scenario: %s:2: expect get needs NAME.PROPERTY, a pattern of one word, got "
         "''"},
        {{"--scenario", kivtest::writeTempFile("exit-4", "at 1s exit 4\nexpect get a.b\n")},
         "kivd: bad scenario: %s:1: exit code 4 is the verdict's"},
        {{"--scenario",
          second("ramp-400", "every 1s from 0 until 2s emit x={ramp 1 " + huge + "}")},
         "kivd: bad scenario: %s:2: " + integers + "'{ramp 1 " + huge + "}'"},
        {{"--scenario",
          second("ramp-65", "every 1s from 0 until 2s set a.b={ramp 0 -9223372036854775809}")},
         "kivd: bad scenario: %s:2: " + integers + "'{ramp 0 -9223372036854775809}'"},
        {{"--scenario",
          second("ramp-decimal", "every 1s from 0 until 2s emit x={ramp 0.5 " + huge + ".5}")},
         "kivd: bad scenario: %s:2: a ramp with decimals goes from -1000000000000 to 1000000000000 "
         "at most, got '{ramp 0.5 " +
             huge + ".5}'"},
        {{"--scenario", second("late", "at 10000000000.001 emit x=1")},
         "kivd: bad scenario: %s:2: expected a TIME of at most 10000000000 ms (some 115 days), got "
         "'10000000000.001'"},
        {{"--scenario", second("slowed", "at 10000000000 emit x=1"), "--speed", "0.001"},
         "kivd: bad scenario: %s:2: the step plays 10000000000000 ms after the start at --speed "
         "0.001, over the maximum of 10000000000 ms"},
        {{"--scenario", second("dense", "every 0.001 from 0 until 10000000000 emit x={n}")},
         "kivd: bad scenario: %s:2: the PERIOD plays every 0.001 ms, faster than the 0.1 ms "
         "between "
         "repetitions that kivd keeps up with"},
        {{"--scenario", second("sped", "every 1 from 0 until 1s emit x={n}"), "--speed", "100"},
         "kivd: bad scenario: %s:2: the PERIOD plays every 0.01 ms at --speed 100, faster than the "
         "0.1 ms between repetitions that kivd keeps up with"},
        {{"--scenario", second("latin1", "at 0 set u.v=\xff\xfe")},
         "kivd: bad scenario: %s:2: not valid UTF-8 at byte 14; write a byte meant as such as "
         "{xHH}"},
        {{"--scenario", second("nul", "at 0 emit x=a\0b"s)},
         "kivd: bad scenario: %s:2: a NUL byte at byte 14; write {x00} where one is meant"},
        {{"--scenario", second("value-latin1", "at 0 set u.v={xff}")},
         "kivd: bad scenario: %s:2: " + byValue},
        {{"--scenario", second("value-nul", "every 1s from 0 until 2s set u.v={n}{x00}")},
         "kivd: bad scenario: %s:2: " + byValue},
        {{"--scenario", second("newline", "at 0 emit x={x0a}y")},
         "kivd: bad scenario: %s:2: an event line cannot hold a newline: it would be two lines"},
        {{"--props", kivtest::writeTempFile("latin1.props", "fan.speed=1\nu.v=\xe9t\xe9\n")},
         "kivd: bad properties file: %s:2: not valid UTF-8 at byte 5"},
        {{"--scenario", kivtest::serviceDir() + "/missing"},
         "kivd: bad scenario: %s: No such file or directory"},
        {{"--speed", "2"}, "kivd: --speed, --start-on-open and --restart-after need --scenario"},
        {{"--scenario", good, "--speed", "0"}, "kivd: --speed: '0' is no factor above 0"},
        {{"--scenario", good, "--restart-after", "1.5"},
         "kivd: --restart-after: '1.5' is no number of milliseconds up to 600000"},
        {{"--calls", kivtest::serviceDir() + "/missing/calls"},
         "kivd: --calls: cannot open '%s': No such file or directory"},
        {{"--calls", kivtest::serviceDir() + "/calls", "--calls-fd", "1"},
         "kivd: --calls and --calls-fd: one call log at most"},
        {{"--calls-fd", "99"}, "kivd: --calls-fd: '99' is no open descriptor"},
        {{"--ready-fd", "2", "--calls-fd", "2"},
         "kivd: --calls-fd and --ready-fd name the same descriptor"},
    };
    for (const Case& c : cases) {
        kivtest::PipedChild kivd(KIVD_PATH, c.args);
        kivd.closeInput();
        EXPECT_EQ(kivd.finish(), 2) << c.error;
        EXPECT_EQ(kivd.out(), "");
        std::string expected = c.error;
        size_t hole = expected.find("%s");
        if (hole != std::string::npos) expected.replace(hole, 2, c.args[1]);
        EXPECT_EQ(kivtest::splitLines(kivd.err()).front(), expected);
    }
}

// However many steps, or however dense: kivd serves at once, and stops on
// SIGTERM as always.
TEST(ScenarioStartTest, LargeScenariosSayReadyAndStopOnSigterm) {
    struct Case {
        const char* label;
        std::string scenario;
        const char* total;
    };
    const Case cases[] = {
        {"Recording", recordingOf(100000), "100001"},
        {"DenseEvery", "every 0.1 from 0 until 10000000000 emit x={n}\n", "100000000000"},
    };
    kivtest::AoutCapture aout;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Kivd kivd({"--scenario", kivtest::writeTempFile(c.label, c.scenario)});
        kivd.child().options().err = kivtest::Child::Stream::kNull;  // a line per step
        ASSERT_TRUE(kivd.start());
        EXPECT_EQ(scenarioStatus()["steps.total"], c.total);
        EXPECT_EQ(kivd.terminate(), 0);
    }
}

// Played much faster than it was recorded, and faster than kivd may manage:
// every step comes, in order, and the end step stops the daemon.
TEST(ScenarioStartTest, RecordingOf100000StepsReplaysEveryStep) {
    constexpr int kSteps = 100000;
    Kivd kivd({"--scenario", kivtest::writeTempFile("recording", recordingOf(kSteps)),
               "--start-on-open", "--speed", "50"});
    kivd.child().options().err = kivtest::Child::Stream::kNull;
    ASSERT_TRUE(kivd.start());
    kivtest::AoutCapture aout;
    const int fd = kiv_open("*", 511);
    ASSERT_GE(fd, 0);
    // kivd drops what a full pipe cannot take: room for a slow reader.
    fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    const Lines lines = readEvents(fd);
    close(fd);
    EXPECT_EQ(kivd.waitForExit(), 0);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kSteps));
    for (int i = 0; i < kSteps; ++i) {
        ASSERT_EQ(lines[i], "rec.n=" + std::to_string(i)) << "line " << i;
    }
}

// Whether `pid` runs kivd (its own name, after the exec) and blocks
// SIGTERM, from /proc/PID/status.
bool kivdBlocksSigterm(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    bool isKivd = false;
    for (std::string line; std::getline(status, line);) {
        if (line == "Name:\tkivd") isKivd = true;
        if (line.rfind("SigBlk:", 0) == 0) {
            return isKivd && (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
        }
    }
    return false;
}

// 300,000 steps at `at`.
std::string stepsAt(const char* at) {
    std::string text;
    for (int i = 0; i < 300000; ++i)
        text += std::string("at ") + at + " emit x=" + std::to_string(i) + "\n";
    return text;
}

// A start that takes long still ends at once on SIGTERM, whether kivd reads
// a large file or plays many steps due at 0.
TEST(ScenarioStartTest, SigtermEndsALongStart) {
    struct Case {
        const char* label;
        std::string scenario;
        std::function<bool(kivtest::Child&)> under;  // where the start is
    };
    const Case cases[] = {
        // main blocks the stop signals before it reads the file.
        {"WhileReading", stepsAt("1000s"),
         [](kivtest::Child& kivd) { return kivdBlocksSigterm(kivd.pid()); }},
        {"WhilePlayingTheStepsDueAtZero", stepsAt("0"),
         [](kivtest::Child& kivd) {
             kivd.pump(100);
             return kivd.err().find("scenario line 1 (1): ") != std::string::npos;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        kivtest::PipedChild kivd(KIVD_PATH,
                                 {"--scenario", kivtest::writeTempFile(c.label, c.scenario)});
        kivd.closeInput();
        ASSERT_TRUE(kivtest::waitUntil([&] { return c.under(kivd); }));
        kivd.signal(SIGTERM);
        EXPECT_EQ(kivd.finish(), 0);
        EXPECT_EQ(kivd.out(), "");  // never ready
    }
}

// A timeline held up for longer than it may lag passes over the overdue
// repetitions of an every line (counted in steps.skipped) but plays every
// at step.
TEST_F(ScenarioTest, LateTimelinePassesOverRepetitionsButNoAtStep) {
    ASSERT_TRUE(
        play("every 10ms from 0 until 60s emit tick={n}\n"
             "at 300ms emit at=1\n"
             "at 400ms emit at=2\n",
             {"--start-on-open"}));
    const int fd = kiv_open("*", 511);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(mKivd->pause());
    // The premise is time itself: while kivd is stopped, its timeline falls
    // behind by more than it may lag (kMaxLag, 1 s).
    const Clock::time_point pausedAt = Clock::now();
    ASSERT_TRUE(kivtest::waitUntil([&] { return Clock::now() > pausedAt + 1500ms; }));
    mKivd->resume();
    EXPECT_TRUE(kivtest::waitUntil([] { return statusNumber("steps.skipped") > 0; }));
    const Lines lines =
        readEvents(fd, [](const Lines& got) { return kivtest::hasLine(got, "at=2"); });
    close(fd);
    EXPECT_TRUE(kivtest::inOrder(lines, {"at=1", "at=2"}));
    long previous = 0;
    for (const std::string& line : lines) {
        if (line.rfind("tick=", 0) != 0) continue;
        const long n = std::stol(line.substr(5));
        EXPECT_GT(n, previous);
        previous = n;
    }
}

// Without a scenario there is no such command.
TEST(ScenarioStartTest, NoScenarioNoScenarioCommand) {
    Kivd kivd;
    ASSERT_TRUE(kivd.start());
    kivtest::AoutCapture aout;
    EXPECT_EQ(kiv_admin("scenario", gReply), -1);
    EXPECT_EQ(kivd.terminate(), 0);
}

}  // namespace
