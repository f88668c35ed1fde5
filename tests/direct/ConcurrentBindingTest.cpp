// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Many threads calling while another unbinds and the daemon restarts: each
// call keeps the proxy it started with, and lookups never overlap.
#include <android/log.h>
#include <binder/TextOutput.h>
#include <gtest/gtest.h>
#include <kivc/kivc.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "KivdFixture.h"
#include "Support.h"

namespace kivtest {
namespace {

// Every successful get prints a dump; thousands of them would only bury the
// test's own output.
class DiscardAout : public android::TextOutput {
public:
    DiscardAout() { android::setAoutSinkForHost(this); }
    ~DiscardAout() override { android::setAoutSinkForHost(nullptr); }
    android::status_t print(const char*, size_t) override { return android::NO_ERROR; }
    void moveIndent(int) override {}
};

struct Results {
    std::atomic<long> ok{0};
    std::atomic<long> noReply{0};
    std::atomic<long> unreachable{0};
    std::atomic<long> wrong{0};  // any other result, or a wrong value

    void count(int result, const char* value) {
        switch (result) {
            case 0:
                (strcmp(value, "42") == 0 ? ok : wrong)++;
                break;
            case -1:
                noReply++;
                break;
            case KIV_UNREACHABLE:
                unreachable++;
                break;
            default:
                wrong++;
                break;
        }
    }
};

class ConcurrentBinding : public KivdFixture {
protected:
    void getWhileUnbindingAndRestarting(int getters, int restarts);
};

void ConcurrentBinding::getWhileUnbindingAndRestarting(int getters, int restarts) {
    DiscardAout discard;
    // liblog builds the tag of untagged lines (the proxy's) at its first use,
    // behind a guard that ThreadSanitizer cannot see in the uninstrumented
    // library; built before the threads start, it is plainly ordered.
    __android_log_print(ANDROID_LOG_INFO, nullptr, "getters start");
    Results results;
    std::atomic<bool> stop{false};

    std::vector<std::thread> threads;
    for (int i = 0; i < getters; ++i) {
        threads.emplace_back([&] {
            while (!stop) {
                char value[64] = "";
                results.count(kiv_get("fan", "speed", value), value);
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            kiv_unbind();
            std::this_thread::yield();
        }
    });

    // Each round: calls succeed while the daemon is up, then it goes away
    // until calls find it unreachable, and it comes back.
    bool up = true;
    for (int round = 0; round <= restarts && up; ++round) {
        const long ok = results.ok;
        EXPECT_TRUE(up = waitUntil([&] { return results.ok > ok + 1000; })) << "round " << round;
        if (!up || round == restarts) break;
        mKivd.kill();
        const long unreachable = results.unreachable;
        EXPECT_TRUE(waitUntil([&] { return results.unreachable > unreachable; }));
        EXPECT_TRUE(up = mKivd.start());
    }

    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(results.wrong, 0);
    EXPECT_GT(results.unreachable, 0);
}

TEST_F(ConcurrentBinding, GettersSurviveUnbindsAndRestarts) {
    getWhileUnbindingAndRestarting(16, 5);
}

// More calls at once than the library has places to announce them in: the
// rest hold their proxy by reference.
TEST_F(ConcurrentBinding, MoreGettersThanCallSlotsSurviveUnbindsAndRestarts) {
    getWhileUnbindingAndRestarting(100, 2);
}

}  // namespace
}  // namespace kivtest
