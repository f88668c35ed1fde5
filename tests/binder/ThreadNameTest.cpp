// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Threads started with libutils' Thread::run carry the name given to run.
#include <gtest/gtest.h>
#include <pthread.h>
#include <utils/Thread.h>

#include <condition_variable>
#include <mutex>
#include <string>

using namespace android;

namespace {

// Checks that the name given to Thread::run is the one the new thread finds on itself, cut to the
// 15 bytes Linux allows. The thread reads its own name in threadLoop and stores it under mLock,
// while the test's thread sleeps in waitForName until mReported is set, then compares the copy it
// gets.
class NameReporter : public Thread {
public:
    NameReporter() : Thread(true) {}

    std::string waitForName() {
        std::unique_lock<std::mutex> lock(mLock);
        // The predicate covers a report made before the wait begins. After a timeout the name is
        // still empty, which fails the comparison in the test.
        mDone.wait_for(lock, std::chrono::seconds(10), [&] { return mReported; });
        return mName;
    }

private:
    bool threadLoop() override {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        std::lock_guard<std::mutex> lock(mLock);
        mName = name;
        mReported = true;
        mDone.notify_all();
        // Ends the thread after one pass, as libutils calls threadLoop again for as long as it
        // returns true.
        return false;
    }

    std::mutex mLock;
    std::condition_variable mDone;
    bool mReported = false;
    std::string mName;
};

struct NameCase {
    const char* name;
    const char* given;
    const char* expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class ThreadNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ThreadNameTest, RunNamesTheThread) {
    sp<NameReporter> thread = new NameReporter;
    ASSERT_EQ(thread->run(GetParam().given), NO_ERROR);
    EXPECT_EQ(thread->waitForName(), GetParam().expected);
    thread->requestExitAndWait();
}

INSTANTIATE_TEST_SUITE_P(
    Threads, ThreadNameTest,
    ::testing::Values(NameCase{"Short", "w", "w"},
                      NameCase{"FifteenBytes", "KIVClientThread", "KIVClientThread"},
                      NameCase{"LongerIsCut", "a-much-longer-thread-name", "a-much-longer-t"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

}  // namespace
