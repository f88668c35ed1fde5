// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Runs a part of a test in a child made by fork. The child reports through a
// pipe: nothing, or the first thing that went wrong; it ends with _exit, so
// that nothing of the parent's (gtest's state, the daemons' owners) runs in it.
#pragma once

#include <functional>
#include <string>

namespace kivtest {

// Empty when `body` returned empty in the child; otherwise what it returned,
// or why the child did not report (it died, or it did not end by the deadline,
// in which case it is killed).
// `meanwhile` runs in the parent while the child runs.
std::string inChild(const std::function<std::string()>& body,
                    const std::function<void()>& meanwhile = {});

// Waits until every other thread of this process sleeps in the kernel. A
// fork while another thread allocates leaves the child unable to allocate
// under AddressSanitizer (its allocator takes no part in fork), whatever the
// code under test does.
bool othersAsleep();

// For bodies: "" when `ok`, else `what`.
inline std::string check(bool ok, const std::string& what) { return ok ? "" : what; }

}  // namespace kivtest
