// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// What the timed-call tests share: the daemon serving one known property,
// its own count of the calls it received, and waiting until the worker
// thread takes calls again.
#pragma once

#include <kivc/kivc.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Support.h"

namespace kivtest {

constexpr const char* kName = "fan";
constexpr const char* kProperty = "speed";
constexpr const char* kValue = "42";

// A limit that no answered call comes near.
constexpr int32_t kGenerousMs = 30000;
// A daemon sleep that outlasts every wait of the tests: a call that waited
// for it fails that wait instead of passing.
constexpr const char* kLongSleep = "sleep 120000";

// Arguments for Kivd: start with fan.speed=42.
std::vector<std::string> kivdArgs();

// Transactions the daemon received, by kind.
struct Calls {
    long admin = 0;
    long get = 0;
    long set = 0;
    bool operator==(const Calls& other) const {
        return admin == other.admin && get == other.get && set == other.set;
    }
};
std::ostream& operator<<(std::ostream& out, const Calls& calls);

// Counts what the daemon receives from its construction on, leaving out the
// counter's own `stats` calls. The daemon must be up and not paused.
class CallCounter {
public:
    CallCounter();
    Calls since();

private:
    Calls read();
    long mReads = 0;  // before mBase: the first read counts
    Calls mBase;
};

// A timed ping that is not refused as busy: the worker has come back from
// every earlier call (a daemon that is down answers 11, which counts).
bool workerFree();

// Runs `call` on a thread of its own and waits kDeadline for it. If it has not
// returned by then, the daemon is killed so that the call ends, and the
// result is false; a call that does not end even then aborts the process.
bool returnsWithinDeadline(const std::function<void()>& call, Kivd& daemon);

}  // namespace kivtest
