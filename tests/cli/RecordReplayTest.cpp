// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// kiv record against a scenario, and the recording played back by kivd.
#include <gtest/gtest.h>

#include <fstream>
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

// The steps of a recording; fails the test on any other line.
std::vector<Step> readRecording(const std::string& path) {
    std::ifstream in(path);
    std::string header;
    std::getline(in, header);
    EXPECT_EQ(header.rfind("# kiv record, ", 0), 0u) << header;
    std::vector<Step> steps;
    for (std::string text; std::getline(in, text);) {
        // at S.MMMs emit LINE
        size_t dot = text.find('.'), unit = text.find("s emit ");
        if (text.rfind("at ", 0) != 0 || dot == std::string::npos || unit != dot + 4) {
            ADD_FAILURE() << "not a recorded step: " << text;
            continue;
        }
        long ms = std::stol(text.substr(3, dot - 3)) * 1000 + std::stol(text.substr(dot + 1, 3));
        steps.push_back({ms, text.substr(unit + 7)});
    }
    return steps;
}

// Records `count` events from a daemon that starts its clock at the
// recorder's open.
std::vector<Step> record(const std::string& scenario, const std::string& file, int count) {
    Kivd kivd({"--scenario", scenario, "--start-on-open"});
    EXPECT_TRUE(kivd.start());
    kivtest::PipedChild kiv(KIV_PATH, {"record", file, "-n", std::to_string(count)});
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
