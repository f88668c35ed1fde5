// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Timed calls that follow each other at once: each one meets the worker of
// the previous call just finished and must still run and deliver its reply.
#include <gtest/gtest.h>
#include <string.h>

#include "TimedSupport.h"

namespace kivtest {
namespace {

constexpr int kCalls = 10000;

TEST(BackToBackTest, EveryTimedGetDeliversItsValue) {
    Kivd daemon(kivdArgs());
    ASSERT_TRUE(daemon.start());
    int failures = 0;
    for (int i = 0; i < kCalls && failures == 0; ++i) {
        char value[16];
        memset(value, '#', sizeof value);
        value[sizeof value - 1] = '\0';
        int32_t result = kiv_exec(KIV_OP_GET, kName, kProperty, value, kGenerousMs);
        if (result != 0 || strcmp(value, kValue) != 0) {
            ++failures;
            ADD_FAILURE() << "call " << i << ": result " << result << ", value \"" << value << "\"";
        }
    }
}

}  // namespace
}  // namespace kivtest
