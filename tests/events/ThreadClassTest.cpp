// The exported thread class on its own: an object started with run() and
// never given a transaction listens (asks for the event pipe and reads it
// until stop()), and a stop() that comes before its loop has begun is
// honoured. Built without RTTI: the library exports the class's functions but
// not its type information, which a subclass would otherwise need.
#include <gtest/gtest.h>
#include <kivc/KIVClientThread.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "EventProbe.h"
#include "ScriptedKivd.h"
#include "Support.h"

namespace {

using kivtest::waitUntil;

// True once the reading end of the pipe behind `writer` is closed.
bool readerClosed(int writer) {
    pollfd pfd{writer, POLLOUT, 0};
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLERR) != 0;
}

// Holds its new thread before the loop until the test opens the gate.
class GatedThread : public KIVClientThread {
public:
    android::status_t readyToRun() override {
        std::unique_lock<std::mutex> lock(mMutex);
        mWaiting = true;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mOpen; });
        return android::NO_ERROR;
    }
    bool waitingAtTheGate() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, kivtest::kDeadline, [this] { return mWaiting; });
    }
    void openGate() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mWaiting = false;
    bool mOpen = false;
};

class ThreadClass : public ::testing::Test {
protected:
    void SetUp() override {
        mDaemon = kivtest::ScriptedKivd::publish();
        ASSERT_NE(mDaemon, nullptr);
    }
    android::sp<kivtest::ScriptedKivd> mDaemon;
};

TEST_F(ThreadClass, RunWithoutATransactionListensUntilStop) {
    android::sp<KIVClientThread> thread = new KIVClientThread();
    ASSERT_EQ(thread->run("own-listener", 0, 0), android::NO_ERROR);
    int writer = mDaemon->takeWriter();
    ASSERT_GE(writer, 0);
    EXPECT_EQ(evtest::countNamed("own-listener"), 1u);
    // Still reading: the pipe keeps its reader.
    EXPECT_FALSE(readerClosed(writer));

    evtest::Background stop([&] { thread->stop(); });
    stop.finish("stop() of a listening thread");
    EXPECT_FALSE(thread->isRunning());
    EXPECT_TRUE(waitUntil([&] { return readerClosed(writer); }));
    EXPECT_EQ(mDaemon->attempts(), 1);
    close(writer);
}

TEST_F(ThreadClass, StopBeforeTheLoopBeginsIsHonoured) {
    android::sp<GatedThread> thread = new GatedThread();
    ASSERT_EQ(thread->run("own-listener", 0, 0), android::NO_ERROR);
    ASSERT_TRUE(thread->waitingAtTheGate());

    evtest::Background stop([&] { thread->stop(); });
    const pid_t stopper = stop.tid();
    // stop() has marked the thread and waits for its end.
    ASSERT_TRUE(waitUntil([&] { return evtest::isAsleep(stopper); }));
    thread->openGate();
    stop.finish("stop() before the loop began");
    EXPECT_FALSE(thread->isRunning());
    EXPECT_EQ(mDaemon->attempts(), 0);
}

}  // namespace
