// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The exported thread class on its own: an object started with run() and
// never given a transaction listens (asks for the event pipe and reads it
// until stop()), and a stop() that comes before its loop has begun is
// honoured.
#include <gtest/gtest.h>
#include <kivc/KIVClientThread.h>
#include <unistd.h>

#include <chrono>

#include "EventProbe.h"
#include "FakeKivd.h"
#include "Support.h"

namespace {

using evtest::readerClosed;
using kivtest::waitUntil;

class ThreadClass : public ::testing::Test {
protected:
    void SetUp() override {
        mDaemon = kivtest::FakeKivd::forEvents();
        ASSERT_NE(mDaemon, nullptr);
    }
    void listenUntilStop(const android::sp<KIVClientThread>& thread);
    android::sp<kivtest::FakeKivd> mDaemon;
};

// Also when the object was made with the descriptor table full, so that it
// has no descriptor to wake its listener with.
TEST_F(ThreadClass, RunWithoutATransactionListensUntilStop) {
    for (bool exhausted : {false, true}) {
        SCOPED_TRACE(exhausted ? "made without a free descriptor" : "made normally");
        android::sp<KIVClientThread> thread;
        if (exhausted) {
            kivtest::DescriptorsExhausted full;
            thread = new KIVClientThread();
        } else {
            thread = new KIVClientThread();
        }
        listenUntilStop(thread);
    }
}

void ThreadClass::listenUntilStop(const android::sp<KIVClientThread>& thread) {
    const int opensBefore = mDaemon->requestCount(kivtest::kOpen);
    ASSERT_EQ(thread->run("own-listener", 0, 0), android::NO_ERROR);
    int writer = mDaemon->takeWriter();
    ASSERT_GE(writer, 0);
    EXPECT_EQ(kivtest::countNamed("own-listener"), 1u);
    // Still reading: the pipe keeps its reader.
    EXPECT_FALSE(readerClosed(writer));

    kivtest::Background stop([&] { thread->stop(); });
    stop.finish("stop() of a listening thread");
    EXPECT_FALSE(thread->isRunning());
    EXPECT_TRUE(waitUntil([&] { return readerClosed(writer); }));
    EXPECT_EQ(mDaemon->requestCount(kivtest::kOpen), opensBefore + 1);
    close(writer);
}

// stop() right after run() mostly comes before the new thread's loop has
// begun: it is honoured, whenever it comes.
TEST_F(ThreadClass, StopRightAfterRunIsHonoured) {
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        android::sp<KIVClientThread> thread = new KIVClientThread();
        ASSERT_EQ(thread->run("own-listener", 0, 0), android::NO_ERROR);
        kivtest::Background stop([&] { thread->stop(); });
        stop.finish("stop() right after run()");
        EXPECT_FALSE(thread->isRunning());
    }
    // Whatever pipes were handed out are closed: each stop ended a reader.
    for (int writer; (writer = mDaemon->takeWriter(std::chrono::milliseconds(0))) >= 0;) {
        EXPECT_TRUE(waitUntil([&] { return readerClosed(writer); }));
        close(writer);
    }
}

}  // namespace
