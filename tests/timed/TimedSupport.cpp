// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "TimedSupport.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

namespace kivtest {

std::vector<std::string> kivdArgs() {
    // Builds the single line "fan.speed=42" that the daemon loads at start.
    std::string props = std::string(kName) + "." + kProperty + "=" + kValue + "\n";
    return {"--props", writeTempFile("timed.props", props)};
}

std::ostream& operator<<(std::ostream& out, const Calls& calls) {
    return out << "{admin " << calls.admin << ", get " << calls.get << ", set " << calls.set << "}";
}

CallCounter::CallCounter() : mBase(read()) {}

// Takes a fresh reading and subtracts the base. If the base reply said 5 admin calls and nothing
// else came since, this reply says 6 with mReads at 2, so admin is 6 - 5 - 1 = 0.
Calls CallCounter::since() {
    Calls now = read();
    // Every stats reply counts itself, and the first one is in the base.
    return {now.admin - mBase.admin - (mReads - 1), now.get - mBase.get, now.set - mBase.set};
}

Calls CallCounter::read() {
    ++mReads;
    char reply[4096] = "";
    // A count stays -1 when the stats call fails or its key is absent from the reply.
    Calls calls{-1, -1, -1};
    if (kiv_admin("stats", reply) != 0) return calls;
    std::istringstream lines(reply);
    std::string line;
    while (std::getline(lines, line)) {
        size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals);
        long value = atol(line.c_str() + equals + 1);
        if (key == "calls.admin") calls.admin = value;
        if (key == "calls.get_property") calls.get = value;
        if (key == "calls.set_property") calls.set = value;
    }
    return calls;
}

bool workerFree() {
    char reply[64] = "";
    // The generous limit keeps a slow ping from running out, which would also leave "NAN" with
    // result 0.
    int32_t result = kiv_exec(KIV_OP_ADMIN, "ping", "", reply, kGenerousMs);
    return !(result == 0 && strcmp(reply, "NAN") == 0);
}

bool returnsWithinDeadline(const std::function<void()>& call, Kivd& daemon) {
    std::mutex mutex;
    std::condition_variable returned;
    bool done = false;
    std::thread caller([&] {
        call();
        // Setting done under the mutex keeps the notification from falling between the waiter's
        // check and its sleep.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        returned.notify_all();
    });
    bool inTime;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a call that returned before this wait began, as well as spurious
        // wakeups.
        inTime = returned.wait_for(lock, kDeadline, [&] { return done; });
        if (!inTime) {
            daemon.kill();
            // A call that not even the daemon's end brings back would hang the
            // test: end it here instead.
            if (!returned.wait_for(lock, kDeadline, [&] { return done; })) {
                fprintf(stderr, "the call did not return even after the daemon ended\n");
                abort();
            }
        }
    }
    // The thread uses this function's locals by reference, so it must end before they go.
    caller.join();
    return inTime;
}

}  // namespace kivtest
