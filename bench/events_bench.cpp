// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Events per second through the listener, against reading the same lines
// from a raw pipe with fdopen and getline, in one run. Both read lines
// "fan=42\n" that this program writes into a pipe; the listener's pipe comes
// from a daemon scripted inside this process, and every line ends in a
// callback. Prints "ratio listener/raw (N lines) = X" (events per second of
// the listener over those of the raw reader); scripts/bench_report.py reads
// BM_ListenerVsRaw's counters and holds the target.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <kivc/kivc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "ConsoleOptions.h"
#include "FakeKivd.h"

namespace {

using namespace std::chrono_literals;

// Counts lines on the reading side; the writer waits until a batch is in.
// A line costs one atomic increment, so the count adds next to nothing to
// either reader.
class Arrivals {
public:
    void expect(long n) { mTarget = mCount + n; }
    void arrive() {
        if (++mCount != mTarget) return;
        // Taken once per batch, so that the waiter cannot miss the wake-up.
        { std::lock_guard<std::mutex> lock(mLock); }
        mReached.notify_one();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mLock);
        return mReached.wait_for(lock, 30s, [this] { return mCount >= mTarget; });
    }

private:
    std::mutex mLock;
    std::condition_variable mReached;
    std::atomic<long> mCount{0};
    std::atomic<long> mTarget{0};
};

Arrivals gListenerArrivals;
Arrivals gRawArrivals;

int onEvent(int, char*, char*) {
    gListenerArrivals.arrive();
    return 0;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Room for a whole batch, so that one write fills it and the reader then
// reads on without waiting: the rate is the reader's, not the pipe's
// hand-over.
void widen(int writer) { fcntl(writer, F_SETPIPE_SZ, 1 << 20); }

std::string batchOf(long lines) {
    std::string batch;
    for (long i = 0; i < lines; ++i) batch += "fan=42\n";
    return batch;
}

// A pipe read with getline on a thread of its own, for as long as it lives.
class RawReader {
public:
    RawReader() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        mWriter = ends[1];
        widen(mWriter);
        mThread = std::thread([fd = ends[0]] {
            FILE* stream = fdopen(fd, "r");
            char* line = nullptr;
            size_t capacity = 0;
            while (getline(&line, &capacity, stream) != -1) gRawArrivals.arrive();
            free(line);
            fclose(stream);
        });
    }
    ~RawReader() {
        if (mWriter >= 0) close(mWriter);
        if (mThread.joinable()) mThread.join();
    }
    int writer() const { return mWriter; }

private:
    int mWriter = -1;
    std::thread mThread;
};

// The listener reading the scripted daemon's pipe, registered once.
struct Listener {
    int writer = -1;
    Listener() {
        daemon = kivtest::FakeKivd::forEvents();
        if (daemon == nullptr) return;
        handle = thermal_client_register_callback("fan", onEvent, nullptr);
        writer = daemon->takeWriter();
        if (writer >= 0) widen(writer);
    }
    ~Listener() {
        if (handle >= 0) thermal_client_unregister_callback(handle);
        if (writer >= 0) close(writer);
    }
    android::sp<kivtest::FakeKivd> daemon;
    int handle = -1;
};

RawReader* gRaw;
Listener* gListener;

bool sendBatch(int writer, Arrivals& arrivals, const std::string& batch, long lines) {
    arrivals.expect(lines);
    return writeAll(writer, batch) && arrivals.wait();
}

void BM_RawGetline(benchmark::State& state) {
    const long lines = state.range(0);
    const std::string batch = batchOf(lines);
    for (auto _ : state) {
        if (!sendBatch(gRaw->writer(), gRawArrivals, batch, lines)) {
            state.SkipWithError("the raw reader did not get every line");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * lines);
}

void BM_Listener(benchmark::State& state) {
    const long lines = state.range(0);
    const std::string batch = batchOf(lines);
    for (auto _ : state) {
        if (!sendBatch(gListener->writer, gListenerArrivals, batch, lines)) {
            state.SkipWithError("the callback did not get every line");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * lines);
}

// Batches for both in turn, each timed: both see the same drift of the
// machine's load.
void BM_ListenerVsRaw(benchmark::State& state) {
    const long lines = state.range(0);
    const std::string batch = batchOf(lines);
    std::chrono::nanoseconds raw{0};
    std::chrono::nanoseconds listener{0};
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        bool ok = sendBatch(gRaw->writer(), gRawArrivals, batch, lines);
        const auto t1 = std::chrono::steady_clock::now();
        ok = ok && sendBatch(gListener->writer, gListenerArrivals, batch, lines);
        const auto t2 = std::chrono::steady_clock::now();
        if (!ok) {
            state.SkipWithError("a batch did not arrive whole");
            return;
        }
        raw += t1 - t0;
        listener += t2 - t1;
    }
    const double events = static_cast<double>(state.iterations() * lines);
    state.counters["raw_per_s"] = events / std::chrono::duration<double>(raw).count();
    state.counters["listener_per_s"] = events / std::chrono::duration<double>(listener).count();
    state.counters["ratio"] =
        static_cast<double>(raw.count()) / static_cast<double>(listener.count());
    state.SetItemsProcessed(state.iterations() * lines * 2);
}

// Rates jump with where the scheduler puts the two threads: the medians of
// several runs are compared.
void configure(benchmark::internal::Benchmark* b) {
    b->Arg(1000)->Arg(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);
    b->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_RawGetline)->Apply(configure);
BENCHMARK(BM_Listener)->Apply(configure);
BENCHMARK(BM_ListenerVsRaw)->Apply(configure);

int onCpu(int, char*, char*) { return 0; }

// Nanoseconds per dispatch of `line`: up to 200,000 of them, or as many as
// fit in a fifth of a second (at least 100).
double dispatchNs(const char* line) {
    char buf[16];
    const size_t len = strlen(line) + 1;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::duration<double, std::nano> took{0};
    int lines = 0;
    while (lines < 200000 && (lines < 100 || took < 200ms)) {
        for (int i = 0; i < 100; ++i, ++lines) {
            memcpy(buf, line, len);
            thermal_client_invoke(buf);
        }
        took = std::chrono::steady_clock::now() - start;
    }
    return took.count() / lines;
}

// Dispatch to a registration behind the listener's, first with no removed
// slot in between, then with 100,000 registrations made and removed before
// it. Runs once: the registry never shrinks.
void BM_DispatchAfterChurn(benchmark::State& state) {
    constexpr int kCycles = 100000;
    for (auto _ : state) {
        int cpu = thermal_client_register_callback("cpu", onCpu, nullptr);
        const double fresh = dispatchNs("cpu=1\n");
        thermal_client_unregister_callback(cpu);
        for (int i = 0; i < kCycles; ++i) {
            thermal_client_unregister_callback(
                thermal_client_register_callback("churn", onCpu, nullptr));
        }
        cpu = thermal_client_register_callback("cpu", onCpu, nullptr);
        const double churned = dispatchNs("cpu=1\n");
        thermal_client_unregister_callback(cpu);
        state.counters["fresh_ns"] = fresh;
        state.counters["churned_ns"] = churned;
        state.counters["ratio"] = churned / fresh;
    }
}
BENCHMARK(BM_DispatchAfterChurn)->Iterations(1)->Unit(benchmark::kMillisecond);

// Keeps the median rates, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(kivbench::consoleOptions()) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            failed |= run.error_occurred;
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median" ||
                run.error_occurred) {
                continue;
            }
            // "BM_Listener/1000/real_time": the function, then the batch size.
            const std::string name = run.benchmark_name();
            const size_t slash = name.find('/');
            if (slash == std::string::npos) continue;
            const size_t end = name.find('/', slash + 1);
            const std::string lines = name.substr(slash + 1, end - slash - 1);
            auto rate = run.counters.find("items_per_second");
            if (rate != run.counters.end())
                rates[lines][name.substr(0, slash)] = rate->second.value;
            auto ratio = run.counters.find("ratio");
            if (ratio != run.counters.end()) alternating[lines] = ratio->second.value;
        }
    }
    std::map<std::string, std::map<std::string, double>> rates;  // lines -> name -> events/s
    std::map<std::string, double> alternating;                   // lines -> ratio
    bool failed = false;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RawReader raw;
    Listener listener;
    if (raw.writer() < 0 || listener.writer < 0) {
        fprintf(stderr, "events_bench: no pipe for the %s\n",
                raw.writer() < 0 ? "raw reader" : "listener");
        return 1;
    }
    gRaw = &raw;
    gListener = &listener;

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& size : reporter.rates) {
        auto ours = size.second.find("BM_Listener");
        auto base = size.second.find("BM_RawGetline");
        if (ours == size.second.end() || base == size.second.end()) continue;
        printf(
            "ratio listener/raw (%s lines, separate runs, medians) = %.2f  (%.0f vs %.0f "
            "events/s)\n",
            size.first.c_str(), ours->second / base->second, ours->second, base->second);
    }
    for (const auto& size : reporter.alternating) {
        printf("ratio listener/raw (%s lines, alternating, median) = %.2f\n", size.first.c_str(),
               size.second);
    }
    return reporter.failed ? 1 : 0;
}
