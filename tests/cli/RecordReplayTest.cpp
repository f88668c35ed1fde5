// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// kiv record against a scenario, and the recording played back by kivd.
#include <gtest/gtest.h>
#include <kivc/kivc.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Support.h"

namespace {

using kivtest::Kivd;
using kivtest::Lines;

struct Step {
    long ms;
    std::string line;  // as written, escaped
};

// "at S.MMMs " and the rest of the step; -1 for a line of another form.
long stepTime(const std::string& text, std::string* rest) {
    size_t dot = text.find('.'), unit = text.find("s ");
    if (text.rfind("at ", 0) != 0 || dot == std::string::npos || unit != dot + 4) return -1;
    *rest = text.substr(unit + 2);
    return std::stol(text.substr(3, dot - 3)) * 1000 + std::stol(text.substr(dot + 1, 3));
}

// The emit steps of a recording; fails the test on any other line but the
// header and the end step that closes it, no earlier than the last event.
std::vector<Step> readRecording(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string header;
    std::getline(in, header);
    EXPECT_EQ(header.rfind("# kiv record, ", 0), 0u) << header;
    std::vector<Step> steps;
    long endMs = -1;
    for (std::string text; std::getline(in, text);) {
        std::string rest;
        const long ms = stepTime(text, &rest);
        if (ms >= 0 && endMs < 0 && rest.rfind("emit ", 0) == 0) {
            steps.push_back({ms, rest.substr(5)});
        } else if (ms >= 0 && endMs < 0 && rest == "end") {
            endMs = ms;
        } else {
            ADD_FAILURE() << "not a recorded step: " << text;
        }
    }
    EXPECT_GE(endMs, steps.empty() ? 0 : steps.back().ms) << "the end step";
    return steps;
}

// The lines of an event pipe, to its end.
Lines readToEnd(int fd) {
    std::string text;
    char chunk[4096];
    const auto end = std::chrono::steady_clock::now() + kivtest::kDeadline;
    for (pollfd pipe = {fd, POLLIN, 0}; std::chrono::steady_clock::now() < end;) {
        if (poll(&pipe, 1, 100) <= 0) continue;
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    return kivtest::splitLines(text);
}

// Records `count` events from a daemon that starts its clock at the
// recorder's open, until the count (or the options `until`) says so.
std::vector<Step> record(const std::string& scenario, const std::string& file, int count,
                         Lines until = {}) {
    Kivd kivd({"--scenario", scenario, "--start-on-open"});
    EXPECT_TRUE(kivd.start());
    if (until.empty()) until = {"-n", std::to_string(count)};
    Lines args = {"record", file};
    args.insert(args.end(), until.begin(), until.end());
    kivtest::PipedChild kiv(KIV_PATH, args);
    kiv.closeInput();
    EXPECT_EQ(kiv.finish(), 0) << kiv.err();
    EXPECT_EQ(kivtest::splitLines(kiv.out()).back(),
              "recorded " + std::to_string(count) + " events in " + file);
    EXPECT_EQ(kivd.terminate(), 0);
    return readRecording(file);
}

TEST(RecordReplayTest, ReplayGivesTheSameLinesInOrderAtTheirTimes) {
    const std::string source =
        kivtest::writeTempFile("source",
                               "at 0 emit fan.speed=1\n"
                               "at 100ms emit note=a {{brace} and {{{{double}} =x\n"
                               "every 100ms from 200ms until 500ms emit tick={n}\n"
                               "at 600ms set fan.mode=manual\n");
    const std::string first = kivtest::serviceDir() + "/first";
    const std::string second = kivtest::serviceDir() + "/second";

    std::vector<Step> recorded = record(source, first, 6);
    ASSERT_EQ(recorded.size(), 6u);
    const Lines lines = {"fan.speed=1", "note=a {{brace} and {{{{double}} =x",
                         "tick=1",      "tick=2",
                         "tick=3",      "fan.mode=manual"};
    const long atMs[] = {0, 100, 200, 300, 400, 600};
    for (size_t i = 0; i < recorded.size(); ++i) {
        EXPECT_EQ(recorded[i].line, lines[i]);
        // The recorder's clock starts before the daemon's.
        EXPECT_GE(recorded[i].ms, atMs[i]) << lines[i];
        EXPECT_LT(recorded[i].ms, atMs[i] + 10000) << lines[i];
    }

    std::vector<Step> replayed = record(first, second, 6);
    ASSERT_EQ(replayed.size(), recorded.size());
    for (size_t i = 0; i < replayed.size(); ++i) {
        EXPECT_EQ(replayed[i].line, recorded[i].line);
        EXPECT_GE(replayed[i].ms, recorded[i].ms) << recorded[i].line;
        EXPECT_LT(replayed[i].ms, recorded[i].ms + 10000) << recorded[i].line;
    }
}

// Every line the pipe carries comes back from the replay byte for byte,
// those that the library's callbacks drop or cut, or that a scenario line
// cannot hold as they are, included; and the replay ends where the
// recording did. The source writes each line its own way.
TEST(RecordReplayTest, ReplayGivesBackEveryLineByteForByte) {
    using namespace std::string_literals;
    const std::string big = "big=" + std::string(4000, 'v');
    struct Case {
        const char* label;
        std::string sent;     // the bytes of the event line
        std::string written;  // in the source scenario
    };
    const Case cases[] = {
        {"NoEquals", "no equals sign", "no equals sign"},
        {"TrailingCarriageReturn", "cr=1\r", "cr=1{cr}"},
        {"Tabs", "tab=\ta\tb\t", "tab=\ta\tb\t"},
        {"Escape", "esc=\x1b[1mbold\x1b[0m", "esc={x1b}[1mbold{x1b}[0m"},
        {"Backslashes", "path=C:\\dir\\n\\x41\\", "path=C:\\dir\\n\\x41\\"},
        {"OpeningBraces", "brace={n} {{x} {", "brace={{n} {{{{x} {{"},
        {"ClosingBraces", "close=}} }", "close=}} }"},
        {"EmptyValue", "empty=", "empty="},
        {"LeadingAndTrailingBlanks", "  lead=1 ", "  lead=1 "},
        {"LongValue", big, big},
        {"Utf8", "temp=40 \u00b0C \u00dcn\u00efc\u00f6d\u00e9 \U0001f525",
         "temp=40 \u00b0C \u00dcn\u00efc\u00f6d\u00e9 \U0001f525"},
        {"NotUtf8", "raw=\xff\xfe\xc3(", "raw={xff}{xFE}{xc3}("},
        {"Nul", "nul=a\0b"s, "nul=a{x00}b"},
    };
    std::string source;
    for (const Case& c : cases) source += "at 0 emit " + c.written + "\n";
    const std::string recording = kivtest::serviceDir() + "/every-line";
    // The replay's end step then comes half a second after its first open:
    // one due at once could end kivd before that open is answered.
    const std::vector<Step> recorded =
        record(kivtest::writeTempFile("every-line", source), recording,
               static_cast<int>(std::size(cases)), {"--for", "0.5"});
    ASSERT_EQ(recorded.size(), std::size(cases));
    std::ifstream in(recording, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char c : text) {
        EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n')
            << "a control byte in the recording: " << static_cast<int>(c);
    }

    Kivd replay({"--scenario", recording, "--start-on-open"});
    ASSERT_TRUE(replay.start());
    kivtest::AoutCapture aout;  // the open's parcel dumps
    const int fd = kiv_open("*", 511);
    ASSERT_GE(fd, 0);
    const Lines lines = readToEnd(fd);  // the end step stops the replay
    close(fd);
    EXPECT_EQ(replay.waitForExit(), 0);
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], cases[i].sent)
            << cases[i].label << ", recorded as " << recorded[i].line;
    }
}

// NAMEs are prefixes of the key, the text before the first '='; a line
// without one reaches no NAME.
TEST(RecordReplayTest, NamesTakeTheLinesWhoseKeyStartsWithOne) {
    const std::string source = kivtest::writeTempFile(
        "names",
        "at 0 emit fan.speed=1\nat 0 emit fan\nat 0 emit gpu.temp=2\nat 0 emit x=fan.mode=3\n"
        "at 0 emit fanatic=4\nat 0 emit thermal.cpu=5\n");
    Kivd kivd({"--scenario", source, "--start-on-open"});
    ASSERT_TRUE(kivd.start());
    const std::string file = kivtest::serviceDir() + "/names";
    kivtest::PipedChild kiv(KIV_PATH, {"record", file, "-n", "3", "fan", "thermal"});
    kiv.closeInput();
    EXPECT_EQ(kiv.finish(), 0) << kiv.err();
    Lines lines;
    for (const Step& step : readRecording(file)) lines.push_back(step.line);
    EXPECT_EQ(lines, (Lines{"fan.speed=1", "fanatic=4", "thermal.cpu=5"}));
    EXPECT_EQ(kivd.terminate(), 0);
}

TEST(RecordReplayTest, ListenTimestampsCountFromTheStart) {
    const std::string scenario = kivtest::writeTempFile(
        "ticks", "every 200ms from 0 until 600ms emit fan.tick={n}\nat 1s end\n");
    Kivd kivd({"--scenario", scenario, "--start-on-open"});
    ASSERT_TRUE(kivd.start());
    kivtest::PipedChild kiv(KIV_PATH, {"listen", "--timestamps", "-n", "3", "fan"});
    kiv.closeInput();
    EXPECT_EQ(kiv.finish(), 0) << kiv.err();
    long previous = -1;
    int seen = 0;
    for (const std::string& line : kivtest::splitLines(kiv.out())) {
        size_t dot = line.find('.'), unit = line.find("s fan.tick=");
        if (dot == std::string::npos || unit != dot + 4) continue;  // a parcel dump
        long ms = std::stol(line.substr(0, dot)) * 1000 + std::stol(line.substr(dot + 1, 3));
        EXPECT_EQ(line.substr(unit + 2), "fan.tick=" + std::to_string(++seen));
        EXPECT_GE(ms, 200 * (seen - 1)) << line;
        EXPECT_GE(ms, previous) << line;
        previous = ms;
    }
    EXPECT_EQ(seen, 3) << kiv.out();
    EXPECT_EQ(kivd.waitForExit(), 0);
}

TEST(RecordReplayTest, AnUnwritableFileIsRefusedBeforeListening) {
    kivtest::PipedChild kiv(KIV_PATH, {"record", "/nonexistent/events"});
    kiv.closeInput();
    EXPECT_EQ(kiv.finish(), 1);
    EXPECT_EQ(kivtest::splitLines(kiv.out()).back(),
              "error: cannot write /nonexistent/events: No such file or directory");
}

}  // namespace
