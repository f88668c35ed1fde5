// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Plays a scenario: runs the steps due at 0 at once, the rest on a thread of
// its own, each at its time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Faults.h"
#include "Scenario.h"

namespace kivd {

// How late the timeline may still run a repetition of an `every` line whose
// next repetition is due as well. Later than that, it passes over to the
// latest one due, so that a line kivd cannot keep up with holds the rest of
// the timeline back by this much at most; a shorter hold-up only delays.
inline constexpr std::chrono::seconds kMaxLag{1};

// Where the timeline stands, kept across restarts of the daemon: the
// supervisor places it in memory shared with the daemons it starts.
struct ResumePoint {
    std::atomic<int64_t> startNs{0};  // steady clock at the first start; 0 before it
    std::atomic<uint64_t> runsDone{0};
    std::atomic<uint64_t> runsSkipped{0};  // overdue repetitions passed over
    std::atomic<bool> restarting{false};   // an exit step ran; the supervisor clears it
    std::atomic<int64_t> lastAtUs{0};
    std::atomic<uint64_t> lastStep{0};
    std::atomic<uint64_t> lastN{0};
    std::atomic<uint32_t> starts{0};  // daemons started: each counts itself in
};

// The timeline's clock as any thread reads it, and any process that shares
// the resume point: microseconds since the first start, --speed counted.
class TimelineClock {
public:
    TimelineClock(const ResumePoint& resume, double speed) : mResume(&resume), mSpeed(speed) {}

    // None before the clock started, nor for an instant before its start.
    std::optional<int64_t> at(std::chrono::steady_clock::time_point when) const;
    std::optional<int64_t> now() const { return at(std::chrono::steady_clock::now()); }

private:
    const ResumePoint* mResume;
    double mSpeed;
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

    // Starts the clock (unless a first start did), runs the steps due at 0
    // on the calling thread, and the rest on the timeline's thread.
    // `interrupted`, when given, is asked between those first steps: once it
    // says so, start runs nothing more, starts no thread and returns false.
    bool start(const std::function<bool()>& interrupted = {});
    void stop();

    // For `admin scenario`: key=value lines joined by '\n'.
    std::string status() const;
    TimelineClock clock() const { return TimelineClock(mResume, mSpeed); }

private:
    using Clock = std::chrono::steady_clock;

    // The timeline's thread: each run at its time; when it falls behind,
    // overdue repetitions of an `every` line are passed over.
    void play();
    // Runs `run`; false once the timeline has ended.
    bool run(const Run& run);
    bool stopping() const;
    Clock::time_point wallTimeOf(int64_t atUs) const;
    // Where the timeline's clock is, --speed counted.
    int64_t elapsedUs() const;

    const Scenario& mScenario;
    const double mSpeed;
    Faults& mFaults;
    TimelineActions mActions;
    ResumePoint& mResume;
    Schedule mSchedule;        // only the playing thread touches it
    Clock::time_point mStart;  // set by start(), before anything reads it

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
