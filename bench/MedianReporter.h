// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The console report as usual, keeping each benchmark's median over its
// repetitions (or its only run) for the summary lines a program prints at the
// end: single runs swing widely on a loaded machine.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "ConsoleOptions.h"

namespace kivbench {

class MedianReporter : public benchmark::ConsoleReporter {
public:
    struct Result {
        double time = 0;  // real time per iteration, in the benchmark's unit
        std::map<std::string, double> counters;
    };

    MedianReporter() : ConsoleReporter(consoleOptions()) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                mFailed = true;
                continue;
            }
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            Result& r = mResults[run.run_name.str()];
            r.time = run.GetAdjustedRealTime();
            for (const auto& counter : run.counters) r.counters[counter.first] = counter.second;
        }
    }

    // `name` as the run is called, e.g. "BM_Transaction/16/real_time".
    const Result* find(const std::string& name) const {
        auto it = mResults.find(name);
        return it != mResults.end() ? &it->second : nullptr;
    }

    double counter(const std::string& name, const std::string& counter) const {
        const Result* r = find(name);
        if (r == nullptr) return -1;
        auto it = r->counters.find(counter);
        return it != r->counters.end() ? it->second : -1;
    }

    // Some benchmark stopped with an error: the program should say so in its exit status.
    bool failed() const { return mFailed; }

private:
    std::map<std::string, Result> mResults;
    bool mFailed = false;
};

}  // namespace kivbench
