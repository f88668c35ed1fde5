// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A scenario's expect steps, judged against the calls the service takes:
// each expectation is met (when, by which pid), missed, or violated (when,
// by which pid, with what call). At kivd's end the verdict: a line for each
// and a closing line; exit code 4 unless all held.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CallRecord.h"
#include "Scenario.h"

namespace kivd {

// The exit code of a kivd whose scenario's expectations did not all hold.
inline constexpr int kExitExpectationsFailed = 4;

// Whether `scenario` may end with the exit codes its exit steps name: in a
// file with expectations, none may be the verdict's; otherwise
// "SOURCE:LINE: why" in `error`.
bool checkExitCodes(const Scenario& scenario, std::string* error);

class Expectations : public CallObserver {
public:
    enum class State { Pending, Met, Missed, Violated };

    // The expect steps of `scenario`. Their judgements live in memory that
    // processes forked later share, so that a supervisor made after this
    // keeps them over every daemon it starts; one process judges at a time.
    explicit Expectations(const Scenario& scenario);
    // The shared memory stays: a supervisor's daemons may still use it.
    ~Expectations() override = default;
    Expectations(const Expectations&) = delete;
    Expectations& operator=(const Expectations&) = delete;

    bool empty() const { return mSteps.empty(); }

    // A call at its time on the timeline's clock; one that came before the
    // clock started counts as at 0. `admin scenario`, and requests refused
    // before their arguments were read, count for none.
    void observe(const CallRecord& call) override;

    // Each expectation's state at `nowUs` of the timeline: "expect.LINE=STATE"
    // lines (pending, met, missed, violated) in file order, joined by '\n'.
    std::string status(int64_t nowUs) const;

    // Ends judging (later calls count for nothing), prints the verdict on
    // `out` and returns the exit code: 0 when every expectation held,
    // kExitExpectationsFailed otherwise. At the end, an expectation still
    // pending is missed, and an `expect no` still pending held.
    int finish(FILE* out);

private:
    // What the violating call was, escaped as kivd's logs escape text.
    static constexpr size_t kCallBytes = 4096;

    struct Judgement {
        std::atomic<int> state{static_cast<int>(State::Pending)};  // stored last
        int64_t atUs = 0;
        pid_t pid = 0;
    };

    struct Expected {
        size_t line;
        int64_t fromUs;
        ExpectedCall call;
        char* violation;  // forbidden: kCallBytes of the shared memory, NUL-terminated
    };

    static bool matches(const ExpectedCall& expected, const CallRecord& call);
    static std::string describe(const CallRecord& call);
    State stateAt(size_t i, std::optional<int64_t> nowUs) const;

    std::string mSource;
    std::vector<Expected> mSteps;
    Judgement* mJudged = nullptr;  // one per step, in the shared memory

    std::mutex mLock;      // serialises judging within a process
    bool mClosed = false;  // guarded by mLock
};

}  // namespace kivd
