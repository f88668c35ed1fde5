// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Calls find the bound proxy without a lock, and each keeps the one it
// started with: a proxy replaced while calls are inside it stays until the
// last of them returns, and goes then. Every proxy holds two references to
// the scripted daemon (its binder, and the one the library keeps beside
// it), which shows how many proxies are alive.
#include <gtest/gtest.h>
#include <kivc/kivc.h>

#include <string>
#include <thread>
#include <vector>

#include "FakeKivd.h"
#include "OutputBuffer.h"

namespace kivtest {
namespace {

constexpr int kReferencesPerProxy = 2;

class HeldBinding : public FakeKivdTest {
protected:
    // Gets held inside the daemon from `calls` threads, then a new proxy
    // bound beside theirs: each get still answers through the proxy it
    // started with, which goes once the last of them has returned.
    void replaceWhileHeld(int calls) {
        mKivd->answer(kGetProperty, Answer::withText(u"42"));
        ASSERT_EQ(resultOfGet("fan", "speed"), 0);
        const int32_t oneProxy = mKivd->getStrongCount();

        mKivd->hold(kGetProperty);
        std::vector<std::string> values(static_cast<size_t>(calls));
        std::vector<int> results(static_cast<size_t>(calls), -2);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < values.size(); ++i) {
            threads.emplace_back([&, i] {
                OutputBuffer value;
                results[i] = kiv_get("fan", "speed", value.data());
                values[i] = value.text();
            });
        }
        const bool allHeld = waitUntil([&] { return mKivd->held(kGetProperty) == calls; });
        EXPECT_TRUE(allHeld) << mKivd->held(kGetProperty) << " of " << calls << " calls arrived";

        kiv_unbind();
        OutputBuffer reply;
        EXPECT_EQ(kiv_admin("ping", reply.data()), 0);
        if (allHeld) {
            EXPECT_EQ(mKivd->getStrongCount(), oneProxy + kReferencesPerProxy)
                << "the replaced proxy went while calls were inside it";
        }

        mKivd->release(kGetProperty);
        for (std::thread& t : threads) t.join();
        for (size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(results[i], 0) << "call " << i;
            EXPECT_EQ(values[i], "42") << "call " << i;
        }
        EXPECT_EQ(mKivd->getStrongCount(), oneProxy)
            << "the replaced proxy stayed after its last call returned";
    }
};

TEST_F(HeldBinding, AReplacedProxyStaysUntilItsLastCallReturns) { replaceWhileHeld(1); }

// More calls at once than the library has places to announce them in: the
// rest hold their proxy by reference, with the same outcome.
TEST_F(HeldBinding, ManyCallsAtOnceKeepTheirProxyAsOneDoes) { replaceWhileHeld(100); }

// Unbound again and again while calls go on: no call is ever without a
// proxy, and once they are done only the last one bound is left.
TEST_F(HeldBinding, ProxiesReplacedUnderRunningCallsAreAllReleased) {
    mKivd->answer(kGetProperty, Answer::withText(u"42"));
    ASSERT_EQ(resultOfGet("fan", "speed"), 0);
    const int32_t oneProxy = mKivd->getStrongCount();
    constexpr int kCallers = 8;
    constexpr int kCalls = 300;
    std::vector<int> wrong(kCallers, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kCallers; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                OutputBuffer value;
                if (kiv_get("fan", "speed", value.data()) != 0 || value.text() != "42") ++wrong[t];
                if (i % 3 == t % 3) kiv_unbind();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kCallers; ++t) EXPECT_EQ(wrong[t], 0) << "caller " << t;
    ASSERT_EQ(resultOfGet("fan", "speed"), 0);
    EXPECT_EQ(mKivd->getStrongCount(), oneProxy);
}

}  // namespace
}  // namespace kivtest
