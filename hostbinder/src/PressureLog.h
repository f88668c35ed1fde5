// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The server's lines about running short of descriptors. A client that
// keeps connecting while it is refused, or a process out of descriptors
// whose listening socket stays readable, would otherwise write a line per
// attempt. So the lines come per episode: the first event of each kind at
// once, then one line that counts them all once the episode has been quiet
// for a second.
//
// Not thread-safe: the server keeps it under its lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace android {
namespace hostbinder {

class PressureLog {
public:
    enum Event {
        kClientRefused,   // a client over its bound
        kProcessRefused,  // all clients hold what the process may give them
        kIdleClosed,      // an idle connection closed to make room
        kAcceptFailed,    // no descriptor for a new connection
        kEvents,
    };
    static constexpr int64_t kQuietNs = 1000 * 1000000LL;

    // Counts `count` of `event`; `line` is logged when they are the
    // episode's first of their kind. `line` is only called then.
    template <typename Line>
    void note(Event event, int64_t nowNs, Line line, size_t count = 1) {
        if (mCounts[event] == 0) log(line());
        mCounts[event] += count;
        if (mSinceNs == 0) mSinceNs = nowNs;
        mLastNs = nowNs;
    }
    // When the episode's summary is due; 0 when none is open.
    int64_t dueNs() const { return mSinceNs == 0 ? 0 : mLastNs + kQuietNs; }
    // Logs the summary once the episode has been quiet long enough.
    void endIfQuiet(int64_t nowNs);

private:
    static void log(const std::string& line);

    size_t mCounts[kEvents] = {};
    int64_t mSinceNs = 0;  // 0: no episode
    int64_t mLastNs = 0;
};

}  // namespace hostbinder
}  // namespace android
