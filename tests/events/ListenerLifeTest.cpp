// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The listener's life against the reference daemon (or without one): which
// thread it is and what it is called, when it starts and stops, and how it
// retries and reconnects.
#include <android/log.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <kivc/kivc.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "EventProbe.h"
#include "Support.h"

namespace {

using namespace std::chrono_literals;
using evtest::Recorder;
using evtest::recordingCallback;
using evtest::Registrations;
using kivtest::admin;
using kivtest::countNamed;
using kivtest::kivdStat;
using kivtest::threadCount;
using kivtest::threadsNamed;
using kivtest::waitUntil;

constexpr const char* kNotUp = "threadLoop: kivd is not up, retrying...";

class ListenerLife : public ::testing::Test {
protected:
    // The recorder is shared by the whole process, so calls left from an earlier test would
    // satisfy waitForCount() too soon.
    void SetUp() override { Recorder::instance().clear(); }

    static std::vector<kivtest::LogLine> notUpLines(const kivtest::LogCapture& log) {
        std::vector<kivtest::LogLine> lines;
        for (auto& line : log.tagged("KIVClientThread")) {
            if (line.message == kNotUp) lines.push_back(line);
        }
        return lines;
    }

    // With a null new action sigaction() only reads the current disposition and changes nothing.
    static bool sigpipeIgnored() {
        struct sigaction current {};
        return sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
    }

    // As a fixture member this outlives the locals of the test body, so registrations still left
    // at the end are removed after the test's Kivd object is gone.
    Registrations mRegistrations;
};

TEST_F(ListenerLife, OneThreadNamedAfterTheLowestSlotUntilTheLastNamedRemoval) {
    kivtest::Kivd kivd;
    ASSERT_TRUE(kivd.start());
    // Counted after the daemon is up and before the first registration, so that base + 1 below
    // means the listener alone.
    const int base = threadCount();

    int fan = mRegistrations.add("fan", recordingCallback(0));
    ASSERT_TRUE(waitUntil([] { return kivtest::countNamed("fan") == 1; }));
    EXPECT_EQ(threadCount(), base + 1);
    // The first open has to be complete before the second registration, or the later check that
    // calls.open is still 1 would prove little.
    ASSERT_TRUE(waitUntil([] { return kivtest::kivdStat("pipes.open") == 1; }));
    const pid_t listener = kivtest::threadsNamed("fan")[0];

    // A second registration starts nothing and asks for no pipe.
    int cpu = mRegistrations.add("cpu", recordingCallback(1));
    EXPECT_EQ(threadCount(), base + 1);
    EXPECT_EQ(kivtest::threadsNamed("fan"), std::vector<pid_t>{listener});
    EXPECT_EQ(kivtest::countNamed("cpu"), 0u);
    EXPECT_EQ(kivtest::kivdStat("calls.open"), 1);

    kivtest::LogCapture log;
    // This takes away the slot that gave the thread its name, but "cpu" is still registered, so
    // the listener must live on. The thread id of the next call shows that it is the same thread
    // and not a successor.
    mRegistrations.remove(fan);
    EXPECT_EQ(log.count("KIV.API", "Stopping thread..."), 0u);
    EXPECT_EQ(admin("emit cpu=4"), "1");
    ASSERT_TRUE(Recorder::instance().waitForCount(1));
    EXPECT_EQ(Recorder::instance().calls()[0].tid, listener);

    mRegistrations.remove(cpu);
    // Ended when the removal returned: its pipe has no reader any more.
    EXPECT_EQ(admin("emit cpu=5"), "0");
    std::vector<kivtest::LogLine> api = log.tagged("KIV.API");
    ASSERT_EQ(api.size(), 1u);
    EXPECT_EQ(api[0].message, "Stopping thread...");
    EXPECT_EQ(api[0].priority, ANDROID_LOG_WARN);
    // The pipe is checked at once but the thread count is polled: the thread may take a little
    // longer to disappear than its pipe.
    EXPECT_TRUE(waitUntil([&] { return threadCount() == base; }));
    EXPECT_EQ(kivtest::countNamed("fan"), 0u);

    // A new start: a new thread, named after the slot that is lowest now.
    mRegistrations.add("gpu", recordingCallback(2));
    ASSERT_TRUE(waitUntil([] { return kivtest::countNamed("gpu") == 1; }));
    EXPECT_EQ(threadCount(), base + 1);
    ASSERT_TRUE(waitUntil([] { return kivtest::kivdStat("pipes.open") == 1; }));
    EXPECT_EQ(admin("emit gpu=6"), "1");
    // The recorder is not cleared between the two listeners. cpu=4 was call 0, cpu=5 reached
    // nobody, so gpu=6 is call 1 and the total to wait for is 2.
    ASSERT_TRUE(Recorder::instance().waitForCount(2));
    EXPECT_EQ(Recorder::instance().calls()[1].tid, kivtest::threadsNamed("gpu")[0]);
}

// The test starts no daemon, since it looks only at the thread and its name. A null name gives the
// thread the name "KIVClientThread", even with "fan" as the alternative name.
TEST_F(ListenerLife, NamelessLowestSlotNamesTheListenerButDoesNotKeepIt) {
    const int base = threadCount();
    mRegistrations.add(nullptr, recordingCallback(0), "fan");
    ASSERT_TRUE(waitUntil([] { return kivtest::countNamed("KIVClientThread") == 1; }));
    EXPECT_EQ(threadCount(), base + 1);

    int fan = mRegistrations.add("fan", recordingCallback(1));
    EXPECT_EQ(threadCount(), base + 1);
    // The later named registration does not rename the running thread.
    EXPECT_EQ(kivtest::countNamed("fan"), 0u);

    kivtest::LogCapture log;
    // The nameless registration is still in place here, yet removing the only named one stops the
    // listener. The fixture removes the nameless one afterwards.
    mRegistrations.remove(fan);
    EXPECT_EQ(log.count("KIV.API", "Stopping thread..."), 1u);
    EXPECT_TRUE(waitUntil([&] { return threadCount() == base; }));
    EXPECT_EQ(kivtest::countNamed("KIVClientThread"), 0u);
}

// The daemon stops (SIGSTOP) while the listener is inside its open: the
// removal returns all the same. Once the daemon goes on, the listener ends by
// itself, closing the pipe it got without dispatching.
TEST_F(ListenerLife, RemovalWhileTheDaemonIsStoppedReturns) {
    kivtest::Kivd kivd;
    ASSERT_TRUE(kivd.start());
    // Bound while the daemon can still answer, because a stopped process replies to nothing.
    ASSERT_EQ(kiv_bind(), 0);
    ASSERT_EQ(::kill(kivd.pid(), SIGSTOP), 0);
    int fan = mRegistrations.add("fan", recordingCallback(0));
    ASSERT_TRUE(waitUntil([] { return kivtest::countNamed("fan") == 1; }));
    const pid_t listener = kivtest::threadsNamed("fan")[0];
    // The stopped daemon cannot be asked whether the open has reached it, so the sleeping listener
    // thread is the sign that it is waiting there.
    ASSERT_TRUE(waitUntil([&] { return kivtest::isAsleep(listener); }));

    kivtest::Background removal([&] { mRegistrations.remove(fan); });
    // The result is kept and asserted only after SIGCONT and finish(). An assertion here would
    // leave the test with the daemon still stopped and the removal perhaps still hanging.
    bool returned = waitUntil([&] { return removal.done(); });
    ::kill(kivd.pid(), SIGCONT);
    removal.finish("a removal while the daemon is stopped");
    ASSERT_TRUE(returned) << "the removal waited for the stopped daemon";

    EXPECT_TRUE(waitUntil([] { return kivtest::countNamed("fan") == 0; }));
    EXPECT_TRUE(waitUntil([] { return kivtest::kivdStat("pipes.open") == 0; }));
    EXPECT_EQ(admin("emit fan=1"), "0");
    // Checked after the pipe has closed and the thread has gone, so no late dispatch can slip in
    // behind it.
    EXPECT_EQ(Recorder::instance().count(), 0u);
}

TEST_F(ListenerLife, DaemonStartedLaterDeliversEvents) {
    kivtest::LogCapture log;
    mRegistrations.add("fan", recordingCallback(0));
    // One retry line proves that an attempt failed before the daemon existed, so the pipe opened
    // below comes from a later attempt.
    ASSERT_TRUE(waitUntil([&] { return notUpLines(log).size() >= 1; }));

    kivtest::Kivd kivd;
    ASSERT_TRUE(kivd.start());
    ASSERT_TRUE(waitUntil([] { return kivtest::kivdStat("pipes.open") == 1; }));
    EXPECT_EQ(admin("emit fan=5"), "1");
    ASSERT_TRUE(Recorder::instance().waitForCount(1));
    evtest::Call call = Recorder::instance().calls()[0];
    EXPECT_EQ(call.key, "fan");
    // The text keeps the newline of its line while the value is the number alone: "fan=5\n"
    // arrives as key "fan", text "5\n" and value 5.
    EXPECT_EQ(call.text, "5\n");
    EXPECT_EQ(call.value, 5);
    EXPECT_EQ(kivtest::threadsNamed("fan"), std::vector<pid_t>{call.tid});
}

TEST_F(ListenerLife, ClosedPipeIsReopenedWithoutALogLine) {
    kivtest::Kivd kivd;
    ASSERT_TRUE(kivd.start());
    mRegistrations.add("fan", recordingCallback(0));
    ASSERT_TRUE(waitUntil([] { return kivtest::kivdStat("pipes.open") == 1; }));
    EXPECT_EQ(admin("emit fan=1"), "1");
    ASSERT_TRUE(Recorder::instance().waitForCount(1));

    // Capturing starts only after the first connection has delivered, so the empty log at the end
    // speaks for the reopening alone.
    kivtest::LogCapture log;
    EXPECT_EQ(admin("close-events"), "1");
    // Both numbers are needed: calls.open at 2 shows that the listener asked again, and pipes.open
    // at 1 that the new pipe is there for the next emit to reach.
    ASSERT_TRUE(waitUntil([] {
        return kivtest::kivdStat("calls.open") == 2 && kivtest::kivdStat("pipes.open") == 1;
    }));
    EXPECT_EQ(admin("emit fan=2"), "1");
    ASSERT_TRUE(Recorder::instance().waitForCount(2));
    EXPECT_EQ(Recorder::instance().calls()[1].text, "2\n");
    EXPECT_TRUE(log.tagged("KIVClientThread").empty());
    // Repeated after the delivery to show that one closed pipe led to one new open and not to a
    // series of them.
    EXPECT_EQ(kivtest::kivdStat("calls.open"), 2);
}

TEST_F(ListenerLife, SigpipeIsIgnoredFromTheStartOnAndAfterTheStop) {
    // The disposition belongs to the whole process and outlives a listener, so one from an earlier
    // test may have left it ignored. Resetting it makes the wait below depend on this start.
    signal(SIGPIPE, SIG_DFL);
    int fan = mRegistrations.add("fan", recordingCallback(0));
    ASSERT_TRUE(waitUntil(sigpipeIgnored));
    mRegistrations.remove(fan);
    EXPECT_TRUE(sigpipeIgnored());

    // A write without a reader fails instead of ending the process.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // With its only reading end closed, the pipe makes the next write raise SIGPIPE. Under the
    // default disposition that would kill the test process before any expectation could fail.
    close(ends[0]);
    EXPECT_EQ(write(ends[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(ends[1]);
}

}  // namespace
