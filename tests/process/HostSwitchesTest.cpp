// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The environment's two switches, as a C program and kiv see them:
// ANDROID_LOG_TAGS sets which log lines show, HOST_BINDER_AOUT where the
// parcel dumps go. A logger or an `aout` sink the program installs itself,
// and kiv's -v, win over them. Each case is a fresh process, which reads
// the switches when it loads the library.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "Support.h"

namespace kivtest {
namespace {

// A priority above every line the probe logs: none shows.
constexpr int kNone = 8;

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class HostSwitches : public testing::Test {
protected:
    void SetUp() override {
        // Whatever the developer's shell set, the cases say what the probes get.
        unsetenv("ANDROID_LOG_TAGS");
        unsetenv("HOST_BINDER_AOUT");
        mKivd = std::make_unique<Kivd>(
            std::vector<std::string>{"--props", writeTempFile("switches.props", "fan.speed=42\n")});
        ASSERT_TRUE(mKivd->start());
    }

    // Runs `argv` to its end with `env` added.
    static Child::Result run(std::vector<std::string> argv, std::vector<std::string> env) {
        Child child({std::move(argv), -1, Child::Stream::kNull, Child::Stream::kPipe,
                     Child::Stream::kPipe});
        child.environment() = std::move(env);
        if (!child.start()) return {-1, "", "cannot start the program"};
        const int status = child.finish();
        return {status, child.out(), child.err()};
    }

    std::unique_ptr<Kivd> mKivd;
};

// --- Which log lines show ----------------------------------------------------

struct LogCase {
    const char* name;
    const char* mode;  // the probe's
    const char* tags;  // ANDROID_LOG_TAGS; null: unset
    // The lowest priority that shows under KIV.API and under kivd.
    int kivApiFrom, kivdFrom;
    const char* warning;  // a text the probe's standard error must hold, or null
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class LogSwitch : public HostSwitches, public testing::WithParamInterface<LogCase> {};

// The probe's "line P" lines under `tag` in `text`, as lines of the host
// logger ("TAG L MM-DD HH:MM:SS PID TID line P") or of its own logger
// ("own TAG P: line P").
std::vector<int> shown(const std::string& text, const std::string& tag, bool own) {
    std::vector<int> priorities;
    for (const std::string& line : splitLines(text)) {
        const std::string head = own ? "own " + tag + " " : tag + " ";
        const size_t at = line.rfind(" line ");
        if (line.compare(0, head.size(), head) != 0 || at == std::string::npos) continue;
        priorities.push_back(atoi(line.c_str() + at + 6));
    }
    return priorities;
}

std::vector<int> from(int lowest) {
    std::vector<int> priorities;
    for (int p = lowest; p <= 7; ++p) priorities.push_back(p);
    return priorities;
}

TEST_P(LogSwitch, ShowsTheLinesItsRulesLetThrough) {
    const LogCase& c = GetParam();
    std::vector<std::string> env;
    if (c.tags != nullptr) env.push_back(std::string("ANDROID_LOG_TAGS=") + c.tags);
    Child::Result result = run({SWITCH_PROBE_PATH, c.mode}, env);
    ASSERT_EQ(result.status, 0) << result.err;
    const bool own = std::string(c.mode) == "own-logger";
    const std::string& lines = own ? result.out : result.err;
    EXPECT_EQ(shown(lines, "KIV.API", own), from(c.kivApiFrom)) << lines;
    EXPECT_EQ(shown(lines, "kivd", own), from(c.kivdFrom)) << lines;
    if (own) {
        // The program's logger took every line: the host layer's wrote none.
        EXPECT_EQ(occurrences(result.err, " line "), 0u) << result.err;
    }
    if (c.warning != nullptr) {
        EXPECT_NE(result.err.find(c.warning), std::string::npos) << result.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, LogSwitch,
    testing::Values(LogCase{"Unset", "plain", nullptr, 4, 4, nullptr},
                    LogCase{"AllSilent", "plain", "*:s", kNone, kNone, nullptr},
                    LogCase{"AllWarnings", "plain", "*:w", 5, 5, nullptr},
                    LogCase{"AllVerbose", "plain", "*:v", 2, 2, nullptr},
                    LogCase{"OneTagOthersSilent", "plain", "KIV.API:e *:s", 6, kNone, nullptr},
                    LogCase{"OneTagMoreThanOthers", "plain", "*:e KIV.API:d", 3, 6, nullptr},
                    LogCase{"OneTagSilent", "plain", "KIV.API:s", kNone, 4, nullptr},
                    LogCase{"RefusedIsIgnored", "plain", "*:s KIV.API", 4, 4,
                            "ANDROID_LOG_TAGS=*:s KIV.API: 'KIV.API' is not TAG:P or *:P"},
                    // A program's own logger keeps every line, as liblog's minimum
                    // priority (the lowest rule) lets them through.
                    LogCase{"OwnLoggerUnset", "own-logger", nullptr, 4, 4, nullptr},
                    LogCase{"OwnLoggerAllWarnings", "own-logger", "*:w", 5, 5, nullptr},
                    LogCase{"OwnLoggerAllSilent", "own-logger", "*:s", kNone, kNone, nullptr},
                    LogCase{"OwnLoggerGetsTheLowestRule", "own-logger", "KIV.API:e *:s", 6, 6,
                            nullptr}),
    [](const testing::TestParamInfo<LogCase>& info) { return info.param.name; });

// --- Where the parcel dumps go -----------------------------------------------

struct AoutCase {
    const char* name;
    const char* mode;  // the probe's
    const char* aout;  // HOST_BINDER_AOUT, "DIR/" for the test's directory; null: unset
    // The dumps ("Parcel(" lines) on standard output, standard error and in
    // the file; on standard output after "sink: " in the sink mode.
    size_t out, err, file;
    const char* warning;        // a text the probe's standard error must hold, or null
    bool stderrClosed = false;  // the probe runs with descriptor 2 closed
};

void PrintTo(const AoutCase& c, std::ostream* os) { *os << c.name; }

class AoutSwitch : public HostSwitches, public testing::WithParamInterface<AoutCase> {};

TEST_P(AoutSwitch, SendsTheDumpsWhereItSays) {
    const AoutCase& c = GetParam();
    const std::string dir = serviceDir() + "/";
    const std::string file = dir + "dumps.txt";
    const std::string before = "written before the probe ran\n";
    { std::ofstream(file) << before; }
    std::vector<std::string> env;
    if (c.aout != nullptr) {
        std::string aout = c.aout;
        if (aout.compare(0, 4, "DIR/") == 0) aout = dir + aout.substr(4);
        env.push_back("HOST_BINDER_AOUT=" + aout);
    }
    std::vector<std::string> argv = {SWITCH_PROBE_PATH, c.mode};
    if (c.stderrClosed)
        argv = {"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>&-", SWITCH_PROBE_PATH, c.mode};
    Child::Result result = run(argv, env);
    ASSERT_EQ(result.status, 0) << result.err;

    const bool sink = std::string(c.mode) == "sink";
    EXPECT_EQ(occurrences(result.out, sink ? "sink: Parcel(" : "Parcel("), c.out) << result.out;
    if (sink) {
        EXPECT_EQ(occurrences(result.out, "Parcel("), c.out) << result.out;
    }
    EXPECT_EQ(occurrences(result.err, "Parcel("), c.err) << result.err;
    const std::string written = readFile(file);
    EXPECT_EQ(written.compare(0, before.size(), before), 0) << "the file was not appended to";
    EXPECT_EQ(occurrences(written, "Parcel("), c.file) << written;
    // With standard error closed, a file opened on its number would take
    // the log lines too.
    EXPECT_EQ(occurrences(written, " line "), 0u) << written;
    if (c.warning != nullptr) {
        EXPECT_NE(result.err.find(c.warning), std::string::npos) << result.err;
    }
}

// A ping prints two dumps, its request and its reply; the sink mode pings
// twice, once with its sink and once without.
INSTANTIATE_TEST_SUITE_P(
    Destinations, AoutSwitch,
    testing::Values(AoutCase{"Unset", "plain", nullptr, 2, 0, 0, nullptr},
                    AoutCase{"Stdout", "plain", "stdout", 2, 0, 0, nullptr},
                    AoutCase{"Stderr", "plain", "stderr", 0, 2, 0, nullptr},
                    AoutCase{"Off", "plain", "off", 0, 0, 0, nullptr},
                    AoutCase{"File", "plain", "DIR/dumps.txt", 0, 0, 2, nullptr},
                    AoutCase{"FileWithStandardErrorClosed", "plain", "DIR/dumps.txt", 0, 0, 2,
                             nullptr, true},
                    AoutCase{"FileThatCannotBeOpened", "plain", "DIR/missing/dumps.txt", 0, 0, 0,
                             "HOST_BINDER_AOUT: cannot open"},
                    AoutCase{"UnknownWord", "plain", "dumps.txt", 0, 0, 0,
                             "HOST_BINDER_AOUT=dumps.txt: expected off, stdout, stderr or a path"},
                    // The program's sink takes every dump while it is installed; then
                    // they go where the environment says.
                    AoutCase{"SinkThenStderr", "sink", "stderr", 2, 2, 0, nullptr},
                    AoutCase{"SinkThenOff", "sink", "off", 2, 0, 0, nullptr},
                    AoutCase{"SinkThenFile", "sink", "DIR/dumps.txt", 2, 0, 2, nullptr}),
    [](const testing::TestParamInfo<AoutCase>& info) { return info.param.name; });

// --- kiv ---------------------------------------------------------------------

struct KivCase {
    const char* name;
    std::vector<std::string> args;
    const char* expected;  // in what kiv writes
};

void PrintTo(const KivCase& c, std::ostream* os) { *os << c.name; }

class KivSwitches : public HostSwitches, public testing::WithParamInterface<KivCase> {};

// kiv routes the library's output itself: with both switches as quiet as
// they go, -v still shows the dumps and log lines, and without it kiv still
// learns the exception it reports.
TEST_P(KivSwitches, WinOverTheEnvironment) {
    const KivCase& c = GetParam();
    std::vector<std::string> argv = {KIV_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child::Result result = run(argv, {"ANDROID_LOG_TAGS=*:s", "HOST_BINDER_AOUT=off"});
    const std::string written = result.out + result.err;
    EXPECT_NE(written.find(c.expected), std::string::npos) << written;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KivSwitches,
    testing::Values(KivCase{"VerboseDumps", {"-v", "admin", "ping"}, "Parcel("},
                    KivCase{"VerboseLogLines",
                            {"-v", "get", "fan", "nosuch"},
                            "KivClient::get_property(fan.nosuch) - Exception code: -3"},
                    KivCase{"ExceptionReported", {"get", "fan", "nosuch"}, "exception -3"}),
    [](const testing::TestParamInfo<KivCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kivtest
