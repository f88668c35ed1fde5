// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

#include "Timeline.h"

#include <android/log.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace kivd {

namespace {
constexpr const char* kTag = "kivd";
// How many of the steps due at 0 run between two questions whether to stop.
constexpr size_t kRunsPerInterruptCheck = 64;
}  // namespace

std::optional<int64_t> TimelineClock::at(std::chrono::steady_clock::time_point when) const {
    const int64_t startNs = mResume->startNs.load();
    if (startNs == 0) return std::nullopt;
    const std::chrono::nanoseconds since =
        when.time_since_epoch() - std::chrono::nanoseconds(startNs);
    if (since.count() < 0) return std::nullopt;
    const double us = std::chrono::duration<double, std::micro>(since).count() * mSpeed;
    // No step lies beyond kMaxTimeUs: a clock that far on need not be exact.
    return static_cast<int64_t>(std::min(us, static_cast<double>(kMaxTimeUs) + 1));
}

Timeline::Timeline(const Scenario& scenario, double speed, Faults& faults, TimelineActions actions,
                   ResumePoint& resume)
    : mScenario(scenario),
      mSpeed(speed),
      mFaults(faults),
      mActions(std::move(actions)),
      mResume(resume),
      mSchedule(scenario) {
    // Only a restarted daemon finds runs done: it goes on behind its exit step.
    if (mResume.runsDone.load() > 0) {
        mLast = Run{mResume.lastAtUs.load(), static_cast<size_t>(mResume.lastStep.load()),
                    mResume.lastN.load()};
        mHasLast = true;
        mSchedule.skipThrough(mLast);
    }
}

Timeline::~Timeline() { stop(); }

bool Timeline::start(const std::function<bool()>& interrupted) {
    int64_t startNs = mResume.startNs.load();
    if (startNs == 0) {
        mStart = Clock::now();
        mResume.startNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(mStart.time_since_epoch()).count();
    } else {
        mStart = Clock::time_point(std::chrono::nanoseconds(startNs));
    }
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStarted = true;
    }
    // Before the caller goes on: the daemon serves, or hands out its first
    // pipe, with these in place.
    for (size_t done = 0; mSchedule.next() != nullptr && mSchedule.next()->atUs == 0; ++done) {
        if (stopping()) return true;
        if (interrupted && done % kRunsPerInterruptCheck == 0 && interrupted()) return false;
        const Run due = *mSchedule.next();
        mSchedule.pop();
        if (!run(due)) return true;
    }
    // Made under the lock: a pool thread may start the timeline while main
    // stops it, and stop either finds the thread or keeps it from starting.
    std::lock_guard<std::mutex> lock(mLock);
    if (mStopping) return true;
    mThread = std::thread([this] {
        pthread_setname_np(pthread_self(), "timeline");
        play();
    });
    return true;
}

void Timeline::stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStopping = true;
        mWake.notify_all();
        thread = std::move(mThread);
    }
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // a step of the timeline stops it: it ends on its own
    } else {
        thread.join();
    }
}

bool Timeline::stopping() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mStopping;
}

Timeline::Clock::time_point Timeline::wallTimeOf(int64_t atUs) const {
    // Within kMaxTimeUs of the start once --speed divided it (checkPace).
    auto real = std::chrono::microseconds(std::llround(static_cast<double>(atUs) / mSpeed));
    return mStart + std::chrono::duration_cast<Clock::duration>(real);
}

int64_t Timeline::elapsedUs() const { return clock().now().value_or(0); }

void Timeline::play() {
    std::unique_lock<std::mutex> lock(mLock);
    while (!mStopping) {
        const Run* next = mSchedule.next();
        if (next == nullptr) {
            mEnded = true;
            return;
        }
        const Clock::time_point due = wallTimeOf(next->atUs);
        const Clock::time_point now = Clock::now();
        if (now < due) {
            mWake.wait_until(lock, due, [this] { return mStopping; });
            continue;
        }
        if (now - due > kMaxLag) {
            if (const uint64_t skipped = mSchedule.skipOverdue(elapsedUs())) {
                mResume.runsSkipped += skipped;
                continue;  // the next run may now be another step's
            }
        }
        const Run run = *next;
        mSchedule.pop();
        lock.unlock();
        const bool goesOn = this->run(run);
        lock.lock();
        if (!goesOn) return;
    }
}

bool Timeline::run(const Run& run) {
    const Step& step = mScenario.steps[run.step];
    const bool last = step.kind == Step::Kind::Exit || step.kind == Step::Kind::End;
    __android_log_print(ANDROID_LOG_INFO, kTag, "scenario line %zu (%llu): %s", step.line,
                        static_cast<unsigned long long>(run.n), step.source.c_str());
    switch (step.kind) {
        case Step::Kind::Emit:
            mActions.emit(step.text.expand(step.positionOf(run.n)));
            break;
        case Step::Kind::Set:
            mActions.set(step.name, step.property, step.text.expand(step.positionOf(run.n)));
            break;
        case Step::Kind::Delay:
        case Step::Kind::Fail:
            mFaults.add(step);
            break;
        case Step::Kind::NoDescriptor:
            mFaults.setNoDescriptor();
            break;
        case Step::Kind::Clear:
            mFaults.clear();
            break;
        case Step::Kind::CloseEvents:
            mActions.closeEvents();
            break;
        case Step::Kind::Exit:
        case Step::Kind::End:
        case Step::Kind::Expect:  // judged by the calls' times, not by this run
            break;
    }
    // Counted once its effect is in place, so that a caller that saw the
    // count also sees the effect.
    mResume.lastAtUs = run.atUs;
    mResume.lastStep = run.step;
    mResume.lastN = run.n;
    ++mResume.runsDone;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mLast = run;
        mHasLast = true;
        if (last) mEnded = true;
    }
    if (step.kind == Step::Kind::Exit) {
        mResume.restarting = true;
        mActions.exit(step.exitCode);
    } else if (step.kind == Step::Kind::End) {
        mActions.end();
    }
    return !last;
}

std::string Timeline::status() const {
    std::string out;
    auto add = [&out](const char* key, const std::string& value) {
        if (!out.empty()) out += '\n';
        out += key;
        out += '=';
        out += value;
    };
    std::lock_guard<std::mutex> lock(mLock);
    const int64_t elapsed = mStarted ? elapsedUs() : 0;
    add("steps.run", std::to_string(mResume.runsDone.load()));
    add("steps.skipped", std::to_string(mResume.runsSkipped.load()));
    add("steps.total", std::to_string(mSchedule.total()));
    add("time", std::to_string(elapsed / 1000));
    const Step* step = mHasLast ? &mScenario.steps[mLast.step] : nullptr;
    add("last.line", std::to_string(step ? step->line : 0));
    add("last.n", std::to_string(step ? mLast.n : 0));
    add("last.at", std::to_string(step ? mLast.atUs / 1000 : 0));
    add("last.text", step ? step->source : "");
    add("state", !mStarted ? "waiting" : mEnded ? "done" : "playing");
    return out;
}

}  // namespace kivd
