// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The listener against a daemon the test scripts: the test holds the write
// end of every pipe handed out, so it decides how lines are split, when a
// stream ends, and where the listener is when it is stopped.
#include <errno.h>
#include <gtest/gtest.h>
#include <kivc/kivc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "EventProbe.h"
#include "FakeKivd.h"
#include "Support.h"

namespace {

using namespace std::chrono_literals;
using evtest::readerClosed;
using evtest::Recorder;
using evtest::recordingCallback;
using evtest::Registrations;
using evtest::writeAll;
using kivtest::Background;
using kivtest::countNamed;
using kivtest::isAsleep;
using kivtest::threadsNamed;
using kivtest::waitUntil;

// The process's peak resident size so far, in kB.
long peakResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmHWM:") == 0) return atol(line.c_str() + 6);
    }
    return -1;
}

size_t unread(int writer) {
    int n = 0;
    return ioctl(writer, FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
}

class ListenerStream : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder::instance().clear();
        mDaemon = kivtest::FakeKivd::forEvents();
        ASSERT_NE(mDaemon, nullptr);
    }

    void TearDown() override {
        mRegistrations.removeAll();
        for (int fd : mWriters) close(fd);
    }

    // The write end of the next pipe the listener asks for.
    int nextWriter() {
        int fd = mDaemon->takeWriter();
        if (fd >= 0) mWriters.push_back(fd);
        return fd;
    }

    void closeWriter(int fd) {
        for (auto it = mWriters.begin(); it != mWriters.end(); ++it) {
            if (*it == fd) {
                mWriters.erase(it);
                break;
            }
        }
        close(fd);
    }

    android::sp<kivtest::FakeKivd> mDaemon;
    Registrations mRegistrations;
    std::vector<int> mWriters;
};

TEST_F(ListenerStream, TwoLinesInOneWriteAreTwoDispatchesInOrder) {
    mRegistrations.add("fan", recordingCallback(0));
    mRegistrations.add("cpu", recordingCallback(1));
    int writer = nextWriter();
    ASSERT_GE(writer, 0);

    ASSERT_TRUE(writeAll(writer, "fan=1\ncpu=2\n"));
    ASSERT_TRUE(Recorder::instance().waitForCount(2));
    std::vector<evtest::Call> calls = Recorder::instance().calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].slot, 0);
    EXPECT_EQ(calls[0].text, "1\n");
    EXPECT_EQ(calls[1].slot, 1);
    EXPECT_EQ(calls[1].key, "cpu");
    EXPECT_EQ(calls[1].text, "2\n");
    std::vector<pid_t> listener = kivtest::threadsNamed("fan");
    ASSERT_EQ(listener.size(), 1u);
    EXPECT_EQ(calls[0].tid, listener[0]);
    EXPECT_EQ(calls[1].tid, listener[0]);
}

TEST_F(ListenerStream, LastLineWithoutNewlineGoesOutWhenThePipeEnds) {
    kivtest::LogCapture log;
    mRegistrations.add("fan", recordingCallback(0));
    int writer = nextWriter();
    ASSERT_GE(writer, 0);

    ASSERT_TRUE(writeAll(writer, "fan=1\nfan=2"));
    ASSERT_TRUE(Recorder::instance().waitForCount(1));
    closeWriter(writer);
    ASSERT_TRUE(Recorder::instance().waitForCount(2));
    std::vector<evtest::Call> calls = Recorder::instance().calls();
    EXPECT_EQ(calls[0].text, "1\n");
    EXPECT_EQ(calls[1].text, "2");
    EXPECT_EQ(calls[1].value, 2);

    // The end of the stream is no failure: a new pipe is asked for silently.
    int next = nextWriter();
    ASSERT_GE(next, 0);
    ASSERT_TRUE(writeAll(next, "fan=3\n"));
    ASSERT_TRUE(Recorder::instance().waitForCount(3));
    EXPECT_EQ(Recorder::instance().calls()[2].text, "3\n");
    EXPECT_TRUE(log.tagged("KIVClientThread").empty());
}

TEST_F(ListenerStream, LongLinesArriveWhole) {
    mRegistrations.add("fan", recordingCallback(0));
    int writer = nextWriter();
    ASSERT_GE(writer, 0);

    // Longer than the pipe holds, and growing, so the line buffer is
    // refilled and grown while a line is being read.
    const std::vector<std::string> values = {"7" + std::string(100 * 1024, 'a') + "\n",
                                             "8" + std::string(250 * 1024, 'b') + "\n", "9\n",
                                             "10" + std::string(5000, 'c') + "\n"};
    std::string stream;
    for (const std::string& value : values) stream += "fan=" + value;
    std::thread feeder([&] { writeAll(writer, stream); });
    bool arrived = Recorder::instance().waitForCount(values.size());
    feeder.join();
    ASSERT_TRUE(arrived);

    std::vector<evtest::Call> calls = Recorder::instance().calls();
    ASSERT_EQ(calls.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(calls[i].text.size(), values[i].size()) << "line " << i;
        EXPECT_TRUE(calls[i].text == values[i]) << "line " << i;
        EXPECT_EQ(calls[i].value, atoi(values[i].c_str()));
    }
}

TEST_F(ListenerStream, RemovalEndsABlockedRead) {
    int fan = mRegistrations.add("fan", recordingCallback(0));
    int writer = nextWriter();
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(writeAll(writer, "fan=1\n"));
    ASSERT_TRUE(Recorder::instance().waitForCount(1));
    pid_t listener = Recorder::instance().calls()[0].tid;
    ASSERT_TRUE(waitUntil([&] { return kivtest::isAsleep(listener); }));

    kivtest::Background removal([&] { mRegistrations.remove(fan); });
    removal.finish("a removal while the listener reads");
    EXPECT_TRUE(readerClosed(writer));
    EXPECT_TRUE(waitUntil([] { return kivtest::countNamed("fan") == 0; }));
    EXPECT_EQ(mDaemon->pipesHandedOut(), 1);
}

// The daemon does not answer the listener's open: the removal returns all the
// same, and the listener ends by itself once the open returns, closing the
// pipe it got unread and asking for no other.
TEST_F(ListenerStream, RemovalDuringAnOpenReturnsAndTheListenerEndsLater) {
    mDaemon->hold(kivtest::kOpen);
    int fan = mRegistrations.add("fan", recordingCallback(0));
    ASSERT_TRUE(waitUntil([&] { return mDaemon->held(kivtest::kOpen) == 1; }));

    kivtest::LogCapture log;
    kivtest::Background removal([&] { mRegistrations.remove(fan); });
    // A removal that waits for the listener never returns while the open is held.
    bool returned = waitUntil([&] { return removal.done(); });
    mDaemon->release(kivtest::kOpen);
    removal.finish("a removal during an open");
    ASSERT_TRUE(returned) << "the removal waited for the held open";
    EXPECT_EQ(log.count("KIV.API", "Stopping thread..."), 1u);

    int writer = nextWriter();
    ASSERT_GE(writer, 0);
    // A line for a listener that is gone (the write fails once the pipe has
    // no reader): it is never dispatched.
    writeAll(writer, "fan=1\n");
    EXPECT_TRUE(waitUntil([&] { return readerClosed(writer); }));
    EXPECT_TRUE(waitUntil([] { return kivtest::countNamed("fan") == 0; }));
    EXPECT_EQ(Recorder::instance().count(), 0u);
    EXPECT_EQ(mDaemon->pipesHandedOut(), 1);
    EXPECT_EQ(mDaemon->requestCount(kivtest::kOpen), 1);
}

// A registration made while the stopped listener is still inside its open
// takes that listener over: no second thread, no second open, and every line
// of the pipe it then gets reaches the new registration once, in order.
TEST_F(ListenerStream, RegistrationTakesOverAListenerThatHasNotEnded) {
    mDaemon->hold(kivtest::kOpen);
    int fan = mRegistrations.add("fan", recordingCallback(0));
    ASSERT_TRUE(waitUntil([&] { return mDaemon->held(kivtest::kOpen) == 1; }));
    ASSERT_EQ(kivtest::countNamed("fan"), 1u);
    const pid_t listener = kivtest::threadsNamed("fan")[0];

    kivtest::Background removal([&] { mRegistrations.remove(fan); });
    bool returned = waitUntil([&] { return removal.done(); });
    if (!returned) mDaemon->release(kivtest::kOpen);
    removal.finish("a removal during an open");
    ASSERT_TRUE(returned) << "the removal waited for the held open";

    kivtest::Background registration([&] { mRegistrations.add("fan", recordingCallback(1)); });
    returned = waitUntil([&] { return registration.done(); });
    if (!returned) mDaemon->release(kivtest::kOpen);
    registration.finish("a registration while the old listener is in its open");
    ASSERT_TRUE(returned) << "the registration waited for the old listener";
    EXPECT_EQ(kivtest::threadsNamed("fan"), std::vector<pid_t>{listener});
    EXPECT_EQ(mDaemon->requestCount(kivtest::kOpen), 1);

    mDaemon->release(kivtest::kOpen);
    int writer = nextWriter();
    ASSERT_GE(writer, 0);
    constexpr int kLines = 200;
    std::string lines;
    for (int i = 0; i < kLines; ++i) lines += "fan=" + std::to_string(i) + "\n";
    ASSERT_TRUE(writeAll(writer, lines));
    ASSERT_TRUE(Recorder::instance().waitForCount(kLines));

    std::vector<evtest::Call> calls = Recorder::instance().calls();
    ASSERT_EQ(calls.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i) {
        EXPECT_EQ(calls[i].slot, 1) << "line " << i;
        EXPECT_EQ(calls[i].value, i) << "line " << i;
        EXPECT_EQ(calls[i].tid, listener) << "line " << i;
    }
    EXPECT_EQ(kivtest::threadsNamed("fan"), std::vector<pid_t>{listener});
    EXPECT_EQ(mDaemon->requestCount(kivtest::kOpen), 1);
    EXPECT_FALSE(readerClosed(writer));
}

// Lines cut at every offset across reads, and many lines in one read, are
// dispatched as whole lines in order: each NUL-terminated for its call alone,
// the line behind it intact, and lines without "=" logged and skipped.
TEST_F(ListenerStream, LinesSplitAnywhereOrManyInOneReadArriveWholeInOrder) {
    kivtest::LogCapture log;
    mRegistrations.add("fan", recordingCallback(0));
    int writer = nextWriter();
    ASSERT_GE(writer, 0);

    // A NUL before the "=" hides it, as it does from strchr.
    const std::string stream =
        std::string("fan=1\nno equals\nfan=a=b\nfan\0=5\ncpu=3\nfan=\n", 42) + "fan=22\n";
    const std::vector<std::string> texts = {"1\n", "a=b\n", "\n", "22\n"};
    size_t expected = 0;
    for (size_t piece = 1; piece <= 9; ++piece) {
        SCOPED_TRACE(piece);
        for (size_t at = 0; at < stream.size(); at += piece) {
            ASSERT_TRUE(writeAll(writer, stream.substr(at, piece)));
            // Read before the next piece comes: every piece is a read of its own.
            ASSERT_TRUE(waitUntil([&] { return unread(writer) == 0; }));
        }
        expected += texts.size();
        ASSERT_TRUE(Recorder::instance().waitForCount(expected));
    }
    std::vector<evtest::Call> calls = Recorder::instance().calls();
    ASSERT_EQ(calls.size(), expected);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].key, "fan") << "call " << i;
        EXPECT_EQ(calls[i].text, texts[i % texts.size()]) << "call " << i;
    }
    EXPECT_EQ(log.count("KIV.API", "value is null!"), 2u * 9);

    // Thousands of lines in one write: most reads carry hundreds of them.
    Recorder::instance().clear();
    std::string many;
    constexpr int kLines = 5000;
    for (int i = 0; i < kLines; ++i) {
        many += "fan" + std::to_string(i % 7) + "=" + std::to_string(i) + "\n";
    }
    std::thread feeder([&] { writeAll(writer, many); });
    bool arrived = Recorder::instance().waitForCount(kLines);
    feeder.join();
    ASSERT_TRUE(arrived);
    calls = Recorder::instance().calls();
    ASSERT_EQ(calls.size(), size_t{kLines});
    for (int i = 0; i < kLines; ++i) {
        ASSERT_EQ(calls[i].key, "fan" + std::to_string(i % 7)) << "call " << i;
        ASSERT_EQ(calls[i].text, std::to_string(i) + "\n") << "call " << i;
        ASSERT_EQ(calls[i].value, i);
    }
}

// A line longer than the listener keeps (2 MiB, its newline not counted) is
// dropped with one log line giving its length, and the stream is read on from
// the next line; the listener's memory stays bounded by the limit.
TEST_F(ListenerStream, OverlongLineIsDroppedAndReadingGoesOn) {
    constexpr size_t kLimit = 2 * 1024 * 1024;
    kivtest::LogCapture log;
    mRegistrations.add("fan", recordingCallback(0));
    int writer = nextWriter();
    ASSERT_GE(writer, 0);

    for (size_t length : {kLimit + 1, size_t{64} * 1024 * 1024}) {
        SCOPED_TRACE(length);
        const size_t before = Recorder::instance().count();
        const long peakBefore = peakResidentKb();
        std::thread feeder([&] {
            std::string chunk(64 * 1024, 'x');
            chunk.replace(0, 4, "fan=");
            size_t left = length;
            while (left > 0) {
                size_t n = std::min(left, chunk.size());
                // Straight from the one buffer: the test's own allocations
                // would show in the peak as well.
                for (size_t done = 0; done < n;) {
                    ssize_t w = write(writer, chunk.data() + done, n - done);
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) return;
                    done += static_cast<size_t>(w);
                }
                chunk.replace(0, 4, "xxxx");
                left -= n;
            }
            writeAll(writer, "\nfan=2\n");
        });
        bool arrived = Recorder::instance().waitForCount(before + 1);
        feeder.join();
        ASSERT_TRUE(arrived);
        evtest::Call call = Recorder::instance().calls()[before];
        EXPECT_EQ(call.text, "2\n");
        const std::string message = "threadLoop: dropped a line of " + std::to_string(length) +
                                    " bytes (the limit is " + std::to_string(kLimit) + ")";
        EXPECT_EQ(log.count("KIVClientThread", message), 1u);
        EXPECT_LT(peakResidentKb() - peakBefore, 16 * 1024) << "kB more at the peak";
        log.clear();
    }
    EXPECT_EQ(Recorder::instance().count(), 2u);
}

// The listener has read a line and waits for api_lock, which the removal
// holds first: the removal must not wait for the listener while holding it.
TEST_F(ListenerStream, RemovalWhileTheListenerWaitsForTheLibraryLock) {
    int fan = mRegistrations.add("fan", recordingCallback(0));
    int writer = nextWriter();
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(writeAll(writer, "fan=0\n"));
    ASSERT_TRUE(Recorder::instance().waitForCount(1));
    const pid_t listener = Recorder::instance().calls()[0].tid;

    // A timed call holds api_lock while the daemon holds its admin call.
    char reply[64] = {};
    kivtest::Background timed([&] { kiv_exec(KIV_OP_ADMIN, "hold", nullptr, reply, 30000); });
    ASSERT_TRUE(waitUntil([&] { return mDaemon->held(kivtest::kAdmin) == 1; }));

    // First in line for the lock: the removal ...
    kivtest::Background removal([&] { mRegistrations.remove(fan); });
    const pid_t remover = removal.tid();
    ASSERT_TRUE(waitUntil([&] { return kivtest::isAsleep(remover); }));
    // ... then the listener, with a line read.
    ASSERT_TRUE(writeAll(writer, "fan=1\n"));
    ASSERT_TRUE(waitUntil([&] { return unread(writer) == 0 && kivtest::isAsleep(listener); }));

    mDaemon->release(kivtest::kAdmin);
    timed.finish("the timed call");
    EXPECT_STREQ(reply, "released");
    removal.finish("a removal while the listener waits for the lock");
    EXPECT_TRUE(readerClosed(writer));
    EXPECT_TRUE(waitUntil([] { return kivtest::countNamed("fan") == 0; }));
}

}  // namespace
