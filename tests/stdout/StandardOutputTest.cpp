// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// kiv_get prints a parcel dump to standard output on every call. Whatever
// standard output is (closed, a pipe whose reader has gone, a pipe nobody
// reads, a file, /dev/null, a file replaced by a broken pipe meanwhile), the
// calls must succeed promptly and the process must live; and when it works,
// every dump arrives whole. Each case is a fresh probe process against the
// real daemon.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "Support.h"

extern char** environ;

namespace {

enum class Output {
    kOneClosed,           // descriptor 1 closed
    kStandardClosed,      // 0, 1 and 2 closed, as daemons run
    kBrokenPipe,          // a pipe whose reader has gone
    kUndrainedPipe,       // a pipe nobody reads
    kDrainedPipe,         // a pipe read to its end
    kFile,                // a regular file
    kDevNull,             // /dev/null
    kFileThenBrokenPipe,  // a file, until the probe puts a broken pipe in its place
};

struct Case {
    const char* name;
    Output output;
    const char* sigpipe;  // the probe's SIGPIPE: default, handler, blocked or pending
    int calls;
};

bool printsToFile(Output o) { return o == Output::kFile || o == Output::kFileThenBrokenPipe; }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const char* describeProbeExit(int code) {
    switch (code) {
        case 2:
            return "a call failed";
        case 3:
            return "a descriptor of the library took a closed standard descriptor's number";
        case 4:
            return "a SIGPIPE was delivered, or left pending, or the probe's own taken";
        default:
            return "";
    }
}

class StandardOutputTest : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        mKivd = std::make_unique<kivtest::Kivd>(std::vector<std::string>{
            "--props", kivtest::writeTempFile("output.props", "fan.speed=42\n")});
        ASSERT_TRUE(mKivd->start());
    }
    std::unique_ptr<kivtest::Kivd> mKivd;
};

TEST_P(StandardOutputTest, CallsSucceedAndTheProcessLives) {
    const Case& c = GetParam();
    int out[2] = {-1, -1};
    const std::string file = kivtest::serviceDir() + "/printed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    switch (c.output) {
        case Output::kStandardClosed:
            posix_spawn_file_actions_addclose(&actions, 0);
            posix_spawn_file_actions_addclose(&actions, 2);
            [[fallthrough]];
        case Output::kOneClosed:
            posix_spawn_file_actions_addclose(&actions, 1);
            break;
        case Output::kBrokenPipe:
        case Output::kUndrainedPipe:
        case Output::kDrainedPipe:
            ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            if (c.output == Output::kBrokenPipe) {
                close(out[0]);
                out[0] = -1;
            }
            break;
        case Output::kFile:
        case Output::kFileThenBrokenPipe:
            posix_spawn_file_actions_addopen(&actions, 1, file.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
            break;
        case Output::kDevNull:
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            break;
    }
    const std::string calls = std::to_string(c.calls);
    const char* argv[] = {OUTPUT_PROBE, calls.c_str(), c.sigpipe,
                          c.output == Output::kFileThenBrokenPipe ? "broken-pipe-halfway" : nullptr,
                          nullptr};
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, OUTPUT_PROBE, &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (out[1] >= 0) close(out[1]);
    ASSERT_EQ(spawned, 0) << strerror(spawned);

    // The drained pipe is read to its end, which comes when the probe exits.
    std::string printed;
    std::thread reader;
    if (c.output == Output::kDrainedPipe) {
        reader = std::thread([&] {
            char buf[4096];
            for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) != 0;) {
                if (n < 0 && errno != EINTR) break;
                if (n > 0) printed.append(buf, static_cast<size_t>(n));
            }
        });
    }

    // Ending within the deadline is all that is asked of the undrained
    // pipe: without a bound on waiting for room, the probe blocks for good.
    int status = 0;
    const bool ended = kivtest::waitExit(pid, &status);
    if (reader.joinable()) reader.join();
    if (out[0] >= 0) close(out[0]);

    ASSERT_TRUE(ended) << "the probe did not finish its calls";
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << describeProbeExit(WEXITSTATUS(status));

    int dumps = c.calls;
    if (printsToFile(c.output)) {
        printed = readFile(file);
        if (c.output == Output::kFileThenBrokenPipe) dumps = c.calls / 2;
    }
    if (c.output == Output::kDrainedPipe || printsToFile(c.output)) {
        // One reply dump and its newline per call, all alike and whole.
        ASSERT_FALSE(printed.empty());
        ASSERT_EQ(printed.size() % static_cast<size_t>(dumps), 0u) << printed;
        const size_t each = printed.size() / static_cast<size_t>(dumps);
        const std::string first = printed.substr(0, each);
        EXPECT_EQ(first.back(), '\n');
        EXPECT_NE(first.find("Parcel"), std::string::npos) << first;
        for (size_t at = each; at < printed.size(); at += each) {
            ASSERT_EQ(printed.compare(at, each, first), 0) << "dump " << at / each;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Output, StandardOutputTest,
    testing::Values(Case{"DescriptorOneClosed", Output::kOneClosed, "default", 200},
                    Case{"StandardDescriptorsClosed", Output::kStandardClosed, "default", 200},
                    Case{"BrokenPipeDefaultAction", Output::kBrokenPipe, "default", 200},
                    Case{"BrokenPipeHandled", Output::kBrokenPipe, "handler", 200},
                    Case{"BrokenPipeBlocked", Output::kBrokenPipe, "blocked", 200},
                    Case{"BrokenPipeKeepsTheCallersPendingSignal", Output::kBrokenPipe, "pending",
                         200},
                    Case{"UndrainedPipe", Output::kUndrainedPipe, "default", 2000},
                    Case{"DrainedPipeGetsEveryDump", Output::kDrainedPipe, "default", 200},
                    Case{"FileGetsEveryDump", Output::kFile, "default", 200},
                    Case{"DevNull", Output::kDevNull, "default", 200},
                    Case{"FileReplacedByABrokenPipe", Output::kFileThenBrokenPipe, "default", 200}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
