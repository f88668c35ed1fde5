// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The client's test: the scenario heats the CPU and says what the client must
// do about it; the test kit plays it in a private kivd, which this process's
// libkivc (and so the client) talks to until the kit is gone.
#include "throttle.h"

#include <gtest/gtest.h>
#include <kivc/testkit.h>

using namespace std::chrono_literals;

// cpu.temp from 60 up by 4 every 200 ms: above 80 from 1.2 s on. kivd ends
// by itself at 3 s at the latest.
const char* const kHeating = R"(every 200ms from 0 until 2s set cpu.temp={ramp 60 100}
at 1200ms expect set throttle.level=2 within 500ms
expect no set throttle.level=0
at 3s end
)";

TEST(Throttle, SetsLevel2Within500msOfTheCpuPassing80) {
    kivc::testkit::Options options;
    options.scenario = kHeating;
    options.arguments = {"--start-on-open"};  // the clock starts when the client listens
    kivc::testkit::Kivd kivd(options);

    ASSERT_EQ(throttle_start(80), 0);
    // Once the client has set the level, or kivd has ended without it.
    kivd.waitForCall(
        [](const kivc::testkit::Call& call) {
            return call.call == "set_property" && call.key() == "throttle.level";
        },
        10s);
    throttle_stop();

    const kivc::testkit::Result result = kivd.stop();
    EXPECT_TRUE(result.passed()) << result.output;
}
