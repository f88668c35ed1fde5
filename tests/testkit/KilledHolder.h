// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A test process killed outright while its kit runs kivd: a forked child
// makes the Kivd and is then killed with SIGKILL, so that nothing of the
// kit's own runs at its end.
#pragma once

#include <kivc/testkit.h>

#include <string>

#include "Platform.h"

namespace kivtest {

struct Orphan {
    int pidfd = -1;         // of the child's kivd, opened before the kill; -1 when it failed
    std::string directory;  // the kit's, which the killed child left behind
};

// Adds a test failure and answers pidfd -1 when the child made no Kivd.
Orphan killHolderOf(const kivc::testkit::Options& options);

// Whether the process of `pidfd` has ended, or ends within `timeout`.
bool endsWithin(int pidfd, std::chrono::milliseconds timeout = kDeadline);

}  // namespace kivtest
