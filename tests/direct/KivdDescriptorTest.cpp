// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// kiv_open against the real daemon: the descriptor crosses the process
// boundary, carries the event lines, and is never numbered 11.
#include <gtest/gtest.h>
#include <kivc/kivc.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "DescriptorHoles.h"
#include "KivdFixture.h"
#include "OutputBuffer.h"
#include "Support.h"
#include "TestProxy.h"

namespace kivtest {
namespace {

using KivdDescriptors = KivdFixture;

TEST_F(KivdDescriptors, EventPipeCarriesTheDaemonsLines) {
    int fd = kiv_open("*", 511);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fd, KIV_UNREACHABLE);
    EXPECT_EQ(admin("emit fan=7"), "1");
    EXPECT_EQ(readUpTo(fd, 6), "fan=7\n");
    close(fd);
}

// Across processes the reply brings its own descriptor, which takes the lowest
// free number; the copy takes the next. With 11 the second free number, the
// copy would be 11. The proxy shows it; kiv_open must not hand it out.
TEST_F(KivdDescriptors, NeverElevenEvenWhenTheCopyGetsThatNumber) {
    // Kept free of the connections that the proxies open.
    DescriptorHoles holes({lowestFreeDescriptor(), KIV_UNREACHABLE});
    ASSERT_TRUE(holes.ok());
    TestProxy proxy;
    ASSERT_TRUE(proxy.ok());
    ASSERT_TRUE(proxy.admin("ping"));
    ASSERT_EQ(admin("ping"), "pong");

    holes.open();
    ASSERT_TRUE(holes.ok());
    int copy = proxy.open("*", 511);
    ASSERT_EQ(copy, KIV_UNREACHABLE) << "the layout no longer yields 11";
    close(copy);

    const int before = openFdCount();
    int fd = kiv_open("*", 511);
    EXPECT_GE(fd, 0);
    EXPECT_NE(fd, KIV_UNREACHABLE);
    EXPECT_FALSE(isOpenDescriptor(KIV_UNREACHABLE));
    admin("emit fan=8");
    EXPECT_EQ(readUpTo(fd, 6), "fan=8\n");
    close(fd);
    EXPECT_EQ(openFdCount(), before);
}

}  // namespace
}  // namespace kivtest
