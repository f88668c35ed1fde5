// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "EventHub.h"

namespace kivd {
namespace {

// Drives an EventHub over real pipes: a test opens some with a filter and an owner, publishes
// lines, then compares what drain() reads with publish's return value and the counts of stats().
// Publishing and reading take turns on one thread, so a pipe fills up when a test leaves it
// unread. The fixture keeps the read ends and closes those still open at the end of a test.
struct Drained {
    std::string data;
    bool eof = false;
};

// Everything the pipe holds now; the hub's writes are done when publish returns.
Drained drain(int fd) {
    // Without O_NONBLOCK the last read would wait for more data as long as the hub holds the write
    // end. The flag stays set on the pipe's read end afterwards.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    Drained out;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.data.append(buffer, static_cast<size_t>(n));
        } else {
            // 0 means that no write end is left; -1 is what an empty pipe gives while the hub
            // still holds it open. This tells an ended stream from a quiet one.
            out.eof = n == 0;
            return out;
        }
    }
}

class EventHubTest : public testing::Test {
protected:
    // Writing to a pipe whose reader has gone raises SIGPIPE, which ends the process by default.
    // Ignored, it leaves the write to fail with EPIPE.
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
    void TearDown() override {
        for (int fd : mFds) close(fd);
    }
    // The fixture owns the descriptor. A test that wants it closed early must use closeReader, or
    // TearDown closes the same number again.
    int openPipe(const std::string& filter, pid_t owner = 100) {
        int fd = mHub.open(filter, owner);
        EXPECT_GE(fd, 0);
        if (fd >= 0) mFds.push_back(fd);
        return fd;
    }
    // fd must come from openPipe and still be in mFds: find would otherwise return end(), which
    // erase must not be given.
    void closeReader(int fd) {
        close(fd);
        mFds.erase(std::find(mFds.begin(), mFds.end(), fd));
    }

    EventHub mHub;
    std::vector<int> mFds;
};

// "*" takes each line, even one without '='. Other filters are compared with the start of the key,
// the text before the first '=': "fanatic=2" reaches "fan" but not "fan.speed", and "" takes "=5"
// with its empty key but not "fan.speed".
TEST_F(EventHubTest, FansOutByKeyPrefix) {
    const std::vector<std::string> filters = {"*", "fan", "fan.speed", "gpu", ""};
    std::map<std::string, int> fds;
    for (const std::string& f : filters) fds[f] = openPipe(f);

    struct Case {
        const char* line;
        std::vector<std::string> takers;
    };
    const Case cases[] = {
        {"fan.speed=1", {"*", "fan", "fan.speed", ""}},
        {"fanatic=2", {"*", "fan", ""}},
        {"fa=3", {"*", ""}},
        {"gpu=a=b", {"*", "gpu", ""}},
        {"=5", {"*", ""}},
        {"x=fan.speed=1", {"*", ""}},  // only the key counts
        {"fan.speed", {"*"}},          // no key without '='
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(mHub.publish(c.line), c.takers.size());
        for (const std::string& f : filters) {
            bool takes = std::find(c.takers.begin(), c.takers.end(), f) != c.takers.end();
            EXPECT_EQ(drain(fds[f]).data, takes ? std::string(c.line) + "\n" : "")
                << "filter " << f;
        }
    }
}

TEST_F(EventHubTest, FullPipeLosesTheLineForThatReaderOnly) {
    int small = openPipe("*");
    int roomy = openPipe("*");
    // The kernel may round the size up, so the test counts the lines that fit instead of assuming
    // 4096 / 100 = 40.
    ASSERT_GT(fcntl(small, F_SETPIPE_SZ, 4096), 0);
    const std::string line = "fan.speed=" + std::string(89, '7');  // 100 bytes with '\n'

    // Counts the lines both pipes took. The publish that ends the loop still reached roomy, so if
    // 40 were counted, small has sent 40 and lost 1, and roomy has sent 41. The limit of 1000
    // keeps the loop from running on.
    size_t published = 0;
    while (mHub.publish(line) == 2) ASSERT_LT(++published, 1000u) << "the small pipe never filled";

    EventHub::Stats stats = mHub.stats();
    ASSERT_EQ(stats.pipes.size(), 2u);
    EXPECT_EQ(stats.open, 2u);
    EXPECT_EQ(stats.lost, 1u);
    // The pipes are listed in the order they were opened: small is 0, roomy is 1.
    EXPECT_EQ(stats.pipes[0].lost, 1u);
    EXPECT_EQ(stats.pipes[0].sent, published);
    EXPECT_EQ(stats.pipes[1].lost, 0u);
    EXPECT_EQ(stats.pipes[1].sent, published + 1);

    // What arrived are whole lines only, and the reader that caught up gets the next one.
    std::string expected;
    for (size_t i = 0; i < published; ++i) expected += line + "\n";
    EXPECT_EQ(drain(small).data, expected);
    EXPECT_EQ(mHub.publish(line), 2u);
    EXPECT_EQ(drain(small).data, line + "\n");
    drain(roomy);
}

TEST_F(EventHubTest, ReaderThatWentIsDropped) {
    int stays = openPipe("*");
    closeReader(openPipe("*"));
    EXPECT_EQ(mHub.publish("a=1"), 1u);
    EXPECT_EQ(drain(stays).data, "a=1\n");

    // Also seen without a line being sent.
    closeReader(openPipe("fan"));
    EventHub::Stats stats = mHub.stats();
    EXPECT_EQ(stats.open, 1u);
    // A running total: the "*" reader that went first and the "fan" reader just closed.
    EXPECT_EQ(stats.dropped, 2u);
}

TEST_F(EventHubTest, LineGoesWholeOrToNoPipeAtAll) {
    int all = openPipe("*");
    int keyed = openPipe("k");
    int other = openPipe("x");
    struct Case {
        const char* name;
        size_t length;  // without the newline
        bool sent;
    };
    const Case cases[] = {
        {"Longest", kMaxEventLine, true},
        {"OneOver", kMaxEventLine + 1, false},
        {"ThreePipeBufs", 3 * PIPE_BUF, false},
        {"OverAPipeBuffer", 65 * 1024, false},
    };
    // Adds up over the cases, as the hub's counts do: three refused lines for two pipes make 6 in
    // the end, 3 for each. The pipe with filter "x" loses nothing, since the key "k" is not meant
    // for it.
    uint64_t lost = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = "k=" + std::string(c.length - 2, 'v');
        EXPECT_EQ(EventHub::fitsWhole(line), c.sent);
        EXPECT_EQ(mHub.publish(line), c.sent ? 2u : 0u);
        const std::string expected = c.sent ? line + "\n" : "";
        EXPECT_EQ(drain(all).data, expected);
        EXPECT_EQ(drain(keyed).data, expected);
        EXPECT_EQ(drain(other).data, "");
        if (!c.sent) lost += 2;  // once for each pipe that would have taken it

        EventHub::Stats stats = mHub.stats();
        EXPECT_EQ(stats.lost, lost);
        EXPECT_EQ(stats.pipes[0].lost, lost / 2);
        EXPECT_EQ(stats.pipes[1].lost, lost / 2);
        EXPECT_EQ(stats.pipes[2].lost, 0u);
        EXPECT_EQ(stats.open, 3u) << "no reader is cut off";
        // A refused line must leave the pipes usable, so a short one has to get through right
        // after it.
        EXPECT_EQ(mHub.publish("k=next"), 2u);
        EXPECT_EQ(drain(all).data, "k=next\n");
        drain(keyed);
    }
}

TEST_F(EventHubTest, LaggingReaderOfLongestLinesGetsWholeLinesAndTheRestIsCounted) {
    int lagging = openPipe("*");
    // Must be too small for all 26 lines, which the ASSERT_LT below checks; otherwise nothing
    // would be lost.
    ASSERT_GT(fcntl(lagging, F_SETPIPE_SZ, 4 * PIPE_BUF), 0);
    // Distinct lines of the longest size, so that a torn one could not pass for another.
    std::vector<std::string> lines;
    for (char c = 'a'; c <= 'z'; ++c)
        lines.push_back(c + std::string("=") + std::string(kMaxEventLine - 2, c));
    size_t took = 0;
    // With a single pipe publish returns 1 or 0, so the sum is the number of lines taken.
    for (const std::string& line : lines) took += mHub.publish(line);
    ASSERT_LT(took, lines.size()) << "the pipe never filled";

    const std::string data = drain(lagging).data;
    ASSERT_EQ(data.size() % (kMaxEventLine + 1), 0u) << "a line arrived in part";
    const size_t arrived = data.size() / (kMaxEventLine + 1);
    EXPECT_EQ(arrived, took);
    for (size_t i = 0; i < arrived; ++i) {
        // Compared by position: nothing is read meanwhile and the lines are equally long, so once
        // one finds no room the later ones do not fit either. What arrived is the first lines,
        // without a gap.
        EXPECT_EQ(data.substr(i * (kMaxEventLine + 1), kMaxEventLine + 1), lines[i] + "\n");
    }
    EXPECT_EQ(mHub.stats().lost, lines.size() - arrived);
}

TEST_F(EventHubTest, PipesAreBoundedPerProcessAndClosedOnesFreeTheirPlace) {
    std::vector<int> mine;
    for (size_t i = 0; i < kMaxPipesPerProcess; ++i) mine.push_back(openPipe("*", 1));
    // Asks the hub directly, because openPipe counts a negative result as a test failure.
    EXPECT_EQ(mHub.open("*", 1), -EDQUOT);
    const int theirs = openPipe("*", 2);
    EXPECT_GE(theirs, 0) << "another process has places of its own";

    closeReader(mine.back());
    // The freed place must be found by open itself, as no publish or stats() comes between.
    const int again = openPipe("*", 1);
    EXPECT_GE(again, 0);
    EXPECT_EQ(mHub.open("*", 1), -EDQUOT);
    // The full set of process 1, with its replaced pipe, and the one of process 2.
    EXPECT_EQ(mHub.closeAll(), kMaxPipesPerProcess + 1);
    EXPECT_GE(openPipe("*", 1), 0);
}

// The test still holds the read ends, so the end of file comes from the hub closing its write
// ends. Publishing afterwards is allowed and reaches nobody.
TEST_F(EventHubTest, CloseAllEndsEveryStream) {
    int a = openPipe("*");
    int b = openPipe("fan");
    EXPECT_EQ(mHub.closeAll(), 2u);
    EXPECT_TRUE(drain(a).eof);
    EXPECT_TRUE(drain(b).eof);
    EXPECT_EQ(mHub.stats().open, 0u);
    EXPECT_EQ(mHub.publish("fan=1"), 0u);
}

}  // namespace
}  // namespace kivd
