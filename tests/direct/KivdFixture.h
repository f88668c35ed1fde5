// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The fixture of the tests against the real daemon, a child process.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "Support.h"

namespace kivtest {

class KivdFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mKivd.start()); }

    // Removes the daemon's socket: from now on a lookup finds no daemon,
    // while the daemon and the connections to it live on.
    static bool hideDaemon() { return unlink((serviceDir() + "/binder/kivd").c_str()) == 0; }

    Kivd mKivd{{"--props", writeTempFile("kivd.props", "fan.speed=42\nfan.mode=auto\n")}};
};

}  // namespace kivtest
