// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// A timed get (kiv_exec) beside a direct get (kiv_get) and a bare start and
// join of a libutils Thread, in one run against the real kivd (a child
// process). A timed call runs on a fresh thread by design, so that thread's
// start and end is its floor: prints "ratio (timed - direct) / thread = X".
// A direct get made on such a fresh thread (start, get, join) shows how much
// of the timed get is kiv_exec's own. aout goes to /dev/null;
// scripts/bench_report.py reads BM_TimedVsDirect's counters and holds the
// targets.
#include <benchmark/benchmark.h>
#include <kivc/kivc.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <utils/Thread.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "DevNullAout.h"
#include "Measure.h"
#include "MedianReporter.h"
#include "Support.h"

namespace {

const char* const kName = "fan";
const char* const kProperty = "speed";
const char* const kValue = "42";
constexpr int32_t kTimeoutMs = 10000;
constexpr int kRepetitions = 5;

bool directGet() {
    char value[64];
    return kiv_get(kName, kProperty, value) == 0 && strcmp(value, kValue) == 0;
}

// Started the way the library starts its worker: one object, run afresh for
// every pass, under a name. Its pass does nothing, or one direct get.
class OnePass : public android::Thread {
public:
    explicit OnePass(bool get) : Thread(true), mGet(get) {}
    bool ok = true;

private:
    bool threadLoop() override {
        if (mGet) ok = directGet();
        return false;
    }
    const bool mGet;
};

android::sp<OnePass> gBare;
android::sp<OnePass> gWithGet;

bool timedGet() {
    char value[64];
    return kiv_exec(KIV_OP_GET, kName, kProperty, value, kTimeoutMs) == 0 &&
           strcmp(value, kValue) == 0;
}

bool startJoin(OnePass* thread) {
    return thread->run("KIVClientThread", 0, 0) == android::NO_ERROR &&
           thread->join() == android::NO_ERROR && thread->ok;
}

bool threadStartJoin() { return startJoin(gBare.get()); }

bool getOnFreshThread() { return startJoin(gWithGet.get()); }

void BM_TimedVsDirect(benchmark::State& state) {
    Kind kinds[] = {{"direct_us", directGet},
                    {"timed_us", timedGet},
                    {"thread_us", threadStartJoin},
                    {"fresh_thread_get_us", getOnFreshThread}};
    alternate(state, 100, kinds, 1e-3);
}

BENCHMARK_TEMPLATE(BM_Calls, directGet)
    ->Name("BM_DirectGet")
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Calls, timedGet)
    ->Name("BM_TimedGet")
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Calls, threadStartJoin)
    ->Name("BM_ThreadStartJoin")
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Calls, getOnFreshThread)
    ->Name("BM_GetOnFreshThread")
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TimedVsDirect)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond);

void printRatio(const char* how, double direct, double timed, double thread, double freshGet) {
    printf(
        "ratio (timed - direct) / thread (%s) = %.2f  (timed %.2f us, direct %.2f us, "
        "thread start+join %.2f us)\n",
        how, (timed - direct) / thread, timed, direct, thread);
    printf(
        "  a direct get on a fresh thread (start, get, join) = %.2f us: kiv_exec's own "
        "share of the timed get = %.2f us\n",
        freshGet, timed - freshGet);
}

void printSummary(const kivbench::MedianReporter& r) {
    auto time = [&](const char* name) {
        const kivbench::MedianReporter::Result* result =
            r.find(std::string(name) + "/repeats:" + std::to_string(kRepetitions) + "/real_time");
        return result != nullptr ? result->time : -1.0;
    };
    const char* names[] = {"BM_DirectGet", "BM_TimedGet", "BM_ThreadStartJoin",
                           "BM_GetOnFreshThread"};
    if (std::all_of(std::begin(names), std::end(names), [&](auto n) { return time(n) > 0; })) {
        printRatio("separate runs", time("BM_DirectGet"), time("BM_TimedGet"),
                   time("BM_ThreadStartJoin"), time("BM_GetOnFreshThread"));
    }
    const std::string alternating =
        "BM_TimedVsDirect/repeats:" + std::to_string(kRepetitions) + "/real_time";
    if (r.counter(alternating, "fresh_thread_get_us") > 0) {
        printRatio("alternating", r.counter(alternating, "direct_us"),
                   r.counter(alternating, "timed_us"), r.counter(alternating, "thread_us"),
                   r.counter(alternating, "fresh_thread_get_us"));
    }
}

}  // namespace

int main(int argc, char** argv) {
    kivtest::Kivd kivd(
        {"--props", kivtest::writeTempFile("bench.props", std::string(kName) + "." + kProperty +
                                                              "=" + kValue + "\n")});
    kivbench::DevNullAout devNull;
    gBare = new OnePass(false);
    gWithGet = new OnePass(true);
    int status = 1;
    if (!kivd.start()) {
        fprintf(stderr, "timed_bench: kivd did not start\n");
    } else if (!directGet() || !timedGet() || !threadStartJoin() || !getOnFreshThread()) {
        fprintf(stderr, "timed_bench: the first direct get, timed get or thread start failed\n");
    } else {
        benchmark::Initialize(&argc, argv);
        kivbench::MedianReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        printSummary(reporter);
        status = reporter.failed() ? 1 : 0;
    }
    gBare.clear();
    gWithGet.clear();
    kiv_unbind();
    return status;
}
