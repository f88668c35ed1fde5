// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The binding to the real daemon: bound once, reused while the daemon lives,
// looked up again after kiv_unbind or the daemon's death.
#include <binder/IServiceManager.h>
#include <gtest/gtest.h>
#include <kivc/kivc.h>

#include <string>

#include "KivdFixture.h"
#include "OutputBuffer.h"
#include "Support.h"

namespace kivtest {
namespace {

using android::String16;
using Binding = KivdFixture;

std::string get(const char* name, const char* property) {
    OutputBuffer value;
    int result = kiv_get(name, property, value.data());
    return result == 0 ? value.text() : "<" + std::to_string(result) + ">";
}

TEST_F(Binding, FirstCallBindsAndLaterCallsReuseTheProxy) {
    EXPECT_EQ(get("fan", "speed"), "42");
    ASSERT_TRUE(hideDaemon());
    EXPECT_EQ(kiv_bind(), 0);
    EXPECT_EQ(admin("ping"), "pong");
}

// The platform opens descriptors of its own at its first lookup, so the
// counts below start after one.
TEST_F(Binding, UnbindMakesTheNextCallLookUpAgain) {
    ASSERT_EQ(android::defaultServiceManager()->getService(String16("nobody")), nullptr);
    const int unbound = openFdCount();
    EXPECT_EQ(get("fan", "speed"), "42");
    ASSERT_TRUE(hideDaemon());
    kiv_unbind();
    kiv_unbind();
    OutputBuffer value;
    EXPECT_EQ(kiv_get("fan", "speed", value.data()), KIV_UNREACHABLE);
    EXPECT_TRUE(value.untouched());
    EXPECT_EQ(kiv_bind(), -1);
    // The failed lookup released the proxy that kiv_unbind kept.
    EXPECT_EQ(openFdCount(), unbound);
}

TEST_F(Binding, UnbindWhenNothingIsBoundChangesNothing) {
    kiv_unbind();
    kiv_unbind();
    EXPECT_EQ(get("fan", "speed"), "42");
    kiv_unbind();
    EXPECT_EQ(get("fan", "mode"), "auto");
}

TEST_F(Binding, RestartedDaemonIsFoundAgain) {
    EXPECT_EQ(get("fan", "speed"), "42");
    ASSERT_TRUE(mKivd.restart());
    EXPECT_EQ(get("fan", "speed"), "42");
    // The new daemon has seen only the call made since its start.
    std::string stats = admin("stats");
    EXPECT_NE(stats.find("calls.admin=1\ncalls.get_property=1\n"), std::string::npos) << stats;
}

TEST_F(Binding, KilledDaemonIsUnreachableUntilItIsBack) {
    ASSERT_EQ(android::defaultServiceManager()->getService(String16("nobody")), nullptr);
    const int unbound = openFdCount();
    EXPECT_EQ(get("fan", "speed"), "42");
    mKivd.kill();

    OutputBuffer reply, value;
    EXPECT_EQ(kiv_admin("ping", reply.data()), KIV_UNREACHABLE);
    EXPECT_EQ(kiv_get("fan", "speed", value.data()), KIV_UNREACHABLE);
    EXPECT_TRUE(reply.untouched());
    EXPECT_TRUE(value.untouched());
    EXPECT_EQ(kiv_set("fan", "speed", "1"), KIV_UNREACHABLE);
    EXPECT_EQ(kiv_open("*", 511), KIV_UNREACHABLE);
    EXPECT_EQ(kiv_bind(), -1);
    EXPECT_EQ(kiv_dump(0, ""), 0);
    // The dead daemon's proxy went with the first failed lookup.
    EXPECT_EQ(openFdCount(), unbound);

    ASSERT_TRUE(mKivd.start());
    EXPECT_EQ(get("fan", "speed"), "42");
}

// The daemon drops a value holding a newline; the caller is not told.
TEST_F(Binding, SetReturnsZeroEvenForARejectedValue) {
    EXPECT_EQ(kiv_set("fan", "speed", "4\n2"), 0);
    EXPECT_EQ(kiv_set("fan", "speed", "43"), 0);
    // One-way calls arrive in order: once the second is stored, the first was
    // handled, and it did not change the value.
    EXPECT_TRUE(waitUntil([] { return get("fan", "speed") == "43"; }));
    EXPECT_EQ(admin("props"), "fan.mode=auto\nfan.speed=43");
}

TEST_F(Binding, DumpReturnsZeroAndNeverBinds) {
    EXPECT_EQ(kiv_dump(-1, nullptr), 0);
    EXPECT_EQ(kiv_dump(1, "all"), 0);
    ASSERT_TRUE(hideDaemon());
    EXPECT_EQ(kiv_bind(), -1);
    EXPECT_EQ(kiv_dump(2, ""), 0);
}

}  // namespace
}  // namespace kivtest
