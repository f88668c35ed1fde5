// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Blocks of several kinds of call in turn, each block timed, as Measure.h's
// alternate() does, but with every thread of a run starting each block at
// once: the calls that run together are then all of one kind, so that a kind
// which burns CPU while it waits slows itself and not the kind beside it.
// Register such benchmarks with ->Setup(kivbench::newLockstepRun).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "ContextSwitches.h"

namespace kivbench {

class Barrier {
public:
    explicit Barrier(int count) : mCount(count) {}

    // False once a thread has given up: every thread should then stop.
    bool wait() {
        std::unique_lock<std::mutex> lock(mLock);
        if (mBroken) return false;
        const long generation = mGeneration;
        if (++mArrived == mCount) {
            mArrived = 0;
            ++mGeneration;
            mCond.notify_all();
            return true;
        }
        mCond.wait(lock, [&] { return mGeneration != generation || mBroken; });
        return !mBroken;
    }

    void breakAll() {
        std::lock_guard<std::mutex> lock(mLock);
        mBroken = true;
        mCond.notify_all();
    }

private:
    const int mCount;
    std::mutex mLock;
    std::condition_variable mCond;
    int mArrived = 0;
    long mGeneration = 0;
    bool mBroken = false;
};

// The barrier of the run in progress.
inline std::unique_ptr<Barrier>& runBarrier() {
    static std::unique_ptr<Barrier> barrier;
    return barrier;
}

inline void newLockstepRun(const benchmark::State& state) {
    runBarrier() = std::make_unique<Barrier>(state.threads());
}

// Ends this thread's part of a run with an error before its first block: the
// other threads stop at their next block. The loop still runs, empty: the
// benchmark library waits for every thread to enter and to leave it.
inline void abandon(benchmark::State& state, const char* why) {
    runBarrier()->breakAll();
    state.SkipWithError(why);
    for (auto _ : state) {
    }
}

// What one thread spent on one kind.
struct Tally {
    std::chrono::nanoseconds time{0};
    long calls = 0;
    Switches own;  // this thread's context switches within the blocks
};

// For each of the state's iterations, `block` calls of each kind in turn:
// `call(kind)` gives false when a call failed, which ends the run on every
// thread with an error.
template <typename Call>
void lockstep(benchmark::State& state, int block, size_t kinds, Tally* tallies, Call call) {
    Barrier& barrier = *runBarrier();
    bool failed = false;
    for (auto _ : state) {
        // The loop must run to its end on every thread, error or not: the
        // benchmark library waits for all threads there.
        if (failed) continue;
        for (size_t k = 0; k < kinds && !failed; ++k) {
            if (!barrier.wait()) {
                state.SkipWithError("a call failed on another thread");
                failed = true;
                break;
            }
            const Switches before = ownSwitches();
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < block; ++i) {
                if (!call(k)) {
                    barrier.breakAll();
                    state.SkipWithError("a call failed");
                    failed = true;
                    break;
                }
            }
            tallies[k].time += std::chrono::steady_clock::now() - start;
            tallies[k].own += ownSwitches() - before;
            tallies[k].calls += block;
        }
    }
}

// A thread's mean microseconds per call of a tally, averaged over the threads.
inline benchmark::Counter microsecondsPerCall(const Tally& t) {
    const double us = std::chrono::duration<double, std::micro>(t.time).count();
    return benchmark::Counter(t.calls > 0 ? us / static_cast<double>(t.calls) : 0,
                              benchmark::Counter::kAvgThreads);
}

// Calls per second of all threads together.
inline benchmark::Counter callsPerSecond(const Tally& t) {
    const double s = std::chrono::duration<double>(t.time).count();
    return benchmark::Counter(s > 0 ? static_cast<double>(t.calls) / s : 0);
}

// Switches per call, averaged over the threads.
inline benchmark::Counter perCall(long count, const Tally& t) {
    return benchmark::Counter(
        t.calls > 0 ? static_cast<double>(count) / static_cast<double>(t.calls) : 0,
        benchmark::Counter::kAvgThreads);
}

}  // namespace kivbench
