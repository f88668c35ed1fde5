// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Plays a scenario: runs each step at its time on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "Faults.h"
#include "Scenario.h"

namespace kivd {

// Where the timeline stands, kept across restarts of the daemon: the
// supervisor places it in memory shared with the daemons it starts.
struct ResumePoint {
    std::atomic<int64_t> startNs{0};  // steady clock at the first start; 0 before it
    std::atomic<uint64_t> runsDone{0};
    std::atomic<bool> restarting{false};  // an exit step ran; the supervisor clears it
    std::atomic<int64_t> lastAtUs{0};
    std::atomic<uint64_t> lastStep{0};
    std::atomic<uint64_t> lastN{0};
};

// What the steps do to the daemon. `exit` and `end` stop the timeline.
struct TimelineActions {
    std::function<void(const std::string& line)> emit;
    std::function<void(const std::string& name, const std::string& property,
                       const std::string& value)>
        set;
    std::function<void()> closeEvents;
    std::function<void(int code)> exit;
    std::function<void()> end;
};

class Timeline {
public:
    // `speed` divides every time of the scenario.
    Timeline(const Scenario& scenario, double speed, Faults& faults, TimelineActions actions,
             ResumePoint& resume);
    ~Timeline();
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    // Starts the clock (unless a first start did), runs what is due at once
    // on the calling thread, and the rest on the timeline's thread.
    void start();
    void stop();

    // For `admin scenario`: key=value lines joined by '\n'.
    std::string status() const;

private:
    using Clock = std::chrono::steady_clock;

    // Runs every step that is due; false once the timeline has ended.
    bool playDue();
    void play();
    void run(const Run& run);
    Clock::time_point wallTimeOf(int64_t atUs) const;

    const Scenario& mScenario;
    const double mSpeed;
    Faults& mFaults;
    TimelineActions mActions;
    ResumePoint& mResume;
    Schedule mSchedule;  // only the playing thread touches it
    Clock::time_point mStart;

    mutable std::mutex mLock;
    std::condition_variable mWake;
    bool mStarted = false;
    bool mStopping = false;
    bool mEnded = false;  // guarded by mLock, like the last run below
    bool mHasLast = false;
    Run mLast;

    std::thread mThread;  // guarded by mLock
};

}  // namespace kivd
